// MultiPMT: construction order and checks, one record per ToT hit with its ADC sample and
// draw order; copies, moves and the calibration are tested in test_cameras.cpp. Configurations
// come from MultiPMTSetup: a PE on PMT index i gives the ToT hit (i, i + 5) ns, and a PE on
// index 10q the ADC samples 110 at ADC index q and 210 at q + 1 (1e-8 s ADC step).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ios>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/MultiPMT.h"
#include "test_support.h"

using camtest::MultiPMTSetup;
using camtest::ScratchDir;

namespace {

const std::string adc_mismatch = "Pulse shape time step does not match PMT step.";
const std::string tot_mismatch = "ToT pulse shape time step does not match ToT step.";

std::string construction_error(const MultiPMTSetup& setup) {
    ScratchDir dir;
    try {
        setup.make(dir);
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(e.code(), std::io_errc::stream);
        return e.what();
    }
    return "accepted";
}

// ---------------------------------------------------------------- construction

TEST(MultiPMTConstruction, PulseShapeStepChecks) {
    const std::string fine = camtest::pulse_text_spacings(std::vector<double>(6, 1.0005e-9));
    const std::string bad = camtest::pulse_text_spacings({1e-9, 1.002e-9, 1e-9});
    struct Case {
        std::string adc;
        std::string tot;
        std::string outcome;
    };
    const Case cases[] = {
        {fine, fine, "accepted"},
        {bad, fine, adc_mismatch},
        {fine, bad, tot_mismatch},
        {bad, bad, adc_mismatch},  // the ADC pulse shape is read and checked first
    };
    for (const auto& c : cases) {
        MultiPMTSetup setup;
        setup.adc_pulse_shape = c.adc;
        setup.tot_pulse_shape = c.tot;
        EXPECT_EQ(construction_error(setup), c.outcome);
    }
}

// Each pulse shape is checked against its own step.
TEST(MultiPMTConstruction, ToTPulseShapeFollowsTheToTStep) {
    MultiPMTSetup setup;
    setup.tot_step = 2e-9;
    const std::string pmt_spaced = setup.adc_pulse_shape;
    setup.tot_pulse_shape = pmt_spaced;
    EXPECT_EQ(construction_error(setup), tot_mismatch);

    setup.tot_pulse_shape = camtest::pulse_text({1, 1, 1, 0}, 2e-9);
    setup.adc_pulse_shape = pmt_spaced;
    EXPECT_EQ(construction_error(setup), "accepted");
}

// The ToT pulse shape is laid on the PMT grid tap by tap. With tot_step a whole number R of
// PMT steps its taps fall on every R-th grid point; with any other step the taps of one PE,
// or of two nearby PEs, pile up on some grid points and miss others, and hits split or
// stretch. So tot_step follows the rule of adc_step (see test_cameras.cpp), checked after
// the ToT simulator's own checks and after everything about the ADC.
TEST(MultiPMTConstruction, TotStepIsAWholeNumberOfPmtSteps) {
    const auto not_whole = [](const std::string& tot, const std::string& pmt, const std::string& nearest) {
        return "tot_step " + tot + " s is not a whole multiple of pmt_time_step " + pmt + " s (nearest: " + nearest +
               " s).";
    };
    struct Case {
        double pmt_time_step;
        double tot_step;
        double adc_step;
        std::string outcome;
    };
    const Case cases[] = {
        {1e-9, 1e-9, 1e-8, "no exception"},
        {1e-9, 2e-9, 1e-8, "no exception"},
        {0.25e-9, 1e-9, 1e-8, "no exception"},
        {1e-9, 1.0005e-9, 1e-8, "no exception"},
        {1e-9, 0.9995e-9, 1e-8, "no exception"},
        {1e-9, 1.5e-9, 1e-8, not_whole("1.5e-09", "1e-09", "2 x = 2e-09")},
        {1e-9, 2.5e-9, 1e-8, not_whole("2.5e-09", "1e-09", "3 x = 3e-09")},
        {0.25e-9, 1.1e-9, 1e-8, not_whole("1.1e-09", "2.5e-10", "4 x = 1e-09")},
        {1e-9, 0.7e-9, 1e-8, "tot_step 7e-10 s is smaller than pmt_time_step 1e-09 s (nearest: 1 x = 1e-09 s)."},
        {1e-9, 0.5e-9, 1e-8, "tot_step 5e-10 s is smaller than pmt_time_step 1e-09 s (nearest: 1 x = 1e-09 s)."},
        {1e-9, 0.0, 1e-8, "ToTSim: tot_step must be a positive finite number."},
        {1e-9, 1.5e-9, 4.5e-9,
         "adc_step 4.5e-09 s is not a whole multiple of pmt_time_step 1e-09 s (nearest: 4 x = 4e-09 s)."},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        MultiPMTSetup setup;
        setup.pmt_time_step = c.pmt_time_step;
        setup.adc_pulse_shape = camtest::pulse_text(std::vector<double>(20, 1.0), c.pmt_time_step);
        setup.adc_step = c.adc_step;
        setup.tot_step = c.tot_step;
        setup.tot_pulse_shape = camtest::pulse_text({1, 1, 1, 1, 1, 0}, c.tot_step);
        EXPECT_EQ(testsupport::message_of([&] { setup.make(dir); }), c.outcome)
            << c.pmt_time_step << " " << c.tot_step << " " << c.adc_step;
    }
}

// Shared by the hand-run tests: the first record's ADC sample at index 1 (sample_delay
// 1e-8) for one PE at time 0, from the documented draws: time offset and amplitude, six
// ToT noise values with the two jitter values after the sixth (the closing sample), then
// the random phase if any, and one ADC noise value per ADC sample.
struct HandRun {
    int seed;
    int adc_jitter;
    double adc_clip;
    bool empty_call_first;
};

unsigned short hand_run(const HandRun& h, double tot_noise, double adc_noise) {
    std::mt19937 engine(static_cast<std::uint32_t>(h.seed));
    if (h.empty_call_first && h.adc_jitter < 0) std::uniform_int_distribution<int>(0, 9)(engine);
    const double tx[] = {0.0, 1e-15}, ax[] = {0.999, 1.001}, w[] = {1.0, 1.0};
    std::piecewise_linear_distribution<double> time(std::begin(tx), std::end(tx), std::begin(w));
    std::piecewise_linear_distribution<double> amplitude(std::begin(ax), std::end(ax), std::begin(w));
    time(engine);
    const double a = amplitude(engine);
    reference::Normal tot_noise_draw(tot_noise), tot_jitter_draw(0.0);
    for (int n = 0; n < 6; ++n) tot_noise_draw(engine);
    tot_jitter_draw(engine);
    tot_jitter_draw(engine);
    if (h.adc_jitter < 0) std::uniform_int_distribution<int>(0, 9)(engine);
    reference::Normal adc_noise_draw(adc_noise);
    double y = 0.0;
    for (const double shape : {1.0, 2.0}) {  // any phase reads a 1 and then a 2
        y = std::min(std::max(a * shape * 100.0 + 10.0, 0.0), h.adc_clip) + adc_noise_draw(engine);
        y = std::min(std::max(y, 0.0), h.adc_clip);
    }
    return static_cast<unsigned short>(std::round(y));
}

TEST(MultiPMTConstruction, SeedDrawOrderAndClipMatchAHandRun) {
    const HandRun cases[] = {
        {1, 0, 65535.0, false}, {-1, 0, 65535.0, false},  // seeds like 4294967295
        {7, 0, 150.0, false},                             // adc_clip also bounds the value before the noise
        {7, 0, 65535.0, true},                            // an empty call draws nothing with a fixed phase ...
        {7, -1, 65535.0, true},                           // ... and the phase with a random one
        {9, -1, 150.0, false},
    };
    for (const auto& h : cases) {
        ScratchDir dir;
        MultiPMTSetup setup;
        setup.seed = h.seed;
        setup.adc_jitter = h.adc_jitter;
        setup.adc_clip = h.adc_clip;
        setup.tot_noise = 0.01;
        setup.adc_noise = 3.0;
        setup.sample_delay = 1e-8;
        auto cam = setup.make(dir);
        if (h.empty_call_first) {
            EXPECT_TRUE(cam.simulate({}, 0).empty());
        }
        const auto records = cam.simulate({0.0}, 4);
        ASSERT_EQ(records.size(), 1u) << h.seed;
        EXPECT_EQ(records[0].adc_sample, hand_run(h, 0.01, 3.0)) << h.seed << " " << h.adc_jitter;
        EXPECT_EQ(records[0].time, 0.0);
        EXPECT_NEAR(records[0].time_over_threshold, 5e-9, 1e-20);
        EXPECT_EQ(records[0].channel, 4);
    }
}

TEST(MultiPMTConstruction, PulseShapeTimesMayStartAnywhere) {
    ScratchDir dir;
    MultiPMTSetup setup = MultiPMTSetup::noisy();
    auto a = setup.make(dir);
    setup.adc_pulse_shape =
        camtest::pulse_text({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 1e-9, 5e-9);
    setup.tot_pulse_shape = camtest::pulse_text({1, 1, 1, 1, 1, 0}, 1e-9, -3e-9);
    auto b = setup.make(dir);
    const std::vector<double> pes{0.0, 3e-8, 1e-7};
    for (int call = 0; call < 3; ++call) camtest::expect_same(a.simulate(pes, 0), b.simulate(pes, 0));
}

// ---------------------------------------------------------------- simulation

// The ADC is read at time_to_index(start + sample_delay): truncation toward zero on both
// sides of 0, and 0 (not the offset) where no ADC sample is stored.
TEST(MultiPMTSimulate, AdcSampleLookup) {
    struct Case {
        double pe_time;
        double sample_delay;
        unsigned short adc_sample;
    };
    const Case cases[] = {
        {0.0, 0.5e-8, 110},     // index 0
        {0.0, -0.5e-8, 110},    // index 0 from below
        {0.0, 0.998e-8, 110},   // index 0
        {0.0, 0.9995e-8, 210},  // index 1
        {0.0, -1.5e-8, 0},      // index -1: nothing stored
        {0.0, 2e-8, 0},         // index 2: past the pulse
        {12e-9, 2e-8, 210},     // start 1.2e-8 s reads index 3 (3.2e-8 s)
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        MultiPMTSetup setup;
        setup.sample_delay = c.sample_delay;
        auto cam = setup.make(dir);
        const auto records = cam.simulate({c.pe_time}, 0);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].adc_sample, c.adc_sample) << c.pe_time << " " << c.sample_delay;
        EXPECT_DOUBLE_EQ(records[0].time, c.pe_time);
    }
}

