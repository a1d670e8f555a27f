// What both cameras share: the state handle (copies continue the source's sequence, moves
// take the state over), the delay calibration (the mean delay over the runs with exactly
// one record, the rule that half of the runs must be valid, the draws it makes and the
// errors it reports) and the rule that adc_step is a whole number of PMT steps. What only
// FlashCam adds to the calibration (windows, early policies, the sub-second part of the
// time) is tested with FlashCam.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "test_support.h"

namespace {

using camtest::ScratchDir;

// The records' first namespace still names them.
static_assert(std::is_same_v<chargereco::FlashCamTrigger, deravirazev::FlashCamTrigger>);
static_assert(std::is_same_v<chargereco::MultiPMTTrigger, deravirazev::MultiPMTTrigger>);

// What each camera contributes: its name, a setup whose burst of PEs at time 0 gives one
// record at a known delay, one that gives two records, another configuration of the noisy
// setup, and a setup whose runs are valid or not by a draw, with the hand-run that replays
// those draws to count the valid runs of a seed.
template <typename Camera>
struct Traits;

template <>
struct Traits<deravirazev::FlashCam> {
    using Setup = camtest::FlashCamSetup;
    static constexpr const char* name = "FlashCam";

    // The record opens at ADC index 1.
    static Setup one_record() { return {}; }
    static constexpr double delay = 4e-9;

    // A long pulse keeps the signal above threshold: a train of records.
    static Setup two_records() {
        Setup setup;
        setup.pulse_shape = camtest::pulse_text(std::vector<double>(40, 1.0), 1e-9);
        setup.waveform_samples = 2;
        return setup;
    }

    static Setup noisy_elsewhere() {
        Setup setup = Setup::noisy();
        setup.offset = 500.0;
        return setup;
    }

    // A random sampling phase (0..3) makes a 5-sample pulse give two ADC samples, and so a
    // trigger, only for phase 0.
    static Setup by_draw() {
        Setup setup;
        setup.jitter = -1;
        setup.pulse_shape = camtest::pulse_text(std::vector<double>(5, 1.0), 1e-9);
        return setup;
    }
    static constexpr double by_draw_delay = 4e-9;

    // The pulse shape on the given PMT step.
    static Setup steps(double pmt_time_step, double adc_step) {
        Setup setup;
        setup.pmt_time_step = pmt_time_step;
        setup.adc_step = adc_step;
        setup.pulse_shape = camtest::pulse_text(std::vector<double>(8, 1.0), pmt_time_step);
        return setup;
    }

    // Per run: time offset, amplitude, phase, one normal value per ADC sample.
    static int valid_runs(int seed, int runs) {
        std::mt19937 engine(static_cast<std::uint32_t>(seed));
        const double tx[] = {0.0, 1e-15}, ax[] = {0.999, 1.001}, w[] = {1.0, 1.0};
        std::piecewise_linear_distribution<double> time(std::begin(tx), std::end(tx), std::begin(w));
        std::piecewise_linear_distribution<double> amplitude(std::begin(ax), std::end(ax), std::begin(w));
        int valid = 0;
        for (int run = 0; run < runs; ++run) {
            time(engine);
            amplitude(engine);
            const int phase = std::uniform_int_distribution<int>(0, 3)(engine);
            reference::Normal noise(0.0);
            for (int n = 0; n < (phase == 0 ? 2 : 1); ++n) noise(engine);
            valid += phase == 0;
        }
        return valid;
    }
};

template <>
struct Traits<deravirazev::MultiPMT> {
    using Setup = camtest::MultiPMTSetup;
    static constexpr const char* name = "MultiPMT";

    // The hit starts with the PE, delayed by 3 ns.
    static Setup one_record() {
        Setup setup;
        setup.time_spectrum = "3e-9 1\n3.000001e-9 1\n";
        return setup;
    }
    static constexpr double delay = 3e-9;

