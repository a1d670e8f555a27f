/*
 * Tests SparseConvolution, which convolves a sorted list of (index, value) samples on a grid of
 * time_step with a kernel sampled at kernel_step. The result stays on the input grid: tap k of the
 * sample at index i lands at time i × step + k × kernel_step, mapped back to an index. A tap at or
 * before the last stored result index is added into that sample, so the output stays sorted.
 * Integer kernels give int results with saturation. Besides hand-worked cases, random inputs are
 * compared with reference::convolve from test_support.h, and the index mapping is checked up to
 * detail::max_exact_index.
 */
#include "deravirazev/SparseConvolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "test_support.h"

using deravirazev::SparseConvolution;
using deravirazev::SparseWaveform;

namespace {

// Samples are (grid index, value) pairs, kept in ascending index order.
template <typename T>
using Samples = std::vector<std::pair<std::int64_t, T>>;

// Builds a waveform on the given step from ready-made samples.
template <typename T>
SparseWaveform<T> waveform(double step, Samples<T> samples) {
    SparseWaveform<T> w(step);
    w.samples = std::move(samples);
    return w;
}

// An empty kernel or empty input gives no samples, but the result keeps the input's time step.
TEST(SparseConvolution, EmptyKernelOrInputGivesEmptyResultOnTheInputGrid) {
    const auto input = waveform<double>(0.5, {{1, 2.0}});
    const auto r1 = SparseConvolution<double>{1.0, {}}.convolve(input);
    EXPECT_TRUE(r1.samples.empty());
    EXPECT_EQ(r1.time_step, 0.5);
    const auto r2 = SparseConvolution<double>{1.0, {1.0}}.convolve(SparseWaveform<double>(0.25));
    EXPECT_TRUE(r2.samples.empty());
    EXPECT_EQ(r2.time_step, 0.25);
    // With an int kernel the unsigned short input gives an int result (see Samples<int> below).
    const auto r3 = SparseConvolution<int>{1.0, {}}.convolve(waveform<unsigned short>(2.0, {{0, 1}}));
    EXPECT_TRUE(r3.samples.empty());
    EXPECT_EQ(r3.time_step, 2.0);
}

struct Case {
    const char* name;
    double kernel_step;
    std::vector<double> kernel;
    Samples<double> input;  // on a grid of step 1e-9
    Samples<double> expected;
};

// One test instance per Case, named by Case::name.
class WorkedExamples : public ::testing::TestWithParam<Case> {};

TEST_P(WorkedExamples, MatchTheCausalCursorRule) {
    const Case& c = GetParam();
    const auto input = waveform<double>(1e-9, c.input);
    const SparseConvolution<double> conv{c.kernel_step, c.kernel};
    const auto result = conv.convolve(input);
    EXPECT_EQ(result.samples, c.expected);
    EXPECT_EQ(result.time_step, 1e-9);
    // Each case must also agree with the literal algorithm in reference::convolve.
    EXPECT_EQ(result.samples, reference::convolve(conv, input).samples);
}

// CoarseKernelMerges traced: input 0 puts 1 at index 0 and 1 at index 2. Input 1's first tap lands
// at index 1, which is behind the stored index 2, so it joins it (11); its second tap lands at 3
// (10). In Overlap the tap at 5 meets the stored 5 and adds up to 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkedExamples,
    ::testing::Values(
        Case{"OneSample", 1e-9, {2.0, 3.0, 5.0}, {{7, 1.5}}, {{7, 3.0}, {8, 4.5}, {9, 7.5}}},
        Case{"NegativeIndex", 1e-9, {2.0, 3.0, 5.0}, {{-2, 1.5}}, {{-2, 3.0}, {-1, 4.5}, {0, 7.5}}},
        Case{"Overlap", 1e-9, {1.0, 1.0}, {{4, 2.0}, {5, 3.0}}, {{4, 2.0}, {5, 5.0}, {6, 3.0}}},
        Case{"TwoRuns",
             1e-9,
             {1.0, 2.0, 4.0},
             {{0, 1.0}, {5, 10.0}},
             {{0, 1.0}, {1, 2.0}, {2, 4.0}, {5, 10.0}, {6, 20.0}, {7, 40.0}}},
        Case{"ZeroTapsStoreZeros", 1e-9, {0.0, 1.0, 0.0}, {{3, 2.0}}, {{3, 0.0}, {4, 2.0}, {5, 0.0}}},
        Case{"ZeroSampleStoresZeros", 1e-9, {1.0, 1.0}, {{3, 0.0}}, {{3, 0.0}, {4, 0.0}}},
        // Kernel step twice the input step: the tap of the second input at index 1 joins index 2.
        Case{"CoarseKernelMerges", 2e-9, {1.0, 1.0}, {{0, 1.0}, {1, 10.0}}, {{0, 1.0}, {2, 11.0}, {3, 10.0}}},
        Case{"CoarseKernelNegative", 2e-9, {1.0, 1.0}, {{-3, 1.0}, {-2, 10.0}}, {{-3, 1.0}, {-1, 11.0}, {0, 10.0}}},
        Case{"CoarseKernelBeyondEnd",
             2e-9,
             {1.0, 2.0, 3.0},
             {{0, 1.0}, {3, 10.0}},
             {{0, 1.0}, {2, 2.0}, {4, 13.0}, {5, 20.0}, {7, 30.0}}}),
    [](const auto& info) { return info.param.name; });

