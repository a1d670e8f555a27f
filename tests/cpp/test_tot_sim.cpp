/*
 * Tests ToTSim, which turns a sparse waveform into (start, end) hit pairs. Each case builds a
 * waveform, runs simulate with a seeded Engine and compares the pairs either with hand-traced
 * values or with reference::tot replaying the same seed on a std::mt19937. The noise-free cases
 * pin down the discriminator: threshold crossings, dead time, gaps, the end of the data and
 * rounding to the TDC step. The seeded cases pin down the order of random draws, checked through
 * in_step or the engine's streamed state, so after a call the engine must sit where the reference
 * scan leaves it. The last test covers the constructor's argument checks and their messages.
 */
#include "deravirazev/ToTSim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deravirazev/Random.h"
#include "test_support.h"

using deravirazev::Engine;
using deravirazev::SparseConvolution;
using deravirazev::SparseWaveform;
using deravirazev::ToTSim;

namespace {

using testsupport::in_step;
using testsupport::range;

using Hits = std::vector<std::pair<double, double>>;

// Shaped samples at indices from..to on a unit grid; value 1 where listed as high, 0 elsewhere.
SparseWaveform<double> pulse(std::int64_t from, std::int64_t to, const std::vector<std::int64_t>& high,
                             double step = 1.0) {
    SparseWaveform<double> w(step);
    // Every index from..to gets a sample, so the lows are present and can close hits; an absent
    // index does not close one (see AHitStaysOpenAcrossAGap).
    for (std::int64_t i = from; i <= to; ++i) {
        bool is_high = false;
        for (const std::int64_t h : high) {
            is_high = is_high || h == i;
        }
        w.samples.emplace_back(i, is_high ? 1.0 : 0.0);
    }
    return w;
}

std::vector<std::int64_t> join(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// No noise or jitter, unit grid, identity pulse shape, threshold 0.5.
ToTSim quiet_tot(double dead_time, double tot_step = 1.0, double shape_step = 1.0) {
    // A single-tap kernel of 1.0 at the waveform's own step, with threshold 0.5, makes the hits
    // follow the 1s and 0s that pulse writes.
    return ToTSim(tot_step, SparseConvolution<double>{shape_step, {1.0}}, 0.5, dead_time, 0.0, 0.0);
}

struct HitCase {
    const char* name;
    double dead_time;
    std::vector<std::int64_t> high;
    // Inclusive upper end; samples always start at index 10.
    std::int64_t last;  // samples at 10..last
    Hits expected;
};

class Discriminator : public ::testing::TestWithParam<HitCase> {};

TEST_P(Discriminator, OpensAndClosesHitsWithDeadTime) {
    const HitCase& c = GetParam();
    Engine engine(1);
    // Seed 1 is arbitrary here, since noise and jitter are zero.
    EXPECT_EQ(quiet_tot(c.dead_time).simulate(pulse(10, c.last, c.high), engine), c.expected);
}

const double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, Discriminator,
    ::testing::Values(
        HitCase{"ClosesAfterDeadTime", 2.0, range(12, 15), 20, {{12, 16}}},
        HitCase{"ShortPulseHeldOpen", 2.0, {12}, 20, {{12, 15}}},
        HitCase{"SecondHitWaitsForDeadTime", 2.0, join(range(12, 15), range(17, 22)), 30, {{12, 16}, {19, 23}}},
        HitCase{"SecondPulseWithinDeadTimeLost", 2.0, join(range(12, 15), {17, 18}), 30, {{12, 16}}},
        HitCase{"NoDeadTime", 0.0, {12, 14, 15}, 20, {{12, 13}, {14, 16}}},
        HitCase{"OpenAtEndClosesOneStepLater", 2.0, range(18, 20), 20, {{18, 21}}},
        HitCase{"YoungHitAtEnd", 2.0, {19}, 20, {{19, 21}}}, HitCase{"AlwaysHigh", 2.0, range(10, 20), 20, {{10, 21}}},
        HitCase{"NeverHigh", 2.0, {}, 20, {}},
        // An infinite dead time keeps the first hit open to the end of the data.
        HitCase{"InfiniteDeadTime", inf, join(range(12, 15), range(17, 18)), 20, {{12, 21}}}),
    [](const auto& info) { return info.param.name; });

TEST(ToTSim, AHitStaysOpenAcrossAGap) {
    SparseWaveform<double> w(1.0);
    // Indices 12..39 are absent rather than low, so the hit from 10 stays open until the listed
    // low sample at 41.
    w.samples = {{10, 1.0}, {11, 1.0}, {40, 1.0}, {41, 0.0}};
    Engine engine(1);
    EXPECT_EQ(quiet_tot(2.0).simulate(w, engine), (Hits{{10, 41}}));
}

TEST(ToTSim, TdcRoundsHalvesAwayFromZero) {
    // tot_step 0.25 on a finer waveform grid: 0.625 -> 0.75, -0.625 -> -0.75, 0.6 -> 0.5.
    Engine engine(1);
    const ToTSim eighth = quiet_tot(0.0, 0.25, 0.125);
    // Sample times are index times 0.125: the high at 5 starts the hit at 0.625, 2.5 TDC steps,
    // and the low at 6 ends it at exactly 0.75.
    EXPECT_EQ(eighth.simulate(pulse(4, 7, {5}, 0.125), engine), (Hits{{0.75, 0.75}}));
    EXPECT_EQ(eighth.simulate(pulse(-7, -4, {-5}, 0.125), engine), (Hits{{-0.75, -0.5}}));
    const ToTSim fifth = quiet_tot(0.0, 0.25, 0.2);
    // On the 0.2 grid the high at 3 is 0.6, or 2.4 steps, which rounds to 0.5; the close at 4 is
    // 0.8, or 3.2 steps, which rounds to 0.75.
    EXPECT_EQ(fifth.simulate(pulse(2, 5, {3}, 0.2), engine), (Hits{{0.5, 0.75}}));
}

TEST(ToTSim, CoarsePulseShapeFollowsTheMergeRule) {
    // Kernel [1, 1] at step 2 on a unit grid: inputs at 0 and 1 shape to (0, 1), (2, 2),
    // (3, 1). Only the merged sample at 2 reaches the threshold.
    const ToTSim tot(2.0, SparseConvolution<double>{2.0, {1.0, 1.0}}, 1.5, 0.0, 0.0, 0.0);
    SparseWaveform<double> w(1.0);
    w.samples = {{0, 1.0}, {1, 1.0}};
    Engine engine(1);
    // The hit closes at shaped sample 3, whose value 1 is below 1.5; 3 is 1.5 TDC steps of 2 and
    // rounds away from zero to 4.
    EXPECT_EQ(tot.simulate(w, engine), (Hits{{2, 4}}));
}

TEST(ToTSim, DrawOrderMatchesTheReferenceScan) {
    const double pmt_step = 1e-10;
    const double tot_step = 2.5e-10;
    const std::vector<double> kernel = {0.2, 0.9, 1.0, 0.7, 0.4, 0.2, 0.1};
    SparseWaveform<double> input(pmt_step);
    std::mt19937 input_engine(17);
    std::uniform_real_distribution<double> amplitude(0.5, 2.0);
    std::int64_t index = -30;
    // 60 samples of random amplitude, each 1 to 9 indices after the previous, so the input mixes
    // dense runs with gaps.
    for (int n = 0; n < 60; ++n) {
        input.samples.emplace_back(index, amplitude(input_engine));
        index += 1 + static_cast<std::int64_t>(input_engine() % 9);
    }
    const double noises[] = {0.05, 0.4};
    const double jitters[] = {1e-11, 3e-10};
    // Each noise and jitter pairing starts a fresh engine and replay on the same seed.
    for (const double noise : noises) {
        for (const double jitter : jitters) {
            const ToTSim tot(tot_step, SparseConvolution<double>{tot_step, kernel}, 0.8, 6e-10, noise, jitter);
            Engine engine(5);
            std::mt19937 replay(5);
            std::size_t hits = 0;
            // Five calls share one engine, so each call must start where the previous one left
            // off, as the replay does without a reset.
            for (int call = 0; call < 5; ++call) {
                const auto result = tot.simulate(input, engine);
                EXPECT_EQ(result, reference::tot(tot, input, replay)) << noise << " " << jitter;
                EXPECT_TRUE(in_step(engine, replay));
                hits += result.size();
            }
            // Guards against agreement that comes only from empty results.
            EXPECT_GT(hits, 5u);
        }
    }
}

// Stretches of `length` samples on a unit grid, `gap` empty indices apart.
SparseWaveform<double> stretches(int count, int length, int gap, double amplitude) {
    SparseWaveform<double> w(1.0);
    std::int64_t index = -5;
    for (int c = 0; c < count; ++c) {
        for (int j = 0; j < length; ++j) {
            // Within a stretch the amplitudes cycle through 1, 2 and 3 times amplitude; the first
            // stretch starts at index -5.
            w.samples.emplace_back(index++, amplitude * (1 + j % 3));
        }
        index += gap;
    }
    return w;
}

template <class E>
std::string text(const E& engine) {
    std::ostringstream os;
    os << engine;
    return os.str();
}

struct DrawCase {
    const char* name;
    double shape_step;  // 2 on the unit grid: the shaped waveform is built first
    std::vector<double> kernel;
    double threshold;
    double dead_time;
    SparseWaveform<double> input;
    // Whether the calls together are expected to produce any hit at all.
    bool closes_hits;
};

// The noise is drawn ahead in batches and the jitter between them: calls that start anywhere
// in the engine's block give the reference scan's hits and leave the engine where its draws
// one at a time do.
TEST(ToTSim, BatchedDrawsMatchTheReferenceScan) {
    // Threshold 0 on zero input lets noise alone open and close hits. Threshold 50 is far above
    // amplitudes of at most 3 plus unit noise. Threshold -50 keeps every sample high, so the one
    // hit closes only at the end of the data.
    const DrawCase cases[] = {
        {"a hit end every few samples", 1.0, {1.0}, 0.0, 0.0, stretches(1, 3000, 0, 0.0), true},
        {"no hit across several blocks", 1.0, {0.5, 1.0}, 50.0, 0.0, stretches(1, 2000, 0, 1.0), false},
        {"pulses between empty stretches", 1.0, {0.3, 1.0, 0.6, 0.2}, 1.2, 1.0, stretches(40, 12, 30, 0.5), true},
        {"single samples far apart", 1.0, {1.0, 0.5}, 0.4, 0.0, stretches(200, 1, 50, 0.5), true},
        {"coarse pulse shape", 2.0, {1.0, 0.7, 0.3}, 1.0, 2.0, stretches(30, 20, 9, 0.6), true},
        {"every sample high, one hit closed at the end", 1.0, {1.0}, -50.0, 0.0, stretches(3, 400, 5, 1.0), true},
        {"a dead time longer than the pulses", 1.0, {1.0}, 0.8, 60.0, stretches(8, 50, 20, 0.5), true},
    };
    // The discards add up across the loop and move both generators by equal amounts, so each call
    // starts at a different position within the 624-word state of std::mt19937.
    const unsigned long long discards[] = {0, 1, 3, 620, 623, 311, 2, 622};
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses noise 1.0 and jitter 0.4, and the TDC step equals the shape step.
        const ToTSim tot(c.shape_step, SparseConvolution<double>{c.shape_step, c.kernel}, c.threshold, c.dead_time, 1.0,
                         0.4);
        Engine engine(77);
        std::mt19937 replay(77);
        std::size_t hits = 0;
        for (const unsigned long long discard : discards) {
            engine.discard(discard);
            replay.discard(discard);
            const auto result = tot.simulate(c.input, engine);
            ASSERT_EQ(result, reference::tot(tot, c.input, replay)) << "after discarding " << discard;
            ASSERT_EQ(text(engine), text(replay)) << "after discarding " << discard;
            hits += result.size();
        }
        // Confirms that each case reached the regime its name describes.
        EXPECT_EQ(hits > 0, c.closes_hits);
    }
}

