// Random.h against the standard library it stands in for: the same values bit for bit and
// engines that end in the same state (compared through the text form), over mixes of single
// calls, batches, parameter changes and other kinds of draws on the same engine. Counts are
// short here; `make check-random` sets DERAVIRAZEV_RANDOM_LONG=1 for the long forms.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "deravirazev/Random.h"

namespace {

namespace dr = deravirazev;

std::uint64_t count(std::uint64_t short_form, std::uint64_t long_form) {
    const char* flag = std::getenv("DERAVIRAZEV_RANDOM_LONG");
    return flag != nullptr && *flag != '\0' && *flag != '0' ? long_form : short_form;
}

template <class E>
std::string text(const E& engine) {
    std::ostringstream os;
    os << engine;
    return os.str();
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Compares one value of each side, reporting only the first difference of a run.
struct Compare {
    std::uint64_t index = 0;
    bool failed = false;

    void operator()(std::uint64_t ours, std::uint64_t library, const char* what) {
        if (!failed && ours != library) {
            failed = true;
            ADD_FAILURE() << what << " differs at draw " << index << ": " << ours << " against " << library;
        }
        ++index;
    }
    void operator()(double ours, double library, const char* what) { (*this)(bits(ours), bits(library), what); }
};

// Hands out chosen words.
struct Words {
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffu; }

    std::vector<std::uint32_t> words;
    std::size_t next = 0;

    result_type operator()() {
        if (next >= words.size()) {
            ADD_FAILURE() << "more words drawn than given";
            return 0;
        }
        return words[next++];
    }
};

// The two words whose canonical value is exactly p, a multiple of 2^-64 below 1.
void push_value(std::vector<std::uint32_t>& words, double p) {
    const auto sum = static_cast<std::uint64_t>(std::ldexp(p, 64));
    words.push_back(static_cast<std::uint32_t>(sum));
    words.push_back(static_cast<std::uint32_t>(sum >> 32));
}

constexpr std::uint32_t seeds[] = {0u, 1u, 5489u, 0x9e3779b9u, 0xffffffffu};

// Lengths that end on, just before and just after the 624-word block, and across several;
// a prime count of them, so that the kinds of call that tests take in turn meet them all.
constexpr std::size_t lengths[] = {1, 2, 623, 624, 625, 3, 1247, 1248, 0, 5000, 311, 1249, 7};

// --- engine ---------------------------------------------------------------------------------

TEST(RandomEngine, MatchesTheLibraryThroughSingleCallsBatchesAndDiscards) {
    const std::uint64_t per_seed = count(2'000'000, 200'000'000);
    std::vector<std::uint32_t> batch(5000);
    for (const std::uint32_t seed : seeds) {
        SCOPED_TRACE(seed);
        dr::Engine ours(seed);
        std::mt19937 library(seed);
        EXPECT_EQ(text(ours), text(library));
        Compare compare;
        std::uint64_t step = 0;
        while (compare.index < per_seed && !compare.failed) {
            const std::size_t k = lengths[step % std::size(lengths)];
            switch (step++ % 3) {
                case 0:
                    for (std::size_t i = 0; i < k; ++i)
                        compare(std::uint64_t{ours()}, std::uint64_t{library()}, "output");
                    break;
                case 1:
                    dr::fill_raw(ours, batch.data(), k);
                    for (std::size_t i = 0; i < k; ++i)
                        compare(std::uint64_t{batch[i]}, std::uint64_t{library()}, "batch");
                    break;
                default:
                    ours.discard(k);
                    library.discard(k);
                    ASSERT_EQ(text(ours), text(library)) << "after discard(" << k << ")";
            }
        }
        EXPECT_EQ(text(ours), text(library));
    }
}

TEST(RandomEngine, TextFormCarriesTheStateBothWays) {
    // Fresh (before the first twist), one in, the block's last word and the block used up.
    for (const std::size_t drawn : {0, 1, 623, 624, 625 + 624}) {
        SCOPED_TRACE(drawn);
        std::mt19937 library(77);
        library.discard(drawn);
        dr::Engine ours(1);
        std::istringstream(text(library)) >> ours;
        EXPECT_EQ(text(ours), text(library));
        std::mt19937 back(1);
        std::istringstream(text(ours)) >> back;
        EXPECT_EQ(back, library);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours(), library()) << "draw " << i;
        EXPECT_EQ(text(ours), text(library));
    }
}

