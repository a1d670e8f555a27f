// FlashCam: construction, self-triggered and externally triggered readout, calibration
// (copies, moves and the calibration both cameras share are in test_cameras.cpp).
// Most configurations come from FlashCamSetup, where a PE on PMT index 4q gives the ADC
// samples 110 (offset 10 + 100 x amplitude ~1) at ADC indices q and q + 1 and a trigger
// at ADC index q + 1.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ios>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/FlashCam.h"
#include "test_support.h"

using camtest::CaptureStderr;
using camtest::FlashCamSetup;
using camtest::ScratchDir;
using Policy = deravirazev::FlashCam::EarlyHandling;
using Samples = std::vector<unsigned short>;

namespace {

// Sanitizers whose allocator aborts on an impossible request instead of throwing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizer_allocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitizer_allocator = true;
#else
constexpr bool sanitizer_allocator = false;
#endif
#else
constexpr bool sanitizer_allocator = false;
#endif

Samples with_tail(Samples head, std::size_t size, unsigned short fill) {
    head.resize(size, fill);
    return head;
}

// ---------------------------------------------------------------- construction

TEST(FlashCamConstruction, PulseShapeStepTolerance) {
    struct Case {
        std::vector<double> spacings;
        bool accepted;
    };
    const Case cases[] = {
        {std::vector<double>(7, 1.0005e-9), true},
        {{1e-9}, true},  // two points
        {{1e-9, 1e-9, 1.002e-9, 1e-9}, false},
        {{0.998e-9, 1e-9}, false},
        {{2e-9}, false},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        FlashCamSetup setup;
        setup.pulse_shape = camtest::pulse_text_spacings(c.spacings);
        if (c.accepted) {
            EXPECT_NO_THROW(setup.make(dir)) << c.spacings.size();
            continue;
        }
        try {
            setup.make(dir);
            ADD_FAILURE() << "accepted a bad spacing";
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), "Pulse shape time step does not match PMT step.");
            EXPECT_EQ(e.code(), std::io_errc::stream);
        }
    }
}

// With a zero PMT step all pulse-shape times may be equal; the forced samples of
// externally triggered readout would then never advance.
TEST(FlashCamConstruction, ZeroLengthPulseShapeIsRefused) {
    ScratchDir dir;
    FlashCamSetup setup;
    setup.pmt_time_step = 0.0;
    setup.pulse_shape = "0 1\n0 0.5\n0 0.2\n";
    EXPECT_EQ(testsupport::message_of<std::invalid_argument>([&] { setup.make(dir); }),
              "Pulse shape must span a positive time (pmt_time_step must be greater than 0).");
}

TEST(FlashCamConstruction, UnknownEarlyHandlingIsRefused) {
    for (int value : {-1, 4, 1000}) {
        ScratchDir dir;
        FlashCamSetup setup;
        setup.early_handling = static_cast<Policy>(value);
        EXPECT_EQ(testsupport::message_of<std::invalid_argument>([&] { setup.make(dir); }),
                  "Invalid early-trigger handling: " + std::to_string(value) + " (expected 0 to 3).");
    }
}

// Amplitudes are used as read, and the time column only has to be evenly spaced.
TEST(FlashCamConstruction, PulseShapeAmplitudesScaleTheResponse) {
    struct Case {
        std::vector<double> amplitudes;
        unsigned short peak;
    };
    const Case cases[] = {{std::vector<double>(8, 2.0), 210}, {std::vector<double>(8, 0.5), 60}};
    for (const auto& c : cases) {
        for (double first_time : {0.0, 5e-9}) {
            ScratchDir dir;
            FlashCamSetup setup;
            setup.pulse_shape = camtest::pulse_text(c.amplitudes, 1e-9, first_time);
            auto cam = setup.make(dir);
            const auto records = cam.simulate({0.0}, 0);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].waveform, with_tail({c.peak}, 8, 10));
        }
    }
}