TEST(ToTSim, AHitClosedAtTheEndDrawsEndFirst) {
    // One sample above threshold: the hit closes at the end of the data, and the first
    // jitter value goes to the end.
    const double sigma = 0.3;
    const ToTSim tot(1.0, SparseConvolution<double>{1.0, {1.0}}, 0.5, 0.0, 0.0, sigma);
    SparseWaveform<double> w(1.0);
    w.samples = {{7, 1.0}};
    Engine engine(21);
    std::mt19937 reference(21);
    const auto result = tot.simulate(w, engine);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::normal_distribution<double> jitter(0.0, sigma);
    // The single shaped sample takes its one noise draw before either jitter draw.
    noise(reference);
    const double end_jitter = jitter(reference);
    const double start_jitter = jitter(reference);
    // The end lies one step past the last sample, with its jitter added, and both ends round to
    // the unit TDC step.
    EXPECT_EQ(result, (Hits{{std::round(7 + start_jitter), std::round(7 + (end_jitter + 1.0))}}));
    EXPECT_TRUE(in_step(engine, reference));
}

TEST(ToTSim, ZeroNoiseAndJitterStillDraw) {
    // 11 shaped samples and one hit: 11 noise draws and 2 jitter draws, each from its own
    // distribution object.
    Engine engine(8);
    std::mt19937 reference(8);
    EXPECT_EQ(quiet_tot(2.0).simulate(pulse(10, 20, range(12, 15)), engine), (Hits{{12, 16}}));
    std::normal_distribution<double> noise(0.0, 1.0);
    // Separate objects are needed because a std::normal_distribution can keep a spare value
    // between calls, so sharing one would shift the sequence.
    std::normal_distribution<double> jitter(0.0, 1.0);
    for (int n = 0; n < 7; ++n) {
        noise(reference);  // samples 10..16
    }
    // The two jitter draws fall after the noise for sample 16, where the hit closes, and before
    // the noise for 17.
    jitter(reference);
    jitter(reference);
    for (int n = 0; n < 4; ++n) {
        noise(reference);  // samples 17..20
    }
    EXPECT_TRUE(in_step(engine, reference));
}