TEST(SparseConvolution, IntegerKernelUsesFullProducts) {
    const auto input = waveform<unsigned short>(1.0, {{0, 65535}, {1, 65535}});
    const auto result = SparseConvolution<int>{1.0, {2, 1}}.convolve(input);
    // Index 1 is 1 × 65535 + 2 × 65535 = 196605; values past the unsigned short range come out
    // exact.
    EXPECT_EQ(result.samples, (Samples<int>{{0, 131070}, {1, 196605}, {2, 65535}}));
}

TEST(SparseConvolution, IntegerOverflowSaturatesAtTheIntRange) {
    // Single products beyond the int range saturate; a sum whose terms overflow but whose
    // total fits comes out exact.
    const auto input = waveform<unsigned short>(1.0, {{0, 65535}, {1, 65535}});
    // 65535 × -40000 ≈ -2.62e9 is below INT_MIN and saturates; at index 1 the two overflowing
    // terms cancel to an exact 0; index 2 saturates at INT_MAX.
    const auto result = SparseConvolution<int>{1.0, {-40000, 40000}}.convolve(input);
    EXPECT_EQ(result.samples,
              (Samples<int>{{0, std::numeric_limits<int>::min()}, {1, 0}, {2, std::numeric_limits<int>::max()}}));
}

TEST(SparseConvolution, RandomInputsMatchTheLiteralAlgorithm) {
    std::mt19937 engine(7);
    std::uniform_int_distribution<int> gap(1, 12);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    const double step = 1e-9;
    // Equal steps, a slightly different step, coarser steps, and indices far from zero.
    const double kernel_steps[] = {step, step * 1.0005, step * 2, step * 2.5, step * 7};
    // From the last origin, 200 samples with gaps up to 12 run well past max_exact_index.
    const std::int64_t origins[] = {-500, 0, 123456789, deravirazev::detail::max_exact_index - 40};
    for (const double kernel_step : kernel_steps) {
        for (const std::int64_t origin : origins) {
            SparseWaveform<double> input(step);
            std::int64_t index = origin;
            // There are 200 samples with gaps of 1 to 12, so taps of neighbouring samples both
            // overlap and leave holes.
            for (int n = 0; n < 200; ++n) {
                input.samples.emplace_back(index, value(engine));
                index += gap(engine);
            }
            std::vector<double> kernel(9);
            for (double& tap : kernel) {
                tap = value(engine);
            }
            const SparseConvolution<double> conv{kernel_step, kernel};
            EXPECT_EQ(conv.convolve(input).samples, reference::convolve(conv, input).samples)
                << "kernel step " << kernel_step << " origin " << origin;
        }
    }
}