// The engine is seeded with the 32-bit value of the seed, and a call draws the PMT time
// offset, the amplitude, then one normal value per ADC sample in index order.
TEST(FlashCamConstruction, SeedAndDrawOrderMatchAHandRun) {
    for (const int seed : {-1, 0, 12345}) {
        ScratchDir dir;
        FlashCamSetup setup;
        setup.seed = seed;
        setup.noise = 3.0;
        setup.trigger_offset = -1;  // window from ADC index 0
        auto cam = setup.make(dir);

        std::mt19937 engine(seed == -1 ? 4294967295u : static_cast<std::uint32_t>(seed));
        const double tx[] = {0.0, 1e-15}, ax[] = {0.999, 1.001}, w[] = {1.0, 1.0};
        std::piecewise_linear_distribution<double> time(std::begin(tx), std::end(tx), std::begin(w));
        std::piecewise_linear_distribution<double> amplitude(std::begin(ax), std::end(ax), std::begin(w));
        time(engine);
        const double a = amplitude(engine);
        std::normal_distribution<double> noise(0.0, 3.0);
        Samples expected;
        for (int q = 0; q < 2; ++q) {
            double y = std::min(std::max(a * 100.0 + 10.0, 0.0), 65535.0) + noise(engine);
            y = std::min(std::max(y, 0.0), 65535.0);
            expected.push_back(static_cast<unsigned short>(std::round(y)));
        }

        const auto records = cam.simulate({0.0}, 0);
        ASSERT_EQ(records.size(), 1u) << seed;
        EXPECT_EQ(records[0].waveform, with_tail(expected, 8, 10)) << seed;
    }
}

TEST(FlashCamConstruction, IdenticalArgumentsGiveIdenticalRecords) {
    ScratchDir dir;
    FlashCamSetup setup = FlashCamSetup::noisy();
    auto a = setup.make(dir);
    auto b = setup.make(dir);
    setup.seed = 2;
    auto other = setup.make(dir);
    const std::vector<double> pes{0.0, 1e-6, 3e-7};
    bool differs = false;
    for (int call = 0; call < 3; ++call) {
        const auto ra = a.simulate(pes, 1);
        camtest::expect_same(ra, b.simulate(pes, 1));
        const auto ea = a.simulate_external_trigger(pes, {1e-6}, 4e-7, 1);
        camtest::expect_same(ea, b.simulate_external_trigger(pes, {1e-6}, 4e-7, 1));
        differs =
            differs || camtest::flatten(ea) != camtest::flatten(other.simulate_external_trigger(pes, {1e-6}, 4e-7, 1));
    }
    EXPECT_TRUE(differs) << "a different seed gave the same samples";
}

// ---------------------------------------------------------------- self-triggered readout

TEST(FlashCamSimulate, OneTriggerGivesOneStampedRecord) {
    ScratchDir dir;
    auto cam = FlashCamSetup{}.make(dir);
    EXPECT_TRUE(cam.simulate({}, 7).empty());

    const auto records = cam.simulate({0.0}, 7);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.channel, 7);
    EXPECT_EQ(r.trigger_time_s, 0u);
    EXPECT_EQ(r.trigger_time_ticks, 1u);  // window starts at the trigger, ADC index 1
    EXPECT_EQ(r.baseline, 10.0f);
    EXPECT_EQ(r.waveform, with_tail({110}, 8, 10));
    EXPECT_EQ(r.intsum, 100.0f);
}

TEST(FlashCamSimulate, TimestampsFollowTheTickGrid) {
    struct Case {
        double pe_time;  // on PMT index 4q: trigger at ADC index q + 1
        int trigger_offset;
        unsigned int seconds;
        unsigned int ticks;
    };
    const Case cases[] = {
        {1.499999996, 0, 1, 125000000},  // window at 1.5 s: 0.5 / 4e-9 alone is just under 125000000
        {1.499999996, 1, 1, 125000001},
        {32e-9, 0, 0, 9},
        {120e-9, 0, 0, 31},  // 31 x 4e-9 divided by 4e-9 alone is just under 31
        {0.0, -1, 0, 0},     // window exactly at 0 s is not early
    };
    for (const auto& c : cases) {
        for (const Policy policy : {Policy::IGNORE, Policy::ZERO, Policy::WARN, Policy::THROW}) {
            ScratchDir dir;
            FlashCamSetup setup;
            setup.trigger_offset = c.trigger_offset;
            setup.early_handling = policy;
            auto cam = setup.make(dir);
            const auto records = cam.simulate({c.pe_time}, 0);
            ASSERT_EQ(records.size(), 1u) << c.pe_time;
            EXPECT_EQ(records[0].trigger_time_s, c.seconds) << c.pe_time;
            EXPECT_EQ(records[0].trigger_time_ticks, c.ticks) << c.pe_time;
        }
    }
}