TEST(ToTSim, EmptyWaveformDrawsNothing) {
    Engine engine(2);
    // Kept to compare the engine state afterwards; noise and jitter are nonzero, so an unchanged
    // engine shows that no draw is made without samples.
    const Engine before = engine;
    EXPECT_TRUE(ToTSim(1.0, SparseConvolution<double>{1.0, {1.0}}, 0.5, 1.0, 1.0, 1.0)
                    .simulate(SparseWaveform<double>(1.0), engine)
                    .empty());
    EXPECT_EQ(engine, before);
}

TEST(ToTSim, ConstructorChecks) {
    // Returns a closure so that message_of can run the construction and report the thrown message,
    // which is "no exception" when nothing throws.
    const auto make = [](double tot_step, double shape_step, double dead_time, double noise, double jitter) {
        return [=] { ToTSim(tot_step, SparseConvolution<double>{shape_step, {1.0}}, 0.5, dead_time, noise, jitter); };
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A shape step 1.0000005 times the TDC step is accepted, while 1.00001 times is refused. The
    // steps are compared before positivity is checked: tot_step 0 with a positive shape step fails
    // on the steps, whereas 0 with 0, -1 with -2, NaN and infinity reach the positivity check.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {make(1e-9, 1e-9, 0, 0, 0), "no exception"},
        {make(1e-9, 1e-9 * 1.0000005, 0, 0, 0), "no exception"},
        {make(1e-9, 0.5e-9, 0, 0, 0), "no exception"},
        {make(1e-9, 1e-9 * 1.00001, 0, 0, 0), "ToTSim: TDC step is smaller than pulse shape time step."},
        {make(0.0, 1e-9, 0, 0, 0), "ToTSim: TDC step is smaller than pulse shape time step."},
        {make(0.0, 0.0, 0, 0, 0), "ToTSim: tot_step must be a positive finite number."},
        {make(-1.0, -2.0, 0, 0, 0), "ToTSim: tot_step must be a positive finite number."},
        {make(nan, 1e-9, 0, 0, 0), "ToTSim: tot_step must be a positive finite number."},
        {make(inf, 1e-9, 0, 0, 0), "ToTSim: tot_step must be a positive finite number."},
        {make(1e-9, 1e-9, -1e-9, 0, 0), "ToTSim: dead_time must be a non-negative number."},
        {make(1e-9, 1e-9, nan, 0, 0), "ToTSim: dead_time must be a non-negative number."},
        {make(1e-9, 1e-9, 0, -0.1, 0), "ToTSim: noise must be a non-negative number."},
        {make(1e-9, 1e-9, 0, nan, 0), "ToTSim: noise must be a non-negative number."},
        {make(1e-9, 1e-9, 0, 0, -1e-12), "ToTSim: jitter must be a non-negative number."},
        {make(1e-9, 1e-9, 0, 0, nan), "ToTSim: jitter must be a non-negative number."},
    };
    for (const auto& [construct, expected] : cases) {
        EXPECT_EQ(testsupport::message_of(construct), expected);
    }
}

}  // namespace
