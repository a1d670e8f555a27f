#include "deravirazev/PMTSim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "deravirazev/Random.h"
#include "test_support.h"

using deravirazev::Engine;
using deravirazev::PMTModel;
using deravirazev::SparseWaveform;

namespace {

using deravirazev::PiecewiseLinearDistribution;
using testsupport::pmt_model;

static_assert(
    std::is_same_v<PMTModel, deravirazev::PMTSim<double, PiecewiseLinearDistribution, PiecewiseLinearDistribution>>);

TEST(PMTSim, EmptyListGivesEmptyWaveformAndDrawsNothing) {
    const PMTModel pmt = pmt_model({{0, 1e-9}, {1, 1}}, {{0, 2}, {1, 1}}, 2e-10);
    Engine engine(11);
    const Engine before = engine;
    const auto w = pmt.simulate({}, engine);
    EXPECT_TRUE(w.samples.empty());
    EXPECT_EQ(w.time_step, 2e-10);
    EXPECT_EQ(engine, before);
}

TEST(PMTSim, NarrowSpectraPlaceImpulsesDeterministically) {
    // Offsets within [1e-9, 1e-9 + 1e-15] and amplitudes within [2, 2 + 1e-12]: the draws
    // do not move the grid index, and PEs on one index add up.
    const PMTModel pmt = pmt_model({{1e-9, 1e-9 + 1e-15}, {1, 1}}, {{2, 2 + 1e-12}, {1, 1}}, 1e-9);
    Engine engine(3);
    const auto w = pmt.simulate({5e-9, 0.0, 5e-9, -3e-9}, engine);
    ASSERT_EQ(w.samples.size(), 3u);
    EXPECT_EQ(w.samples[0].first, -2);
    EXPECT_EQ(w.samples[1].first, 1);
    EXPECT_EQ(w.samples[2].first, 6);
    EXPECT_NEAR(w.samples[0].second, 2.0, 1e-9);
    EXPECT_NEAR(w.samples[1].second, 2.0, 1e-9);
    EXPECT_NEAR(w.samples[2].second, 4.0, 1e-9);
}

// Hand-run with the library's distributions: per PE a time offset, then an amplitude, added
// sample by sample.
SparseWaveform<double> hand_run(const std::vector<double>& pe_times, reference::LibrarySpectrum time,
                                reference::LibrarySpectrum amplitude, double step, std::mt19937& engine) {
    SparseWaveform<double> w(step);
    for (const double t : pe_times) {
        const double d = time(engine);
        const double a = amplitude(engine);
        w.add_sample(t + d, a);
    }
    return w;
}

TEST(PMTSim, DrawOrderAndSumsMatchAHandRun) {
    const testsupport::Points time{{-1e-9, 0, 2e-9, 5e-9}, {0.5, 2, 1, 0.1}};
    const testsupport::Points amplitude{{0, 0.5, 1, 3}, {0, 1, 2, 0.2}};
    const PMTModel pmt = pmt_model(time, amplitude, 1e-9);
    // Unsorted times with duplicates and negative values: many PEs share grid indices.
    std::vector<double> pe_times;
    std::mt19937 times_engine(5);
    std::uniform_int_distribution<int> slot(-10, 10);
    for (int n = 0; n < 300; ++n) {
        pe_times.push_back(slot(times_engine) * 1e-9);
    }
    for (const std::vector<double>& list :
         {pe_times, std::vector<double>{1e-9}, std::vector<double>{3e-9, 2e-9, 1e-9, 0.0}}) {
        Engine engine(42);
        std::mt19937 reference_engine(42);
        const auto w = pmt.simulate(list, engine);
        const auto expected =
            hand_run(list, testsupport::spectrum<reference::LibrarySpectrum>(time),
                     testsupport::spectrum<reference::LibrarySpectrum>(amplitude), 1e-9, reference_engine);
        EXPECT_EQ(w.samples, expected.samples);  // bit-identical sums
        EXPECT_TRUE(testsupport::in_step(engine, reference_engine));
    }
}

// The same distributions under another type: the PEs draw one at a time.
struct OneAtATime : PiecewiseLinearDistribution {
    using PiecewiseLinearDistribution::PiecewiseLinearDistribution;
};

// The draws of runs of PEs at once against one PE at a time on the same engine, weighted and
// not, from starts all over the engine's block and with runs longer than a batch.
TEST(PMTSim, BatchedDrawsMatchOneAtATime) {
    const testsupport::Points time{{-1e-9, 0, 2e-9, 5e-9}, {0.5, 2, 1, 0.1}};
    const testsupport::Points amplitude{{0, 0.5, 1, 3}, {0, 1, 2, 0.2}};
    const PMTModel batched = pmt_model(time, amplitude, 1e-9);
    const deravirazev::PMTSim<double, OneAtATime, OneAtATime> single{
        testsupport::spectrum<OneAtATime>(time), testsupport::spectrum<OneAtATime>(amplitude), 1e-9};
    std::vector<double> pe_times;
    std::vector<double> weights;
    for (int n = 0; n < 700; ++n) {
        pe_times.push_back((n * 7 % 50) * 1e-9);
        weights.push_back(0.5 + (n % 3) * 0.25);
    }
    const std::size_t counts[] = {1, 127, 128, 129, 700, 3};
    const unsigned long long discards[] = {0, 1, 2, 3, 621, 622, 623, 300};
    Engine a(13);
    Engine b(13);
    deravirazev::detail::SortScratch<double> scratch;
    SparseWaveform<double> fast(1e-9);
    SparseWaveform<double> slow(1e-9);
    for (const unsigned long long discard : discards) {
        for (const std::size_t count : counts) {
            for (const bool weighted : {false, true}) {
                a.discard(discard);
                b.discard(discard);
                const std::span<const double> times(pe_times.data(), count);
                const std::span<const double> w =
                    weighted ? std::span<const double>(weights.data(), count) : std::span<const double>();
                batched.simulate_into(times, w, a, fast, scratch);
                single.simulate_into(times, w, b, slow, scratch);
                ASSERT_EQ(fast.samples, slow.samples) << discard << " " << count << " " << weighted;
                ASSERT_TRUE(a == b) << discard << " " << count << " " << weighted;
            }
        }
    }
}

// The message names the first offending PE by its position and its own time (not the
// delayed one), with NaN and infinities written as Python writes them.
TEST(PMTSim, BadTimesThrowBeforeAnyDrawNamingThePE) {
    const PMTModel pmt = pmt_model({{0, 1e-9}, {1, 1}}, {{0, 2}, {1, 1}}, 1e-9);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string prefix = "Time is not finite or too large for the time grid: ";
    const std::vector<std::pair<std::vector<double>, std::string>> bad = {
        {{0.0, nan}, "nan at position 1."},
        {{0.0, -nan}, "nan at position 1."},
        {{inf}, "inf at position 0."},
        {{1e-9, 2e-9, -inf, nan}, "-inf at position 2."},
        {{0.0, 1e20}, "100000000000000000000.000000s at position 1."},  // index beyond 64 bits
    };
    for (const auto& [list, message] : bad) {
        Engine engine(9);
        const Engine before = engine;
        try {
            pmt.simulate(list, engine);
            ADD_FAILURE() << message;
        } catch (const deravirazev::PETimeError& e) {
            EXPECT_EQ(e.what(), prefix + message);
        }
        EXPECT_EQ(engine, before);
    }
    // A time whose own index fits but whose delayed index cannot.
    const PMTModel wide = pmt_model({{0, 1e19}, {1, 1}}, {{0, 2}, {1, 1}}, 1.0);
    Engine engine(9);
    const Engine before = engine;
    try {
        wide.simulate({1.0, 0.0}, engine);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), prefix + "1.000000s at position 0.");
    }
    EXPECT_EQ(engine, before);
}

TEST(PMTSim, IdenticalSeedsGiveIdenticalWaveforms) {
    const PMTModel pmt = pmt_model({{0, 3e-9, 9e-9}, {1, 3, 0}}, {{0.2, 1, 4}, {0.1, 1, 0}}, 5e-10);
    Engine a(2024);
    Engine b(2024);
    const std::vector<double> pe_times = {1e-6, 2e-6, 1e-6, 0.5e-6};
    EXPECT_EQ(pmt.simulate(pe_times, a).samples, pmt.simulate(pe_times, b).samples);
    EXPECT_EQ(pmt.simulate(pe_times, a).samples, pmt.simulate(pe_times, b).samples);
}

}  // namespace
