#include "deravirazev/TriggerSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_support.h"

using deravirazev::SparseWaveform;
using deravirazev::TriggerSim;

namespace {

using testsupport::range;

constexpr double adc_step = 4e-9;
constexpr int int_min = std::numeric_limits<int>::min();
constexpr int int_max = std::numeric_limits<int>::max();

// ADC samples of the given value over the index range [from, to].
void fill(SparseWaveform<unsigned short>& w, std::int64_t from, std::int64_t to, unsigned short value) {
    for (std::int64_t i = from; i <= to; ++i) {
        w.samples.emplace_back(i, value);
    }
}

// 0 at indices 0..9 and 20 at 10..29: with kernel [1, 1] the signal covers 0..30 and
// is 20 at index 10 and 30, 40 in between.
SparseWaveform<unsigned short> step_waveform() {
    SparseWaveform<unsigned short> w(adc_step);
    fill(w, 0, 9, 0);
    fill(w, 10, 29, 20);
    return w;
}

std::vector<double> times(const std::vector<std::int64_t>& indices) {
    std::vector<double> t;
    for (const std::int64_t i : indices) {
        t.push_back(static_cast<double>(i) * adc_step);
    }
    return t;
}

struct SpacingCase {
    int waveform_samples;
    int retrigger_offset;
    std::vector<std::int64_t> expected;
};

void PrintTo(const SpacingCase& c, std::ostream* os) {
    *os << "waveform_samples " << c.waveform_samples << ", retrigger_offset " << c.retrigger_offset;
}

class Spacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(Spacing, PlacesTriggersAfterThePreviousWindow) {
    const SpacingCase& c = GetParam();
    const TriggerSim trigger(adc_step, c.waveform_samples, c.retrigger_offset, {1, 1}, 10, 1);
    EXPECT_EQ(trigger.simulate(step_waveform()), times(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Spacing,
    ::testing::Values(SpacingCase{8, 2, {10, 18, 26, 34}},  // deferred past the end of the signal
                      SpacingCase{8, 8, {10, 18, 26}}, SpacingCase{8, 9, {10, 19, 28}}, SpacingCase{30, 1, {10, 40}},
                      // The first candidate at 10 lies 19 after the virtual trigger at -9.
                      SpacingCase{8, 20, {11}}, SpacingCase{8, 25, {16}},
                      SpacingCase{0, 1, range(10, 30)},   // empty windows: every passing sample
                      SpacingCase{-5, 1, range(10, 30)},  // no placement deferral
                      // 32-bit kernel_offset - waveform_samples would overflow here.
                      SpacingCase{int_min, int_min, range(10, 30)},
                      SpacingCase{int_max, 1, {10, 10 + std::int64_t{int_max}}},
                      // Placement beyond the int range of the window length.
                      SpacingCase{int_max, int_min, {10, 10 + std::int64_t{int_max}, 10 + 2 * std::int64_t{int_max}}}));

TEST(TriggerSim, VirtualTriggerSuppressesOnlyWithALargeRetriggerOffset) {
    // First signal index 0, kernel_offset -1, waveform_samples 8: virtual trigger at -9,
    // so the candidate at 10 has d = 19.
    const TriggerSim passes(adc_step, 8, 19, {1, 1}, 10, 1);
    const TriggerSim suppressed(adc_step, 8, 20, {1, 1}, 10, 1);
    EXPECT_EQ(passes.simulate(step_waveform()), times({10, 29}));
    EXPECT_EQ(suppressed.simulate(step_waveform()), times({11}));
}

TEST(TriggerSim, KernelOffsetAndSize) {
    const std::pair<std::vector<int>, int> cases[] = {{{}, 0},         {{1}, -1},          {{1, 1}, -1},
                                                      {{1, 1, 1}, -2}, {{1, 1, 1, 1}, -2}, {{1, 1, 1, 1, 1}, -3}};
    for (const auto& [kernel, offset] : cases) {
        const TriggerSim trigger(adc_step, 8, 2, kernel, 10, 1);
        EXPECT_EQ(trigger.kernel_offset, offset);
        EXPECT_EQ(trigger.kernel_size, kernel.size());
        EXPECT_EQ(trigger.trigger_convolution.kernel, kernel);
        EXPECT_EQ(trigger.trigger_convolution.time_step, adc_step);
    }
}

TEST(TriggerSim, EmptyInputOrKernelGivesNoTriggers) {
    EXPECT_TRUE(TriggerSim(adc_step, 8, 2, {1, 1}, 10, 1).simulate(SparseWaveform<unsigned short>(adc_step)).empty());
    EXPECT_TRUE(TriggerSim(adc_step, 8, 2, {}, -100, 1).simulate(step_waveform()).empty());
}

TEST(TriggerSim, InputStepMustMatchWithinAThousandth) {
    const TriggerSim trigger(adc_step, 8, 2, {1, 1}, 10, 1);
    SparseWaveform<unsigned short> w = step_waveform();
    w.time_step = adc_step * 1.0005;
    EXPECT_EQ(trigger.simulate(w).size(), 4u);
    w.time_step = adc_step * 1.002;
    try {
        trigger.simulate(w);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TriggerSim::simulate: waveform time step does not match adc_step");
    }
}

struct ThresholdCase {
    int kernel_tap;
    unsigned short adc;
    int trigger_norm;
    int adc_threshold;
    bool triggers;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
    *os << c.adc << " x " << c.kernel_tap << " / " << c.trigger_norm << " vs " << c.adc_threshold;
}

class Threshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(Threshold, DividesTowardZeroAndComparesExclusively) {
    const ThresholdCase& c = GetParam();
    SparseWaveform<unsigned short> w(adc_step);
    fill(w, 0, 3, c.adc);  // K = 1: signal at 0..3, indices 1..3 are tested
    const TriggerSim trigger(adc_step, 100, 100, {c.kernel_tap}, c.adc_threshold, c.trigger_norm);
    EXPECT_EQ(trigger.simulate(w), c.triggers ? times({1}) : times({}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Threshold,
    ::testing::Values(ThresholdCase{1, 10, 1, 10, false},                                        // equal is not above
                      ThresholdCase{1, 11, 1, 10, true}, ThresholdCase{1, 19, 2, 8, true},       // 19 / 2 = 9
                      ThresholdCase{1, 19, 2, 9, false}, ThresholdCase{-1, 19, 2, -10, true},    // -19 / 2 = -9
                      ThresholdCase{-1, 19, 2, -9, false}, ThresholdCase{1, 19, -2, -10, true},  // 19 / -2 = -9
                      ThresholdCase{1, 19, -2, -9, false},
                      // A saturated signal of INT_MIN divided by -1 is 2^31.
                      ThresholdCase{-40000, 65535, -1, int_max, true},
                      ThresholdCase{-40000, 65535, 1, int_min, false}));

TEST(TriggerSim, AGapRestartsTheRunCount) {
    // K = 2: after each gap the first two signal samples are not tested, however large.
    SparseWaveform<unsigned short> w(adc_step);
    fill(w, 0, 3, 1000);
    fill(w, 10, 13, 1000);
    const TriggerSim trigger(adc_step, 1, 1, {1, 1}, 10, 1);
    // Signal at 0..4 and 10..14; tested: 2, 3, 4 and 12, 13, 14.
    EXPECT_EQ(trigger.simulate(w), times({2, 3, 4, 12, 13, 14}));
}

TEST(TriggerSim, RandomInputsMatchTheLiteralAlgorithm) {
    std::mt19937 engine(31);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); };
    std::size_t total = 0;
    for (int trial = 0; trial < 400; ++trial) {
        SparseWaveform<unsigned short> w(trial % 5 == 4 ? adc_step * 1.0005
                                                        : adc_step);  // the last takes the cursor walk
        std::int64_t index = uniform(-300, 300);
        for (int stretch = uniform(1, 6); stretch > 0; --stretch) {
            for (int n = uniform(1, 40); n > 0; --n) {
                w.samples.emplace_back(index, static_cast<unsigned short>(uniform(0, trial % 7 == 0 ? 65535 : 60)));
                // Mostly dense with small holes; every third trial spaced up to the kernel length.
                index += trial % 3 == 1 ? uniform(1, 8) : (uniform(0, 9) == 0 ? 2 : 1);
            }
            index += uniform(1, 12);
        }
        std::vector<int> kernel(static_cast<std::size_t>(uniform(1, 8)));
        for (int& tap : kernel) {
            tap = trial % 11 == 0 ? uniform(int_min, int_max) : uniform(-3, 4);
        }
        int norm = uniform(-5, 5);
        norm = norm == 0 ? 1 : norm;
        TriggerSim trigger(adc_step, uniform(-3, 30), uniform(-5, 30), kernel, uniform(-100, 100), norm);
        if (trial % 13 == 0) {
            trigger.kernel_size = static_cast<std::uint64_t>(uniform(0, 2));  // out of step with the kernel
        }
        const auto result = trigger.simulate(w);
        EXPECT_EQ(result, reference::trigger(trigger, w)) << "trial " << trial;
        total += result.size();
    }
    EXPECT_GT(total, 400u);
}

TEST(TriggerSim, HugeKernelsSaturateTheSignal) {
    // 30000 taps of magnitude INT_MAX: partial sums leave any range a plain int or the
    // shortcut for practical kernels could hold, and the signal saturates at the int range.
    std::mt19937 engine(4);
    std::vector<int> kernel(30000);
    for (int& tap : kernel) {
        tap = engine() % 2 == 0 ? int_max : -int_max;
    }
    for (const double step : {adc_step, adc_step * 1.0005}) {
        SparseWaveform<unsigned short> w(step);
        for (std::int64_t i = 0; i < 60; ++i) {
            w.samples.emplace_back(i + (i / 20) * 3, static_cast<unsigned short>(engine() % 65536));
        }
        for (const int norm : {1, -1, 7}) {
            const TriggerSim trigger(adc_step, 5, 3, kernel, 0, norm);
            const auto result = trigger.simulate(w);
            EXPECT_EQ(result, reference::trigger(trigger, w)) << step << " " << norm;
            EXPECT_FALSE(result.empty());
        }
    }
}

TEST(TriggerSim, RejectsAZeroNorm) {
    try {
        TriggerSim(adc_step, 8, 2, {1, 1}, 10, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TriggerSim: trigger_norm must not be 0.");
    }
}

}  // namespace