// trigger_offset -20 with the trigger at ADC index 12 (4.8e-8 s): the window of 24 samples
// starts at -3.2e-8 s (index -8). A second PE gives a later, ordinary trigger at index 251.
TEST(FlashCamSimulate, EarlyTriggerPolicies) {
    const Samples early_window = [] {
        Samples w(19, 10);  // indices -8..10: nothing simulated there, read at the baseline
        w.insert(w.end(), {110, 110, 10, 10, 10});
        return w;
    }();
    struct Case {
        Policy policy;
        std::size_t records;
        const char* warning;
    };
    const Case cases[] = {
        {Policy::IGNORE, 1, ""},
        {Policy::ZERO, 2, ""},
        {Policy::WARN, 1, "[Warning] Ignoring early trigger at -3.2e-08 s.\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        FlashCamSetup setup;
        setup.trigger_offset = -20;
        setup.waveform_samples = 24;
        setup.early_handling = c.policy;
        auto cam = setup.make(dir);
        CaptureStderr err;
        const auto records = cam.simulate({1e-6, 44e-9}, 3);
        EXPECT_EQ(err.str(), c.warning);
        ASSERT_EQ(records.size(), c.records);
        for (const auto& r : records) {
            EXPECT_EQ(r.waveform, early_window);  // same layout around both triggers
            EXPECT_EQ(r.intsum, 200.0f);          // 2 x 100 above the baseline
            EXPECT_EQ(r.channel, 3);
        }
        if (c.policy == Policy::ZERO) {
            EXPECT_EQ(records[0].trigger_time_s, 0u);
            EXPECT_EQ(records[0].trigger_time_ticks, 0u);
        }
        EXPECT_EQ(records.back().trigger_time_ticks, 231u);
    }

    ScratchDir dir;
    FlashCamSetup setup;
    setup.trigger_offset = -20;
    setup.waveform_samples = 24;
    setup.early_handling = Policy::THROW;
    auto cam = setup.make(dir);
    EXPECT_EQ(testsupport::message_of<std::runtime_error>([&] { cam.simulate({1e-6, 44e-9}, 3); }),
              "Early trigger at -0.000000s.");
    EXPECT_EQ(cam.simulate({1e-6}, 3).size(), 1u);  // still usable
}

TEST(FlashCamSimulate, NegativePeTimeCanTriggerEarly) {
    ScratchDir dir;
    FlashCamSetup setup;
    setup.early_handling = Policy::ZERO;
    auto cam = setup.make(dir);
    const auto records = cam.simulate({-40e-9}, 0);  // trigger at ADC index -9
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].trigger_time_ticks, 0u);
    EXPECT_EQ(records[0].waveform, with_tail({110}, 8, 10));
}

// PEs at ADC indices 0 and 6 (a quiet stretch between them): one window of 10 samples
// from index 1 spans both pulses; the grid points in between, where the ADC simulated
// nothing, read the baseline instead of 0.
TEST(FlashCamSimulate, UnsimulatedSamplesReadTheBaseline) {
    ScratchDir dir;
    FlashCamSetup setup;
    setup.waveform_samples = 10;
    setup.retrigger_offset = 10;
    auto cam = setup.make(dir);
    const auto records = cam.simulate({0.0, 24e-9}, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].waveform, Samples({110, 10, 10, 10, 10, 110, 110, 10, 10, 10}));
    EXPECT_EQ(records[0].intsum, 300.0f);
}

TEST(FlashCamSimulate, TrailingFillAndIntegral) {
    struct Case {
        double offset;
        Samples waveform;
    };
    const Case cases[] = {
        {200.7, with_tail({301}, 8, 200)},    // fill truncates the offset
        {0.0, with_tail({100}, 8, 0)},        // nothing filled
        {-5.0, with_tail({95}, 8, 0)},        // nothing filled
        {1e6, with_tail({65535}, 8, 65535)},  // beyond 16 bits: the fill saturates
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        FlashCamSetup setup;
        setup.offset = c.offset;
        auto cam = setup.make(dir);
        const auto records = cam.simulate({0.0}, 0);
        ASSERT_EQ(records.size(), 1u) << c.offset;
        EXPECT_EQ(records[0].waveform, c.waveform) << c.offset;
        const float baseline = static_cast<float>(c.offset);
        EXPECT_EQ(records[0].baseline, baseline);
        float intsum = 0.0f;
        for (unsigned short s : c.waveform) intsum += static_cast<float>(s) - baseline;
        EXPECT_EQ(records[0].intsum, intsum) << c.offset;
    }
    // 301 - 200.7 + 7 x (200 - 200.7), in single precision
    ScratchDir dir;
    FlashCamSetup setup;
    setup.offset = 200.7;
    EXPECT_NEAR(setup.make(dir).simulate({0.0}, 0)[0].intsum, 95.4, 1e-3);
}