TEST(RandomEngine, EqualityFollowsThePosition) {
    dr::Engine a(3);
    dr::Engine b(3);
    EXPECT_EQ(a, b);
    a();
    EXPECT_NE(a, b);
    b.discard(1);
    EXPECT_EQ(a, b);
    // 624 draws later the state has been twisted once more and the positions agree again.
    a.discard(623);
    b.discard(623);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, dr::Engine(4));
}

#if !(defined(DERAVIRAZEV_STD_RANDOM) && DERAVIRAZEV_STD_RANDOM)
// The engine twists a block at a time with the widest integer vectors the machine has; a
// record must not depend on which.
TEST(RandomEngine, EveryTwistWidthGivesTheSameWords) {
    const auto widths = dr::detail::twist_widths();
    ASSERT_EQ(widths.front(), 1u);
    for (const std::uint32_t seed : seeds) {
        std::mt19937 library(seed);
        std::ostringstream state;
        state << library;
        std::vector<std::uint32_t> start(624);
        std::istringstream in(state.str());
        for (auto& w : start) in >> w;
        std::vector<std::uint32_t> reference_state = start;
        std::vector<std::uint32_t> reference_out(624);
        for (int twist = 0; twist < 3; ++twist) {
            dr::detail::twist_at_width(1, reference_state.data(), reference_out.data());
            for (const std::size_t width : widths) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << ", width " << width << ", twist " << twist);
                std::vector<std::uint32_t> state_words = start;
                std::vector<std::uint32_t> out(624);
                for (int t = 0; t <= twist; ++t) dr::detail::twist_at_width(width, state_words.data(), out.data());
                EXPECT_EQ(state_words, reference_state);
                EXPECT_EQ(out, reference_out);
            }
            for (std::uint32_t w : reference_out) ASSERT_EQ(w, library());
        }
    }
}
#endif

// --- canonical ------------------------------------------------------------------------------

TEST(RandomCanonical, ChosenWordsGiveTheLibrarysValueAndUse) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        std::size_t used;
    };
    const Case cases[] = {
        {"zero", {0, 0}, 2},
        {"smallest above zero: the first word is the low one", {1, 0}, 2},
        {"second word alone", {0, 1}, 2},
        {"largest below one", {0xfffffbffu, 0xffffffffu}, 2},
        {"halfway to one rounds to one: two words more", {0xfffffc00u, 0xffffffffu, 7, 9}, 4},
        {"largest words twice, then a half", {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0, 0x80000000u}, 6},
        {"a tie rounds to the even neighbour below", {0x400u, 0x80000000u}, 2},
        {"a tie rounds to the even neighbour above", {0xc00u, 0x80000000u}, 2},
        {"just above a tie", {0x401u, 0x80000000u}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Words ours{c.words};
        Words library{c.words};
        const double value = dr::canonical(ours);
        EXPECT_EQ(bits(value), bits(std::generate_canonical<double, 53>(library)));
        EXPECT_EQ(ours.next, c.used);
        EXPECT_EQ(library.next, c.used);
        EXPECT_LT(value, 1.0);
    }
}

// Single raw draws shift the pairs, so that some straddle the end of the block.
TEST(RandomCanonical, EngineMatchesTheLibraryAtEveryAlignment) {
    const std::uint64_t draws = count(2'000'000, 100'000'000);
    dr::Engine ours(11);
    std::mt19937 library(11);
    Compare compare;
    for (std::uint64_t i = 0; i < draws && !compare.failed; ++i) {
        if (i % 5 == 0) compare(std::uint64_t{ours()}, std::uint64_t{library()}, "output");
        compare(dr::canonical(ours), std::generate_canonical<double, 53>(library), "canonical");
    }
    EXPECT_EQ(text(ours), text(library));
}

// --- normal ---------------------------------------------------------------------------------