    // Two pulses in the ToT pulse shape: two hits, although the discriminator fired.
    static Setup two_records() {
        Setup setup;
        setup.tot_pulse_shape = camtest::pulse_text({1, 0, 0, 0, 1, 0}, 1e-9);
        return setup;
    }

    static Setup noisy_elsewhere() {
        Setup setup = Setup::noisy();
        setup.adc_offset = 300.0;
        return setup;
    }

    // Amplitudes uniform in [0, 1] against a threshold of 0.5: a run is valid when its
    // amplitude reaches the threshold.
    static Setup by_draw() {
        Setup setup = one_record();
        setup.amplitude_spectrum = "0 1\n1 1\n";
        return setup;
    }
    static constexpr double by_draw_delay = 3e-9;

    // Both pulse shapes, and the TDC, on the given PMT step.
    static Setup steps(double pmt_time_step, double adc_step) {
        Setup setup;
        setup.pmt_time_step = pmt_time_step;
        setup.tot_step = pmt_time_step;
        setup.tot_pulse_shape = camtest::pulse_text({1, 1, 1, 1, 1, 0}, pmt_time_step);
        setup.adc_step = adc_step;
        setup.adc_pulse_shape = camtest::pulse_text(std::vector<double>(20, 1.0), pmt_time_step);
        return setup;
    }

