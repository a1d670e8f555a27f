/*
 * Checks the rule that turns a time into a sample index, and the sparse waveform that stores
 * samples at those indices. The parameterised grid cases fix where a time just short of a whole
 * step is pushed up to the next index and where it is cut toward zero, for several step sizes,
 * through both the free function and the member. The waveform tests rely on that rule. They check
 * that add_sample keeps entries sorted by index and sums writes to one index, wrapping for
 * unsigned short and saturating for int. They check that get_samples and get_sample give zeros
 * where nothing is stored, and that bad times or windows throw and leave the samples untouched.
 */
#include "deravirazev/SparseWaveform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

using deravirazev::SparseWaveform;
using deravirazev::time_to_index;

namespace {

// Expected contents of the samples member: index and value pairs in ascending index order.
template <typename T>
using Samples = std::vector<std::pair<std::int64_t, T>>;

// One grid case: the time is given in steps so the same case can be scaled to any step size.
struct GridCase {
    double steps;  // time in units of the step
    std::int64_t index;
};

// Names a case by its time in steps in gtest output, so a failing case can be identified.
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.steps << " steps"; }

class GridRule : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridRule, NudgesAwayFromZeroAndTruncates) {
    // The same ratio of time to step must give the same index at every step size, including
    // nanosecond steps where the product time need not be exact.
    for (const double step : {1.0, 1e-9, 4e-9, 0.25}) {
        const double time = GetParam().steps * step;
        EXPECT_EQ(time_to_index(time, step), GetParam().index) << "time " << time << " step " << step;
        EXPECT_EQ(SparseWaveform<double>(step).time_to_index(time), GetParam().index);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GridRule,
                         ::testing::Values(GridCase{0.0, 0}, GridCase{0.9995, 1}, GridCase{0.998, 0}, GridCase{0.5, 0},
                                           GridCase{-0.5, 0}, GridCase{-0.998, 0}, GridCase{-0.9995, -1},
                                           GridCase{-1.5, -1}, GridCase{1.0, 1}, GridCase{3.0, 3}, GridCase{7.0, 7},
                                           GridCase{-3.0, -3}, GridCase{1e6, 1000000}, GridCase{2.9995, 3}));

TEST(GridRule, RejectsTimesWithoutARepresentableIndex) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and infinite times, times whose index leaves the int64 range (1e300 / 1e-9, or 9.3e18
    // steps), and a step of zero or NaN.
    const std::pair<double, double> bad[] = {
        {nan, 1e-9},   {inf, 1e-9},    {-inf, 1e-9}, {1e300, 1e-9}, {-1e300, 1e-9},
        {9.3e18, 1.0}, {-9.3e18, 1.0}, {1.0, 0.0},   {0.0, 0.0},    {1.0, nan},
    };
    for (const auto& [time, step] : bad) {
        EXPECT_THROW(time_to_index(time, step), std::invalid_argument) << time << " / " << step;
    }
    // 9.2e18 steps is still inside the int64 range, so it maps exactly to its index.
    EXPECT_EQ(time_to_index(9.2e18, 1.0), std::int64_t{9200000000000000000});
    EXPECT_EQ(time_to_index(-9.2e18, 1.0), std::int64_t{-9200000000000000000});
    // Six decimals and "s" for a time; NaN and infinities as Python writes them.
    const std::pair<double, std::string> messages[] = {
        {1.5, "1.500000s."}, {nan, "nan."}, {-nan, "nan."}, {inf, "inf."}, {-inf, "-inf."}};
    for (const auto& [time, text] : messages) {
        try {
            // A zero step makes even the finite 1.5 fail, so each time's text in the message can
            // be checked; only the time is reported, not the step.
            time_to_index(time, 0.0);
            // Reached only if nothing was thrown; the text names the case.
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "Time is not finite or too large for the time grid: " + text);
        }
    }
}

// At step 2: 1.999 is pushed to index 1 and gets 1; 1.996, -1.0 and 1.0 all truncate to 0, so
// index 0 sums 2 + 3 + 4 = 9.
TEST(SparseWaveform, AddSampleFollowsTheGridAndAccumulates) {
    SparseWaveform<double> w(2.0);
    w.add_sample(0.9995 * 2.0, 1.0);
    w.add_sample(0.998 * 2.0, 2.0);
    w.add_sample(-0.5 * 2.0, 3.0);
    w.add_sample(0.5 * 2.0, 4.0);
    EXPECT_EQ(w.samples, (Samples<double>{{0, 9.0}, {1, 1.0}}));
    // The constructor's step is kept as time_step.
    EXPECT_EQ(w.time_step, 2.0);
}

TEST(SparseWaveform, OutOfOrderWritesStaySorted) {
    SparseWaveform<int> w(1.0);
    // Value is t + 100. Index 5 is written twice (105 + 105 = 210) and index 9 twice (109 + 109 =
    // 218). The entries end sorted whatever order they were written in.
    for (const double t : {5.0, -2.0, 9.0, 0.0, 5.0, -7.0, 3.0, 9.0}) {
        w.add_sample(t, static_cast<int>(t) + 100);
    }
    EXPECT_EQ(w.samples, (Samples<int>{{-7, 93}, {-2, 98}, {0, 100}, {3, 103}, {5, 210}, {9, 218}}));
}

// A zero write still creates an entry at its index.
TEST(SparseWaveform, ZeroIsStoredAndDistinctFromAbsent) {
    SparseWaveform<unsigned short> w(1.0);
    w.add_sample(4.0, 0);
    EXPECT_EQ(w.samples, (Samples<unsigned short>{{4, 0}}));
}