// Converting 2^32 s or more to the 32-bit seconds field would be undefined: refused.
TEST(FlashCamSimulate, WindowStartBeyondTheSecondsFieldIsRefused) {
    ScratchDir dir;
    FlashCamSetup setup;  // on a grid of seconds: the trigger is at 4 s
    setup.pmt_time_step = 1.0;
    setup.adc_step = 4.0;
    setup.pulse_shape = camtest::pulse_text(std::vector<double>(8, 1.0), 1.0);
    setup.trigger_offset = 1073741822;  // window at 2^32 - 4 s
    auto last_second = setup.make(dir);
    const auto records = last_second.simulate({0.0}, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].trigger_time_s, 4294967292u);
    EXPECT_EQ(records[0].trigger_time_ticks, 0u);

    setup.trigger_offset = 1073741824;  // window at 2^32 + 4 s
    auto beyond = setup.make(dir);
    EXPECT_EQ(testsupport::message_of<std::overflow_error>([&] { beyond.simulate({0.0}, 0); }),
              "Readout start time does not fit the 32-bit seconds field: 4294967300.000000s.");
}

TEST(FlashCamSimulate, WaveformSamplesZeroAndNegative) {
    ScratchDir dir;
    FlashCamSetup setup;
    setup.waveform_samples = 0;
    auto empty = setup.make(dir);
    const auto records = empty.simulate({0.0}, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].waveform.empty());
    EXPECT_EQ(records[0].intsum, 0.0f);
    EXPECT_EQ(records[0].trigger_time_ticks, 1u);

    setup.waveform_samples = -1;
    auto negative = setup.make(dir);  // accepted at construction
    EXPECT_TRUE(negative.simulate({}, 0).empty());
    EXPECT_EQ(testsupport::message_of<std::invalid_argument>([&] { negative.simulate({0.0}, 0); }),
              "End time must be greater than start time.");
}

TEST(FlashCamSimulate, RecordsFollowTriggerTimes) {
    ScratchDir dir;
    auto cam = FlashCamSetup{}.make(dir);
    const auto records = cam.simulate({1e-6, 0.0, 2e-7}, -2);  // ADC indices 250, 0, 50
    ASSERT_EQ(records.size(), 3u);
    const unsigned int ticks[] = {1, 51, 251};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].trigger_time_ticks, ticks[i]);
        EXPECT_EQ(records[i].channel, -2);
        EXPECT_EQ(records[i].baseline, 10.0f);
        EXPECT_EQ(records[i].waveform, with_tail({110}, 8, 10));
    }
}

// The two-record case: a long pulse keeps the signal above threshold, giving a train.
TEST(FlashCamSimulate, LongPulseGivesATriggerTrain) {
    ScratchDir dir;
    FlashCamSetup setup;
    setup.pulse_shape = camtest::pulse_text(std::vector<double>(40, 1.0), 1e-9);  // ADC indices 0..9
    setup.waveform_samples = 2;
    auto cam = setup.make(dir);
    const auto records = cam.simulate({0.0}, 0);
    ASSERT_EQ(records.size(), 5u);  // triggers at 1, 3, 5, 7, 9
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].trigger_time_ticks, 1 + 2 * i);
    }
}

// ---------------------------------------------------------------- external trigger

TEST(FlashCamExternal, WindowsAreFullyCovered) {
    ScratchDir dir;
    auto cam = FlashCamSetup{}.make(dir);
    // 4e-7 s windows on the 4 ns grid: 100 samples each, offset only away from the PE.
    const auto records = cam.simulate_external_trigger({1.04e-6}, {2e-6, 1e-6}, 4e-7, 5);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].waveform, Samples(100, 10));
    EXPECT_EQ(records[0].trigger_time_s, 0u);
    EXPECT_EQ(records[0].trigger_time_ticks, 500u);  // on the tick grid, not 499
    EXPECT_EQ(records[0].intsum, 0.0f);
    Samples with_pe(100, 10);
    with_pe[10] = with_pe[11] = 110;  // the PE sits on ADC indices 260 and 261
    EXPECT_EQ(records[1].waveform, with_pe);
    EXPECT_EQ(records[1].trigger_time_ticks, 250u);
    EXPECT_EQ(records[1].intsum, 200.0f);
    EXPECT_EQ(records[1].channel, 5);
    EXPECT_EQ(records[1].baseline, 10.0f);
}