    // Per run: time offset, amplitude, six ToT noise values with two jitter values after the
    // sixth for a hit, two ADC noise values.
    static int valid_runs(int seed, int runs) {
        std::mt19937 engine(static_cast<std::uint32_t>(seed));
        const double tx[] = {3e-9, 3.000001e-9}, ax[] = {0.0, 1.0}, w[] = {1.0, 1.0};
        std::piecewise_linear_distribution<double> time(std::begin(tx), std::end(tx), std::begin(w));
        std::piecewise_linear_distribution<double> amplitude(std::begin(ax), std::end(ax), std::begin(w));
        int valid = 0;
        for (int run = 0; run < runs; ++run) {
            time(engine);
            const bool hit = amplitude(engine) >= 0.5;
            reference::Normal noise(0.0), jitter(0.0), adc(0.0);
            for (int n = 0; n < 6; ++n) noise(engine);
            if (hit) {
                jitter(engine);
                jitter(engine);
            }
            adc(engine);
            adc(engine);
            valid += hit;
        }
        return valid;
    }
};

template <typename Camera>
class Cameras : public ::testing::Test {};

TYPED_TEST_SUITE(Cameras, camtest::CameraTypes);

TYPED_TEST(Cameras, CopiesContinueTheSourceSequence) {
    using C = Traits<TypeParam>;
    ScratchDir dir;
    auto source = C::Setup::noisy().make(dir);
    auto twin = C::Setup::noisy().make(dir);
    const std::vector<double> pes{0.0, 4e-8, 2e-7};
    camtest::expect_same(source.simulate(pes, 0), twin.simulate(pes, 0));

    TypeParam copy(source);
    camtest::expect_same(copy.simulate(pes, 0), source.simulate(pes, 0));
    twin.simulate(pes, 0);

    // Copy assignment replaces a differently configured camera completely.
    auto assigned = C::noisy_elsewhere().make(dir);
    assigned = source;
    camtest::expect_same(assigned.simulate(pes, 0), source.simulate(pes, 0));
    twin.simulate(pes, 0);

    // Self-assignment changes nothing, engine state included.
    TypeParam& alias = source;
    source = alias;
    camtest::expect_same(source.simulate(pes, 0), twin.simulate(pes, 0));
}

TYPED_TEST(Cameras, MovesTransferTheState) {
    using C = Traits<TypeParam>;
    ScratchDir dir;
    auto source = C::Setup::noisy().make(dir);
    auto twin = C::Setup::noisy().make(dir);
    const std::vector<double> pes{0.0, 4e-8, 2e-7};
    camtest::expect_same(source.simulate(pes, 0), twin.simulate(pes, 0));

    TypeParam moved(std::move(source));
    camtest::expect_same(moved.simulate(pes, 0), twin.simulate(pes, 0));
    // A moved-from camera, and a copy of one, refuse to simulate.
    const std::string moved_from = std::string(C::name) + ": the object has been moved from.";
    // NOLINTNEXTLINE(bugprone-use-after-move)
    EXPECT_EQ(testsupport::message_of<std::logic_error>([&] { source.simulate(pes, 0); }), moved_from);
    TypeParam empty_copy(source);
    EXPECT_EQ(testsupport::message_of<std::logic_error>([&] { empty_copy.calibrate_delay(1, 1); }), moved_from);

    source = std::move(moved);  // a moved-from handle can be assigned to
    camtest::expect_same(source.simulate(pes, 0), twin.simulate(pes, 0));
    static_assert(std::is_nothrow_move_constructible_v<TypeParam> && std::is_nothrow_move_assignable_v<TypeParam>);
    static_assert(sizeof(TypeParam) == sizeof(void*));
}

// The ADC reads every R-th PMT grid point and labels it with R PMT steps, so adc_step must
// be R PMT steps, within 0.1 % of a PMT step: by the grid rule R is the truncated ratio
// nudged up by 0.001, which puts both edges of the band at exactly 0.1 %. Steps below one
// PMT step and steps without a finite ratio keep the ADC's own messages.
TYPED_TEST(Cameras, AdcStepIsAWholeNumberOfPmtSteps) {
    using C = Traits<TypeParam>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string smaller = "ADCSim: adc_step is smaller than the waveform time step.";
    const std::string no_ratio = "ADCSim: adc_step and the waveform time step give no finite sampling ratio.";
    struct Case {
        double pmt_time_step;
        double adc_step;
        std::string outcome;
    };
    const Case cases[] = {
        {0.25e-9, 4e-9, "no exception"},
        {1e-9, 1e-9, "no exception"},
        {1e-9, 0.9995e-9, "no exception"},
        // 1000 s steps make 0.1 % of a step exactly 1 s.
        {1000.0, 4001.0, "no exception"},
        {1000.0, 3999.0, "no exception"},
        {1000.0, 4001.000001,
         "adc_step 4001.000001 s is not a whole multiple of pmt_time_step 1000 s (nearest: 4 x = 4000 s)."},
        {1000.0, 3998.999999,
         "adc_step 3998.999999 s is not a whole multiple of pmt_time_step 1000 s (nearest: 4 x = 4000 s)."},
        {1e-12, 1e-3, "no exception"},
        {1e-12, 1e-3 + 2e-15,
         "adc_step 0.001000000000002 s is not a whole multiple of pmt_time_step 1e-12 s (nearest: 1000000000 x = "
         "0.001 s)."},
        {0.25e-9, 4.1e-9,
         "adc_step 4.1e-09 s is not a whole multiple of pmt_time_step 2.5e-10 s (nearest: 16 x = 4e-09 s)."},
        {0.25e-9, 1e-9 / 3,
         "adc_step 3.3333333333333337e-10 s is not a whole multiple of pmt_time_step 2.5e-10 s (nearest: 1 x = "
         "2.5e-10 s)."},
        {1e-9, 4.5e-9, "adc_step 4.5e-09 s is not a whole multiple of pmt_time_step 1e-09 s (nearest: 4 x = 4e-09 s)."},
        {1e-9, 0.5e-9, smaller},
        {1e-9, 0.0, smaller},
        {1e-9, -4e-9, smaller},
        {1e-9, nan, no_ratio},
        {1e-9, inf, no_ratio},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const auto setup = C::steps(c.pmt_time_step, c.adc_step);
        EXPECT_EQ(testsupport::message_of([&] { setup.make(dir); }), c.outcome) << c.pmt_time_step << " " << c.adc_step;
    }
}

const std::string failed = "Too many simulations did not produce a valid trigger. Calibration failed.";

TYPED_TEST(Cameras, CalibrationMeanDelayOfOneRecordPerRun) {
    using C = Traits<TypeParam>;
    ScratchDir dir;
    auto cam = C::one_record().make(dir);
    EXPECT_DOUBLE_EQ(cam.calibrate_delay(1, 4), C::delay);
    EXPECT_DOUBLE_EQ(cam.calibrate_delay(3, 1), C::delay);
}

// No valid run gives NaN where none is required (num_sim of 0 or 1) and the error
// otherwise; two records in a run are as invalid as none.
TYPED_TEST(Cameras, CalibrationTooFewValidRuns) {
    using C = Traits<TypeParam>;
    ScratchDir dir;
    auto cam = C::one_record().make(dir);
    EXPECT_TRUE(std::isnan(cam.calibrate_delay(1, 0)));
    EXPECT_TRUE(std::isnan(cam.calibrate_delay(0, 1)));
    for (std::size_t runs : {2, 3, 5}) {
        EXPECT_EQ(testsupport::message_of<std::runtime_error>([&] { cam.calibrate_delay(0, runs); }), failed);
    }

    auto busy = C::two_records().make(dir);
    ASSERT_GE(busy.simulate({0.0}, 0).size(), 2u);
    EXPECT_TRUE(std::isnan(busy.calibrate_delay(1, 1)));
    EXPECT_EQ(testsupport::message_of<std::runtime_error>([&] { busy.calibrate_delay(1, 2); }), failed);
}

// Seeds with two and with one valid run out of four, found by the hand-run: two are
// enough, one is not.
TYPED_TEST(Cameras, CalibrationHalfOfTheRunsMustBeValid) {
    using C = Traits<TypeParam>;
    auto setup = C::by_draw();
    for (const int wanted : {2, 1}) {
        int seed = 0;
        while (C::valid_runs(seed, 4) != wanted && seed < 1000) ++seed;
        setup.seed = seed;
        ScratchDir dir;
        auto cam = setup.make(dir);
        auto check = setup.make(dir);
        int observed = 0;
        for (int run = 0; run < 4; ++run) observed += check.simulate({0.0}, 0).size() == 1;
        ASSERT_EQ(observed, wanted) << "hand-run disagrees for seed " << seed;
        if (wanted == 2) {
            EXPECT_DOUBLE_EQ(cam.calibrate_delay(1, 4), C::by_draw_delay);
        } else {
            EXPECT_EQ(testsupport::message_of<std::runtime_error>([&] { cam.calibrate_delay(1, 4); }), failed);
        }
    }
}

TYPED_TEST(Cameras, CalibrationDrawsLikeSimulateCallsAndLeavesCopiesApart) {
    using C = Traits<TypeParam>;
    ScratchDir dir;
    const auto setup = C::Setup::noisy();
    auto a = setup.make(dir);
    auto b = setup.make(dir);
    TypeParam copy(a);
    copy.calibrate_delay(2, 5);  // leaves a untouched
    const std::vector<double> pes{0.0, 3e-7};
    camtest::expect_same(a.simulate(pes, 0), b.simulate(pes, 0));

    a.calibrate_delay(2, 3);
    for (int run = 0; run < 3; ++run) b.simulate({0.0, 0.0}, 0);
    camtest::expect_same(a.simulate(pes, 0), b.simulate(pes, 0));
}

TYPED_TEST(Cameras, CalibrationImpossibleBurstSize) {
    ScratchDir dir;
    auto cam = Traits<TypeParam>::one_record().make(dir);
    EXPECT_EQ(testsupport::message_of<std::length_error>(
                  [&] { cam.calibrate_delay(std::numeric_limits<std::size_t>::max(), 1); }),
              "cannot create std::vector larger than max_size()");
}

}  // namespace