TEST(SparseConvolution, RandomIntegerInputsMatchTheLiteralAlgorithm) {
    // Small kernels sum in int, large ones in 64 bits with saturation, other steps walk
    // the cursor: all agree with the literal algorithm.
    std::mt19937 engine(13);
    // Each call builds a fresh distribution on the shared engine, so the sequence depends on the
    // order of the calls.
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); };
    for (int trial = 0; trial < 300; ++trial) {
        const double step = 4e-9;
        SparseWaveform<unsigned short> input(step);
        std::int64_t index = uniform(-100, 100);
        for (int n = uniform(1, 80); n > 0; --n) {
            input.samples.emplace_back(index, static_cast<unsigned short>(uniform(0, 65535)));
            index += uniform(1, 6);
        }
        std::vector<int> kernel(static_cast<std::size_t>(uniform(1, 9)));
        // Every third trial uses taps up to INT_MAX, which forces saturation; the others stay
        // small.
        const int magnitude = trial % 3 == 0 ? std::numeric_limits<int>::max() : 1000;
        for (int& tap : kernel) {
            tap = uniform(-magnitude, magnitude);
        }
        // Every fourth trial uses a kernel step of twice the input step, so taps move through the
        // cursor merge.
        const double kernel_step = trial % 4 == 3 ? 2 * step : step;
        const SparseConvolution<int> conv{kernel_step, kernel};
        EXPECT_EQ(conv.convolve(input).samples, reference::convolve(conv, input).samples) << "trial " << trial;
    }
}

// The bound under which the fast paths may place tap k of input i at i + k: the general
// path's time arithmetic lands there too. Worst cases sit at the bound, on steps across the
// exact range.
TEST(SparseConvolution, GridRuleIsExactUpToTheConsecutiveTapBound) {
    // The check rebuilds a time as k × step + i × step and expects time_to_index to return exactly
    // i + k.
    const std::int64_t bound = deravirazev::detail::max_exact_index;
    std::mt19937_64 engine(11);
    std::uniform_int_distribution<std::int64_t> near(0, 1 << 20);
    std::uniform_int_distribution<std::int64_t> anywhere(-bound, bound);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    using deravirazev::detail::max_exact_step;
    using deravirazev::detail::min_exact_step;
    const double steps[] = {1e-9, 0.25e-9, 4e-9, 1.0 / 3.0, 0.1, 7.3e-12, min_exact_step, max_exact_step};
    for (const double fixed : steps) {
        for (int trial = 0; trial < 20000; ++trial) {
            const double m = mantissa(engine);
            // Even trials use the step from the list; odd ones scale it by a factor in [1, 2),
            // multiplying steps below 1 and dividing the rest.
            const double step = trial % 2 == 0 ? fixed : fixed < 1.0 ? fixed * m : fixed / m;
            // A third of the i values come from anywhere in [-bound, bound]; the rest lie within
            // 2^20 of +bound or -bound.
            const std::int64_t i =
                trial % 3 == 0 ? anywhere(engine) : (trial % 3 == 1 ? 1 : -1) * (bound - near(engine));
            // k is either small or within 2^20 of the bound.
            const std::int64_t k = trial % 5 == 0 ? near(engine) : bound - near(engine);
            const double t = static_cast<double>(k) * step + static_cast<double>(i) * step;
            ASSERT_EQ(deravirazev::time_to_index(t, step), i + k) << "step " << step << " i " << i << " k " << k;
        }
    }
}

TEST(SparseConvolution, ResultStaysSortedWhereTapsMapBackwards) {
    // A negative kernel step maps later taps before earlier ones; they join the last
    // stored sample rather than break the order.
    const auto r1 = SparseConvolution<double>{-1.0, {1.0, 2.0, 4.0}}.convolve(waveform<double>(1.0, {{5, 1.0}}));
    // With step -1 the taps fall at 5, 4 and 3, all at or behind the stored 5, so all join it: 1 +
    // 2 + 4 = 7.
    EXPECT_EQ(r1.samples, (Samples<double>{{5, 7.0}}));
    // Indices beyond 2^53 are not exact on a double time axis.
    SparseWaveform<double> far(1.0);
    for (std::int64_t n = 0; n < 40; n += 3) {
        // Indices are 2^60 + n × 1001, far past 2^53, where nearby indices share a double time.
        far.samples.emplace_back((std::int64_t{1} << 60) + n * 1001, 1.0);
    }
    const auto r2 = SparseConvolution<double>{1.0, std::vector<double>(5, 1.0)}.convolve(far);
    // Only strictly increasing indices are required here, not particular values.
    EXPECT_TRUE(std::adjacent_find(r2.samples.begin(), r2.samples.end(), [](const auto& a, const auto& b) {
                    return a.first >= b.first;
                }) == r2.samples.end());
}

}  // namespace