TEST(FlashCamExternal, TimestampsAndWindowLengths) {
    struct Case {
        double trigger;
        double window;
        unsigned int seconds;
        unsigned int ticks;
        std::size_t samples;
    };
    const Case cases[] = {
        {0.0, 4e-8, 0, 0, 10},
        {1.5, 4e-8, 1, 125000000, 10},
        {3.6e-8, 4e-8, 0, 9, 10},
        {1e-6, 0.0, 0, 250, 0},
        {0.5, 4e-8, 0, 125000000, 10},
        {3.000000004, 4e-8, 3, 1, 10},
        {2.9999999999999996, 4e-8, 3, 0, 10},  // the rest reaches a full second: carried
        {1e-6 + 1e-9, 4e-8, 0, 250, 10},       // between ticks: truncated
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto cam = FlashCamSetup{}.make(dir);
        const auto records = cam.simulate_external_trigger({}, {c.trigger}, c.window, 0);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].trigger_time_s, c.seconds) << c.trigger;
        EXPECT_EQ(records[0].trigger_time_ticks, c.ticks) << c.trigger;
        EXPECT_EQ(records[0].waveform, Samples(c.samples, 10)) << c.trigger;
        EXPECT_EQ(records[0].intsum, 0.0f);
    }
}

TEST(FlashCamExternal, EqualTriggerTimesGiveEqualRecords) {
    ScratchDir dir;
    FlashCamSetup setup;
    setup.noise = 1.0;
    auto cam = setup.make(dir);
    const auto records = cam.simulate_external_trigger({}, {1e-6, 1e-6}, 4e-7, 0);
    ASSERT_EQ(records.size(), 2u);
    camtest::expect_same({records[0]}, {records[1]});
    for (unsigned short s : records[0].waveform) EXPECT_NE(s, 0);
}

// Without trigger times the call draws exactly what a self-triggered call on the same PEs
// draws: the PMT model and the ADC on the same analogue waveform.
TEST(FlashCamExternal, EmptyTriggerListStillRunsTheChain) {
    ScratchDir dir;
    FlashCamSetup setup = FlashCamSetup::noisy();
    auto a = setup.make(dir);
    auto b = setup.make(dir);
    const std::vector<double> pes{0.0, 5e-7};
    EXPECT_TRUE(a.simulate_external_trigger(pes, {}, 4e-7, 0).empty());
    b.simulate(pes, 0);
    camtest::expect_same(a.simulate(pes, 0), b.simulate(pes, 0));
}

TEST(FlashCamExternal, NegativeTriggerAndWindow) {
    ScratchDir dir;
    auto cam = FlashCamSetup{}.make(dir);
    EXPECT_EQ(testsupport::message_of<std::runtime_error>(
                  [&] { cam.simulate_external_trigger({0.0}, {1e-6, -1e-9, -5.0}, 4e-7, 0); }),
              "External trigger time cannot be negative: -0.000000s.");
    EXPECT_EQ(
        testsupport::message_of<std::invalid_argument>([&] { cam.simulate_external_trigger({0.0}, {1e-6}, -4e-9, 0); }),
        "End time must be greater than start time.");
    EXPECT_TRUE(cam.simulate_external_trigger({0.0}, {}, -4e-9, 0).empty());
    EXPECT_EQ(cam.simulate_external_trigger({0.0}, {1e-6}, 4e-7, 0).size(), 1u);
}

// Non-finite trigger times or windows are refused before the first draw.
TEST(FlashCamExternal, NonFiniteInputsAreRefusedBeforeDrawing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> triggers;
        double window;
        const char* message;
    };
    const Case cases[] = {
        {{1e-6, nan}, 4e-7, "External trigger times must be finite."},
        {{inf}, 4e-7, "External trigger times must be finite."},
        {{-inf}, 4e-7, "External trigger times must be finite."},
        {{1e-6}, nan, "Readout window must be finite."},
        {{}, inf, "Readout window must be finite."},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        FlashCamSetup setup;
        setup.noise = 3.0;
        auto a = setup.make(dir);
        auto b = setup.make(dir);
        EXPECT_EQ(testsupport::message_of<std::invalid_argument>(
                      [&] { a.simulate_external_trigger({0.0}, c.triggers, c.window, 0); }),
                  c.message);
        camtest::expect_same(a.simulate({0.0}, 0), b.simulate({0.0}, 0));
    }
}