// Draws of every kind on one engine: the distribution's own parameters and explicit ones,
// parameter changes (the saved value is kept), reset (it is dropped), batches that start
// with and without a saved value, and draws of the other kinds in between.
TEST(RandomNormal, MatchesTheLibraryThroughChangesResetsBatchesAndOtherDraws) {
    const std::uint64_t draws = count(2'000'000, 100'000'000);
    using Param = dr::NormalDistribution::param_type;
    using LibraryParam = std::normal_distribution<double>::param_type;
    const double means[] = {0.0, 1.5, -3.25};
    const double deviations[] = {1.0, 0.3, 1e-9, 7.0};
    const std::vector<double> x{0.0, 1.0, 2.5};
    const std::vector<double> w{0.0, 2.0, 1.0};
    dr::PiecewiseLinearDistribution spread(x.begin(), x.end(), w.begin());
    std::piecewise_linear_distribution<double> library_spread(x.begin(), x.end(), w.begin());
    for (const std::uint32_t seed : {2u, 0xffffffffu}) {
        SCOPED_TRACE(seed);
        dr::Engine engine(seed);
        std::mt19937 library_engine(seed);
        dr::NormalDistribution ours(0.5, 2.0);
        std::normal_distribution<double> library(0.5, 2.0);
        std::vector<double> batch(5000);
        Compare compare;
        std::uint64_t step = 0;
        while (compare.index < draws && !compare.failed) {
            const std::size_t k = lengths[step % std::size(lengths)];
            const double mean = means[step % std::size(means)];
            const double stddev = deviations[step % std::size(deviations)];
            switch (step++ % 7) {
                case 0:
                    for (std::size_t i = 0; i < k; ++i)
                        compare(ours(engine), library(library_engine), "own parameters");
                    break;
                case 1:
                    for (std::size_t i = 0; i < k; ++i) {
                        compare(ours(engine, Param(mean, stddev)), library(library_engine, LibraryParam(mean, stddev)),
                                "explicit parameters");
                    }
                    break;
                case 2:
                    dr::fill_normal(ours, engine, batch.data(), k, mean, stddev);
                    for (std::size_t i = 0; i < k; ++i) {
                        compare(batch[i], library(library_engine, LibraryParam(mean, stddev)), "batch");
                    }
                    break;
                case 3:
                    ours.param(Param(mean, stddev));
                    library.param(LibraryParam(mean, stddev));
                    compare(ours(engine), library(library_engine), "after a parameter change");
                    break;
                case 4:
                    ours.reset();
                    library.reset();
                    compare(ours(engine), library(library_engine), "after reset");
                    break;
                case 5: compare(std::uint64_t{engine()}, std::uint64_t{library_engine()}, "output in between"); break;
                default:
                    compare(dr::canonical(engine), std::generate_canonical<double, 53>(library_engine),
                            "canonical in between");
                    compare(spread(engine), library_spread(library_engine), "piecewise in between");
            }
        }
        EXPECT_EQ(text(engine), text(library_engine));
        EXPECT_EQ(ours(engine), library(library_engine)) << "the saved values differ";
    }
}