TEST(MultiPMTSimulate, OneRecordPerHitInHitOrder) {
    ScratchDir dir;
    MultiPMTSetup setup;
    setup.sample_delay = 0.0;
    auto cam = setup.make(dir);
    EXPECT_TRUE(cam.simulate({}, 0).empty());

    const auto records = cam.simulate({2e-7, 0.0, 5e-8}, -3);
    ASSERT_EQ(records.size(), 3u);
    const double starts[] = {0.0, 5e-8, 2e-7};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(records[i].time, starts[i]);
        EXPECT_EQ(records[i].channel, -3);
        EXPECT_NEAR(records[i].time_over_threshold, 5e-9, 1e-20);
        EXPECT_EQ(records[i].adc_sample, 110);  // ADC indices 0, 5 and 20
    }
    // No hit is dropped because its ADC sample is 0.
    MultiPMTSetup far;
    far.sample_delay = 1e-6;
    auto far_cam = far.make(dir);
    const auto far_records = far_cam.simulate({0.0, 5e-8}, 0);
    ASSERT_EQ(far_records.size(), 2u);
    EXPECT_EQ(far_records[0].adc_sample, 0);
    EXPECT_EQ(far_records[1].adc_sample, 0);
}

TEST(MultiPMTSimulate, NonFiniteSampleInstantIsReported) {
    ScratchDir dir;
    MultiPMTSetup setup;
    setup.sample_delay = std::numeric_limits<double>::infinity();
    auto cam = setup.make(dir);
    EXPECT_TRUE(cam.simulate({}, 0).empty());
    EXPECT_THROW(cam.simulate({0.0}, 0), std::invalid_argument);
}

}  // namespace