TEST(FlashCamExternal, ImpossibleSizesFailCleanly) {
    ScratchDir dir;
    auto cam = FlashCamSetup{}.make(dir);
    EXPECT_THROW(cam.simulate_external_trigger({}, {0.0}, 1e300, 0), std::length_error);
    // About 3e14 forced samples: far beyond any memory, refused by the allocator at once.
    // AddressSanitizer and ThreadSanitizer abort on such a request instead of throwing, by
    // design.
    if (!sanitizer_allocator) {
        try {
            cam.simulate_external_trigger({}, {0.0}, 1e6, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    EXPECT_EQ(cam.simulate_external_trigger({}, {0.0}, 4e-8, 0).size(), 1u);
}

TEST(FlashCamExternal, TriggerTimesBeyondTheTimeFields) {
    ScratchDir dir;
    auto cam = FlashCamSetup{}.make(dir);
    // At 2^31 s half a pulse length is below half a unit in the last place: the forced
    // samples would not advance through the 10 us window.
    EXPECT_EQ(testsupport::message_of<std::invalid_argument>(
                  [&] { cam.simulate_external_trigger({}, {2147483648.0}, 1e-5, 0); }),
              "External trigger time too large for the forced-sample spacing: 2147483648.000000s.");
    EXPECT_EQ(testsupport::message_of<std::overflow_error>([&] { cam.simulate_external_trigger({}, {5e9}, 4e-8, 0); }),
              "External trigger time does not fit the 32-bit seconds field: 5000000000.000000s.");
}

// ---------------------------------------------------------------- calibration
// What both cameras share is tested in test_calibration.cpp.

TEST(FlashCamCalibration, WindowOffsetAndEarlyPolicySetTheDelay) {
    struct Case {
        int trigger_offset;
        Policy policy;
        double delay;
    };
    const Case cases[] = {
        {2, Policy::WARN, 12e-9},  // window three indices after the PE
        {-1, Policy::THROW, 0.0},  // window at exactly 0 s
        {-5, Policy::ZERO, 0.0},   // early window kept with its time set to 0
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        FlashCamSetup setup;
        setup.trigger_offset = c.trigger_offset;
        setup.early_handling = c.policy;
        auto cam = setup.make(dir);
        EXPECT_DOUBLE_EQ(cam.calibrate_delay(1, 4), c.delay) << c.trigger_offset;
        EXPECT_DOUBLE_EQ(cam.calibrate_delay(3, 1), c.delay) << c.trigger_offset;
    }
}

TEST(FlashCamCalibration, OnlyTheSubSecondPartCounts) {
    ScratchDir dir;
    FlashCamSetup setup;
    setup.time_spectrum = "1.5 1\n1.500000000000001 1\n";  // PE lands on ADC index 375000000
    auto a = setup.make(dir);
    auto b = setup.make(dir);
    const auto records = b.simulate({0.0}, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].trigger_time_s, 1u);
    EXPECT_EQ(records[0].trigger_time_ticks, 125000001u);
    EXPECT_DOUBLE_EQ(a.calibrate_delay(1, 1), 125000001 * 4e-9);
}

// Early windows: IGNORE and WARN drop the record, THROW ends the calibration.
TEST(FlashCamCalibration, EarlyWindowsFollowThePolicy) {
    const std::string failed = "Too many simulations did not produce a valid trigger. Calibration failed.";
    for (const Policy policy : {Policy::IGNORE, Policy::WARN, Policy::THROW}) {
        ScratchDir dir;
        FlashCamSetup early;
        early.trigger_offset = -5;
        early.early_handling = policy;
        auto cam = early.make(dir);
        CaptureStderr err;
        const auto message = testsupport::message_of<std::runtime_error>([&] { cam.calibrate_delay(1, 3); });
        if (policy == Policy::THROW) {
            EXPECT_EQ(message, "Early trigger at -0.000000s.");
        } else {
            EXPECT_EQ(message, failed);
        }
        const std::string line = "[Warning] Ignoring early trigger at -1.6e-08 s.\n";
        EXPECT_EQ(err.str(), policy == Policy::WARN ? line + line + line : "");
    }
}

}  // namespace