// Pairs read ahead in batches of every size, from every position in the block: each pair is
// what two calls of a fresh distribution give, and the engine ends where those calls leave it
// once the reader goes, however many pairs it read ahead.
TEST(RandomNormal, PairsReadAheadMatchTwoCallsEach) {
    const std::uint64_t draws = count(400'000, 20'000'000);
    const std::size_t expected[] = {1, 2, 7, 156, 1000, 0};
    for (const std::uint32_t seed : {3u, 0x9e3779b9u}) {
        SCOPED_TRACE(seed);
        dr::Engine engine(seed);
        std::mt19937 library_engine(seed);
        std::normal_distribution<double> library;
        Compare compare;
        for (std::uint64_t step = 0; compare.index < draws && !compare.failed; ++step) {
            const std::size_t pairs = lengths[step % std::size(lengths)];
            {
                dr::StandardNormalPairs reader(engine);
                for (std::size_t i = 0; i < pairs; ++i) {
                    double first;
                    double second;
                    reader.next(first, second, expected[(step + i) % std::size(expected)]);
                    compare(first, library(library_engine), "first of a pair");
                    compare(second, library(library_engine), "second of a pair");
                }
            }
            ASSERT_EQ(text(engine), text(library_engine)) << "after " << pairs << " pairs";
            // Moves the start through the block.
            engine.discard(step % 5);
            library_engine.discard(step % 5);
        }
    }
}

// --- piecewise linear -----------------------------------------------------------------------

struct Table {
    const char* name;
    std::vector<double> x;
    std::vector<double> w;
};

std::vector<Table> tables() {
    std::vector<Table> t = {
        {"two points", {0.0, 2.0}, {1.0, 3.0}},
        {"the unit interval with equal densities (the library keeps no table)", {0.0, 1.0}, {2.0, 2.0}},
        {"one point (no table either)", {5.0}, {1.0}},
        {"zero density first and last, dyadic sums", {0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, 0.0, 1.0, 1.0, 0.0}},
        {"repeated x", {0.0, 1.0, 1.0, 2.0, 2.0, 2.0, 3.0}, {1.0, 2.0, 5.0, 1.0, 0.0, 4.0, 4.0}},
        {"a zero-width interval first", {0.0, 0.0, 1.0}, {1.0, 2.0, 2.0}},
        {"a negative density: the sums are not ordered", {0.0, 1.0, 2.0, 3.0}, {1.0, -3.0, 2.0, 2.0}},
    };
    // A peak with tails down to 1e-27 of it, like the time spectrum: many sums crowd into
    // the first and last buckets of the guide.
    Table peak{"250 points, steep tails", {}, {}};
    for (int i = 0; i < 250; ++i) {
        const double z = (i - 120) / 11.0;
        peak.x.push_back(2e-8 + i * 1e-10);
        peak.w.push_back(std::exp(-0.5 * z * z));
    }
    t.push_back(peak);
    // Zero-density stretches between falling and rising slopes.
    Table gaps{"140 points, zero-density stretches", {}, {}};
    for (int i = 0; i < 140; ++i) {
        gaps.x.push_back(i * 0.028);
        gaps.w.push_back((i / 10) % 3 == 1 ? 0.0 : 1.0 + std::sin(i * 0.3));
    }
    t.push_back(gaps);
    // Flat and sloped intervals in turn, which take the select rather than the branch.
    Table mixed{"flat and sloped in turn", {}, {}};
    for (int i = 0; i < 60; ++i) {
        mixed.x.push_back(i);
        mixed.w.push_back(1.0 + (i / 2) % 5);
    }
    t.push_back(mixed);
    return t;
}

TEST(RandomPiecewise, KeepsTheLibrarysTable) {
    for (const Table& t : tables()) {
        SCOPED_TRACE(t.name);
        const dr::PiecewiseLinearDistribution ours(t.x.begin(), t.x.end(), t.w.begin());
        const std::piecewise_linear_distribution<double> library(t.x.begin(), t.x.end(), t.w.begin());
        EXPECT_EQ(ours.intervals(), library.intervals());
        EXPECT_EQ(ours.densities(), library.densities());
        EXPECT_EQ(ours.min(), library.min());
        EXPECT_EQ(ours.max(), library.max());
    }
    const dr::PiecewiseLinearDistribution empty;
    const std::piecewise_linear_distribution<double> library_empty;
    EXPECT_EQ(empty.intervals(), library_empty.intervals());
    EXPECT_EQ(empty.densities(), library_empty.densities());
}

TEST(RandomPiecewise, MatchesTheLibraryOneAtATimeAndInBatches) {
    const std::uint64_t draws = count(400'000, 10'000'000);
    std::vector<double> batch(5000);
    for (const Table& t : tables()) {
        SCOPED_TRACE(t.name);
        dr::PiecewiseLinearDistribution ours(t.x.begin(), t.x.end(), t.w.begin());
        std::piecewise_linear_distribution<double> library(t.x.begin(), t.x.end(), t.w.begin());
        dr::Engine engine(21);
        std::mt19937 library_engine(21);
        Compare compare;
        for (std::uint64_t step = 0; compare.index < draws && !compare.failed; ++step) {
            const std::size_t k = lengths[step % std::size(lengths)];
            if (step % 2 == 0) {
                for (std::size_t i = 0; i < k; ++i) compare(ours(engine), library(library_engine), "single");
            } else {
                dr::fill(ours, engine, batch.data(), k);
                for (std::size_t i = 0; i < k; ++i) compare(batch[i], library(library_engine), "batch");
            }
            if (step % 3 == 0) compare(std::uint64_t{engine()}, std::uint64_t{library_engine()}, "output in between");
        }
        EXPECT_EQ(text(engine), text(library_engine));
    }
}

// Two distributions drawn in turn, in batches of every length: the values and the engine's
// use of single draws taken first, second, first, ...
TEST(RandomPiecewise, AlternatingBatchesMatchTheLibrary) {
    const std::uint64_t draws = count(200'000, 5'000'000);
    const std::vector<Table> all = tables();
    std::vector<double> first_batch(5000);
    std::vector<double> second_batch(5000);
    for (std::size_t a = 0; a < all.size(); ++a) {
        const Table& t = all[a];
        const Table& u = all[(a + 3) % all.size()];
        SCOPED_TRACE(testing::Message() << t.name << " with " << u.name);
        dr::PiecewiseLinearDistribution first(t.x.begin(), t.x.end(), t.w.begin());
        dr::PiecewiseLinearDistribution second(u.x.begin(), u.x.end(), u.w.begin());
        std::piecewise_linear_distribution<double> library_first(t.x.begin(), t.x.end(), t.w.begin());
        std::piecewise_linear_distribution<double> library_second(u.x.begin(), u.x.end(), u.w.begin());
        dr::Engine engine(44);
        std::mt19937 library_engine(44);
        Compare compare;
        for (std::uint64_t step = 0; compare.index < draws && !compare.failed; ++step) {
            const std::size_t k = lengths[step % std::size(lengths)];
            dr::fill_alternating(first, second, engine, first_batch.data(), second_batch.data(), k);
            for (std::size_t i = 0; i < k; ++i) {
                compare(first_batch[i], library_first(library_engine), "first");
                compare(second_batch[i], library_second(library_engine), "second");
            }
            if (step % 3 == 0) compare(std::uint64_t{engine()}, std::uint64_t{library_engine()}, "output in between");
        }
        EXPECT_EQ(text(engine), text(library_engine));
    }
}

// Draws exactly on the cumulative sums, one step either side of them and on every 2^-16,
// where the guide table's buckets and std::lower_bound could part.
TEST(RandomPiecewise, ExactBoundaryValues) {
    for (const Table& t : tables()) {
        SCOPED_TRACE(t.name);
        // The library's sums: running trapezoids over the total.
        std::vector<double> sums;
        double total = 0.0;
        for (std::size_t k = 0; k + 1 < t.x.size(); ++k) {
            total += 0.5 * (t.w[k + 1] + t.w[k]) * (t.x[k + 1] - t.x[k]);
            sums.push_back(total);
        }
        for (double& s : sums) s /= total;
        std::vector<std::uint32_t> words;
        push_value(words, 0.0);
        push_value(words, 1.0 - 0x1p-53);
        for (int k = 1; k < (1 << 16); ++k) push_value(words, k * 0x1p-16);
        for (const double s : sums) {
            for (const double p : {std::nextafter(s, 0.0), s, std::nextafter(s, 1.0)}) {
                if (p >= 0x1p-11 && p < 1.0) push_value(words, p);
            }
        }
        dr::PiecewiseLinearDistribution ours(t.x.begin(), t.x.end(), t.w.begin());
        std::piecewise_linear_distribution<double> library(t.x.begin(), t.x.end(), t.w.begin());
        Words ours_words{words};
        Words library_words{words};
        Compare compare;
        while (library_words.next < words.size() && !compare.failed) {
            compare(ours(ours_words), library(library_words), "value");
        }
        EXPECT_EQ(ours_words.next, library_words.next);
    }
}

// Where the first interval has zero density (or zero width), a draw of exactly 0 gives
// NaN in the library: 0 / 0, or infinity times 0.
TEST(RandomPiecewise, NaNWhereTheLibraryGivesNaN) {
    for (const Table& t : tables()) {
        if (t.x.size() < 3 || !(t.w[0] == 0.0 || t.x[0] == t.x[1])) continue;
        SCOPED_TRACE(t.name);
        dr::PiecewiseLinearDistribution ours(t.x.begin(), t.x.end(), t.w.begin());
        std::piecewise_linear_distribution<double> library(t.x.begin(), t.x.end(), t.w.begin());
        Words zero{{0, 0}};
        Words library_zero{{0, 0}};
        const double value = ours(zero);
        EXPECT_TRUE(std::isnan(value));
        EXPECT_EQ(bits(value), bits(library(library_zero)));
    }
}

// --- a value that rounds to 1 inside a batch ------------------------------------------------

// The state word that the engine's tempering turns into `output`.
std::uint32_t untemper(std::uint32_t output) {
    const auto undo_right = [](std::uint32_t v, int shift) {
        std::uint32_t z = v;
        for (int k = 0; k < 32; ++k) z = v ^ (z >> shift);
        return z;
    };
    const auto undo_left = [](std::uint32_t v, int shift, std::uint32_t mask) {
        std::uint32_t z = v;
        for (int k = 0; k < 32; ++k) z = v ^ ((z << shift) & mask);
        return z;
    };
    return undo_right(undo_left(undo_left(undo_right(output, 18), 15, 0xefc60000u), 7, 0x9d2c5680u), 11);
}

// A twisted state (position 0) whose outputs `at` and `at + 1` form a canonical value that
// rounds to 1, in the text form both engines read.
std::string state_with_one_at(std::size_t at) {
    std::mt19937 source(at);
    source();
    std::istringstream in(text(source));
    std::vector<std::uint32_t> words(624);
    for (auto& w : words) in >> w;
    words[at] = untemper(0xfffffc00u);
    words[at + 1] = untemper(0xffffffffu);
    std::ostringstream out;
    for (const std::uint32_t w : words) out << w << ' ';
    out << 0;
    return out.str();
}

// Only an engine built for it shows this case (2^-54 of the values): each kind of draw,
// one at a time and in batches, meets the value at both parities of the pairs.
TEST(RandomRoundsToOne, EveryKindOfDrawDrawsAgainAsTheLibraryDoes) {
    const std::vector<double> x{0.0, 1.0, 3.0};
    const std::vector<double> w{1.0, 0.5, 2.0};
    std::vector<double> batch(1500);
    for (const std::size_t at : {0, 1, 2, 3, 5, 300, 301, 620, 621, 622}) {
        SCOPED_TRACE(at);
        const std::string state = state_with_one_at(at);
        std::mt19937 check;
        std::istringstream(state) >> check;
        check.discard(at);
        ASSERT_EQ(check(), 0xfffffc00u);
        ASSERT_EQ(check(), 0xffffffffu);
        for (int kind = 0; kind < 7; ++kind) {
            SCOPED_TRACE(kind);
            dr::Engine engine;
            std::mt19937 library_engine;
            std::istringstream(state) >> engine;
            std::istringstream(state) >> library_engine;
            dr::NormalDistribution normal;
            std::normal_distribution<double> library_normal;
            dr::PiecewiseLinearDistribution spread(x.begin(), x.end(), w.begin());
            std::piecewise_linear_distribution<double> library_spread(x.begin(), x.end(), w.begin());
            Compare compare;
            // A pair of outputs starts at `at`.
            if (at % 2 == 1) compare(std::uint64_t{engine()}, std::uint64_t{library_engine()}, "output");
            switch (kind) {
                case 0:
                    for (int i = 0; i < 400; ++i) {
                        compare(dr::canonical(engine), std::generate_canonical<double, 53>(library_engine),
                                "canonical");
                    }
                    break;
                case 1:
                    for (int i = 0; i < 400; ++i) compare(normal(engine), library_normal(library_engine), "normal");
                    break;
                case 2:
                    dr::fill_normal(normal, engine, batch.data(), 1001, 0.0, 1.0);
                    for (int i = 0; i < 1001; ++i) compare(batch[i], library_normal(library_engine), "normal batch");
                    break;
                case 3:
                    for (int i = 0; i < 400; ++i) compare(spread(engine), library_spread(library_engine), "piecewise");
                    break;
                case 5: {
                    dr::StandardNormalPairs reader(engine);
                    for (int i = 0; i < 200; ++i) {
                        double first;
                        double second;
                        reader.next(first, second, 200 - i);
                        compare(first, library_normal(library_engine), "pair first");
                        compare(second, library_normal(library_engine), "pair second");
                    }
                    break;
                }
                case 6: {
                    const std::vector<double> x2{-1.0, 0.5, 4.0};
                    const std::vector<double> w2{3.0, 0.0, 1.0};
                    dr::PiecewiseLinearDistribution other(x2.begin(), x2.end(), w2.begin());
                    std::piecewise_linear_distribution<double> library_other(x2.begin(), x2.end(), w2.begin());
                    std::vector<double> second(200);
                    dr::fill_alternating(spread, other, engine, batch.data(), second.data(), 200);
                    for (int i = 0; i < 200; ++i) {
                        compare(batch[i], library_spread(library_engine), "alternating first");
                        compare(second[i], library_other(library_engine), "alternating second");
                    }
                    break;
                }
                default:
                    dr::fill(spread, engine, batch.data(), 400);
                    for (int i = 0; i < 400; ++i) compare(batch[i], library_spread(library_engine), "piecewise batch");
            }
            EXPECT_EQ(text(engine), text(library_engine));
        }
    }
}

// --- uniform integers -----------------------------------------------------------------------

template <class Int>
void expect_uniform_matches(Int a, Int b, std::uint64_t draws) {
    SCOPED_TRACE(testing::Message() << "[" << +a << ", " << +b << "]");
    using Param = typename dr::UniformIntDistribution<Int>::param_type;
    using LibraryParam = typename std::uniform_int_distribution<Int>::param_type;
    dr::UniformIntDistribution<Int> ours(a, b);
    std::uniform_int_distribution<Int> library(a, b);
    dr::Engine engine(31);
    std::mt19937 library_engine(31);
    Compare compare;
    for (std::uint64_t i = 0; i < draws && !compare.failed; ++i) {
        compare(static_cast<std::uint64_t>(ours(engine)), static_cast<std::uint64_t>(library(library_engine)), "value");
        if (i % 7 == 0) {
            // The same range through an explicit parameter, and a small one in between.
            compare(static_cast<std::uint64_t>(ours(engine, Param(a, b))),
                    static_cast<std::uint64_t>(library(library_engine, LibraryParam(a, b))), "explicit parameters");
            compare(static_cast<std::uint64_t>(ours(engine, Param(0, 2))),
                    static_cast<std::uint64_t>(library(library_engine, LibraryParam(0, 2))), "range 3 in between");
        }
    }
    EXPECT_EQ(text(engine), text(library_engine));
}

TEST(RandomUniformInt, MatchesTheLibraryOverRanges) {
    const std::uint64_t draws = count(200'000, 10'000'000);
    constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
    expect_uniform_matches<int>(7, 7, draws);              // 1 value
    expect_uniform_matches<int>(-1, 0, draws);             // 2
    expect_uniform_matches<int>(-1, 1, draws);             // 3
    expect_uniform_matches<int>(0, int_max, draws);        // 2^31
    expect_uniform_matches<int>(0, 3 << 29, draws);        // 3 2^29 + 1: frequent rejections
    expect_uniform_matches<int>(int_min, int_max, draws);  // 2^32: the outputs as they are
    expect_uniform_matches<std::uint32_t>(0, 0xffffffffu, draws);
    expect_uniform_matches<std::int64_t>(0, std::int64_t{1} << 32, draws);  // 2^32 + 1: one more output
    expect_uniform_matches<std::int64_t>(-(std::int64_t{1} << 40), std::int64_t{1} << 40, draws);
    expect_uniform_matches<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(), draws);
    expect_uniform_matches<std::uint64_t>(5, 5, draws);
    expect_uniform_matches<std::size_t>(0, 999, draws);
}

// Below the rejection threshold a word is drawn again; at it, it is kept.
TEST(RandomUniformInt, RejectionUsesTheLibrarysWords) {
    struct Case {
        std::uint32_t b;
        std::vector<std::uint32_t> words;
        std::size_t used;
    };
    const Case cases[] = {
        {2, {0, 5}, 2},         // 3 values: only 0 is below the threshold 1
        {2, {0x55555556u}, 1},  // its product's low word is 2, not below it
        // 3 2^30 values: the multiples of 4 fall below the threshold 2^30.
        {0xbfffffffu, {0, 4, 0x40000000u, 1}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b);
        Words ours{c.words};
        Words library{c.words};
        EXPECT_EQ(dr::UniformIntDistribution<std::uint32_t>(0, c.b)(ours),
                  std::uniform_int_distribution<std::uint32_t>(0, c.b)(library));
        EXPECT_EQ(ours.next, c.used);
        EXPECT_EQ(library.next, c.used);
    }
}

}  // namespace