// 65535 + 2 = 65537, which wraps to 1 in 16 bits.
TEST(SparseWaveform, SixteenBitSamplesAddModulo65536) {
    SparseWaveform<unsigned short> w(1.0);
    w.add_sample(0.0, 65535);
    w.add_sample(0.0, 2);
    EXPECT_EQ(w.samples, (Samples<unsigned short>{{0, 1}}));
}

// max + 5 stays at max and min - 5 stays at min. A later +7 then moves from min to min + 7, so
// clamping does not stick.
TEST(SparseWaveform, IntSamplesSaturateInsteadOfOverflowing) {
    SparseWaveform<int> w(1.0);
    w.add_sample(0.0, std::numeric_limits<int>::max());
    w.add_sample(0.0, 5);
    w.add_sample(1.0, std::numeric_limits<int>::min());
    w.add_sample(1.0, -5);
    w.add_sample(1.0, 7);
    EXPECT_EQ(w.samples,
              (Samples<int>{{0, std::numeric_limits<int>::max()}, {1, std::numeric_limits<int>::min() + 7}}));
}

// Both bad times throw before anything is stored; 1e20 / 1e-9 = 1e29 is beyond int64.
TEST(SparseWaveform, AddSampleRejectsUnrepresentableTimesAndStaysUnchanged) {
    SparseWaveform<double> w(1e-9);
    w.add_sample(1e-9, 1.0);
    EXPECT_THROW(w.add_sample(std::numeric_limits<double>::quiet_NaN(), 1.0), std::invalid_argument);
    EXPECT_THROW(w.add_sample(1e20, 1.0), std::invalid_argument);
    EXPECT_EQ(w.samples, (Samples<double>{{1, 1.0}}));
}

// A read window in seconds and the dense values it must return.
struct WindowCase {
    double start;
    double end;
    std::vector<unsigned short> expected;
};

// Shows the window half-open in gtest output.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << "[" << c.start << ", " << c.end << ")"; }

class GetSamples : public ::testing::TestWithParam<WindowCase> {};

// With step 2 the stored indices -1, 2, 3 and 6 sit at times -2, 4, 6 and 12. The output has one
// value per index from the index of start up to, but not including, the index of end.
TEST_P(GetSamples, ReadsInclusiveStartExclusiveEndWithZerosForAbsent) {
    SparseWaveform<unsigned short> w(2.0);
    // Assigned directly; the entries are already in index order.
    w.samples = {{-1, 7}, {2, 10}, {3, 11}, {6, 14}};
    EXPECT_EQ(w.get_samples(GetParam().start, GetParam().end), GetParam().expected);
}

// Example: [0, 8) covers indices 0 to 3, giving 0, 0, 10, 11. [-1, 1) is ±0.5 steps, which both
// truncate to 0, so it is empty. 5.999 is 2.9995 steps, pushed to index 3, so that window starts
// at 11.
INSTANTIATE_TEST_SUITE_P(Windows, GetSamples,
                         ::testing::Values(WindowCase{4.0, 4.0, {}},               // start == end
                                           WindowCase{8.0, 12.0, {0, 0}},          // no stored samples
                                           WindowCase{0.0, 8.0, {0, 0, 10, 11}},   // leading zeros
                                           WindowCase{4.0, 12.0, {10, 11, 0, 0}},  // start sample included
                                           WindowCase{4.0, 6.0, {10}},             // sample at i1 excluded
                                           WindowCase{-2.0, 14.0, {7, 0, 0, 10, 11, 0, 0, 14}},  // negative index
                                           WindowCase{-1.0, 1.0, {}},                            // both map to index 0
                                           WindowCase{5.999, 14.0, {11, 0, 0, 14}}));            // nudged onto index 3

// start equal to end gives an empty result (see the cases above), but an end before start throws
// this exact message.
TEST(SparseWaveform, GetSamplesRejectsReversedWindows) {
    SparseWaveform<unsigned short> w(1.0);
    try {
        w.get_samples(1.0, 0.5);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "End time must be greater than start time.");
    }
}

// -9e18 and 9e18 at step 1 are valid indices on their own; only the length between them is
// refused.
TEST(SparseWaveform, GetSamplesReportsAWindowTooLongForAVector) {
    SparseWaveform<unsigned short> w(1.0);
    w.samples = {{0, 1}};
    // 1.8e19 samples: the count is formed without overflow and the vector refuses it.
    EXPECT_THROW(w.get_samples(-9e18, 9e18), std::length_error);
    // The failed read leaves the stored samples as they were.
    EXPECT_EQ(w.samples, (Samples<unsigned short>{{0, 1}}));
}

// Step 1e-8: ±0.5 steps truncate to index 0 (5), 0.9995 steps is pushed to 1 (6), and ±2 steps
// have no entry (0).
TEST(SparseWaveform, GetSampleReadsStoredValueOrZero) {
    SparseWaveform<unsigned short> w(1e-8);
    w.samples = {{0, 5}, {1, 6}};
    EXPECT_EQ(w.get_sample(0.5e-8), 5);
    EXPECT_EQ(w.get_sample(-0.5e-8), 5);
    EXPECT_EQ(w.get_sample(0.9995e-8), 6);
    EXPECT_EQ(w.get_sample(2e-8), 0);
    EXPECT_EQ(w.get_sample(-2e-8), 0);
    // An empty waveform reads zero at any valid time.
    SparseWaveform<double> empty(1.0);
    EXPECT_EQ(empty.get_sample(3.0), 0.0);
}

}  // namespace
