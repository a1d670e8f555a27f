// Coincidences of multi-PMT modules: the run rule on hand-made hit tables, and the correlated
// decays that feed it (distinct PMTs per decay, reproducible draws, refused inputs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "deravirazev/Coincidences.h"
#include "deravirazev/Sources.h"

namespace {

using deravirazev::coincidences::Coincidence;
using deravirazev::coincidences::Coincidences;
using deravirazev::sources::CorrelatedDecays;

// Holds the three fields of a Coincidence that the tests compare. The defaulted equality lets
// EXPECT_EQ compare whole vectors of them, so a difference in module, time or multiplicity fails
// the check.
struct Found {
    std::int32_t module;
    double time;
    std::int32_t multiplicity;
    bool operator==(const Found&) const = default;
};

// Runs a fresh finder and copies each result into a Found value, so the returned vector owns its
// entries and does not depend on the local finder once it goes out of scope.
std::vector<Found> find(const std::vector<std::int32_t>& channels, const std::vector<double>& times, std::int32_t pmts,
                        double window) {
    Coincidences finder;
    std::vector<Found> out;
    for (const Coincidence& c : finder.find(channels, times, pmts, window)) {
        out.push_back({c.module, c.time, c.multiplicity});
    }
    return out;
}

// One hand-made table: channels and times are paired by index, pmts sets the module as channel /
// pmts, and expected lists runs in module-then-time order.
struct RunCase {
    const char* name;
    std::vector<std::int32_t> channels;
    std::vector<double> times;
    std::int32_t pmts;
    std::vector<Found> expected;
};

// Window 10 throughout: times in units that are exact in binary.
TEST(Coincidences, RunRule) {
    // Worked example for the non-overlap case: hits at 0, 8, 12 and 19 with window 10. The run
    // from 0 takes 0 and 8 because 12 > 10. The next run starts at 12 and takes 19 because 19 <=
    // 22. Each run has two distinct PMTs, so each has multiplicity 2. In the modules case,
    // channels 4 and 5 with 4 PMTs per module land in module 1.
    const std::vector<RunCase> cases = {
        {"a hit exactly window after the first belongs to the run", {0, 1}, {0.0, 10.0}, 4, {{0, 0.0, 2}}},
        {"a hit just beyond starts the next run", {0, 1}, {0.0, std::nextafter(10.0, 11.0)}, 4, {}},
        {"runs do not overlap: the next starts at the first hit beyond",
         {0, 1, 2, 3},
         {0.0, 8.0, 12.0, 19.0},
         4,
         {{0, 0.0, 2}, {0, 12.0, 2}}},
        {"a PMT hit twice counts once", {2, 2, 2}, {0.0, 1.0, 2.0}, 4, {}},
        {"a PMT hit twice beside another", {2, 1, 2}, {0.0, 1.0, 2.0}, 4, {{0, 0.0, 2}}},
        {"unsorted input", {3, 0, 2, 1}, {30.0, 5.0, 1.0, 33.0}, 4, {{0, 1.0, 2}, {0, 30.0, 2}}},
        {"modules apart, sorted by module then time",
         {5, 4, 1, 0, 6},
         {0.0, 3.0, 2.0, 1.0, 9.0},
         4,
         {{0, 1.0, 2}, {1, 0.0, 3}}},
        {"equal times, ties by channel", {1, 0, 2}, {5.0, 5.0, 5.0}, 4, {{0, 5.0, 3}}},
        {"the same channels in two modules do not meet", {1, 5}, {0.0, 0.0}, 4, {}},
        {"one PMT per module: never a coincidence", {0, 0, 1}, {0.0, 1.0, 1.0}, 1, {}},
        {"no hits", {}, {}, 31, {}},
    };
    // The case name is streamed with the failure, so a broken rule is reported by name rather than
    // by index.
    for (const RunCase& c : cases) {
        EXPECT_EQ(find(c.channels, c.times, c.pmts, 10.0), c.expected) << c.name;
    }
}

// The run rule hit by hit, module by module, on hits sorted by (module, time, channel).
std::vector<Found> find_by_hand(std::vector<std::int32_t> channels, std::vector<double> times, std::int32_t pmts,
                                double window) {
    // Sorts indices instead of the two vectors, so each channel stays paired with its time. The
    // tuple compares lexicographically: module first, then time, then channel.
    std::vector<std::size_t> order(channels.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        return std::tuple{channels[a] / pmts, times[a], channels[a]} <
               std::tuple{channels[b] / pmts, times[b], channels[b]};
    });
    std::vector<Found> out;
    // The loop sets i to j, so every hit belongs to exactly one run and runs never overlap. Each
    // run starts at the first hit not yet taken.
    for (std::size_t i = 0; i < order.size();) {
        const std::int32_t module = channels[order[i]] / pmts;
        const double first = times[order[i]];
        std::set<std::int32_t> pmts_hit;
        std::size_t j = i;
        // The test is <=, so a hit exactly window after the first joins the run. Because the sort
        // puts modules first, the module check stops a run at the module boundary.
        for (; j < order.size() && channels[order[j]] / pmts == module && times[order[j]] <= first + window; ++j) {
            pmts_hit.insert(channels[order[j]]);
        }
        // A set counts distinct PMTs, so a PMT hit several times counts once and cannot make a
        // coincidence alone. The reported time is that of the run's first hit.
        if (pmts_hit.size() >= 2) {
            out.push_back({module, first, static_cast<std::int32_t>(pmts_hit.size())});
        }
        i = j;
    }
    return out;
}

// Input sorted by channel (as the sources give it), by time, or in no order takes a path of its
// own; all follow the run rule. Times on a grid of 1 with window 3: ties, and hits exactly
// window after the first.
TEST(Coincidences, EveryInputOrderFollowsTheRunRule) {
    // Describes one random input: modules of pmts channels each, with the modules listed in empty
    // never receiving a hit.
    struct OrderCase {
        const char* name;
        std::int32_t pmts;
        std::int32_t modules;
        std::vector<std::int32_t> empty;  // modules left without hits
        std::size_t hits;
    };
    const std::vector<OrderCase> cases = {
        {"many modules, some empty", 5, 12, {0, 3, 4, 11}, 3000},
        {"one large module", 31, 1, {}, 5000},
        {"only the last of many modules", 3, 40, {}, 0},
        {"one PMT per module", 1, 20, {2}, 800},
        {"a single hit", 4, 1, {}, 1},
    };
    for (const OrderCase& c : cases) {
        // The fixed seed makes each case draw the same hits on every run. Times are whole ticks in
        // [0, hits], so ties are common, and with window 3 so are hits exactly window after the
        // first.
        std::mt19937 engine(5);
        std::uniform_int_distribution<std::int32_t> channel(0, c.pmts * c.modules - 1);
        std::uniform_int_distribution<int> tick(0, static_cast<int>(c.hits));
        std::vector<std::int32_t> channels;
        std::vector<double> times;
        // Draws that land in an empty module are discarded without drawing a time for them.
        while (channels.size() < c.hits) {
            const std::int32_t ch = channel(engine);
            if (std::ranges::find(c.empty, ch / c.pmts) == c.empty.end()) {
                channels.push_back(ch);
                times.push_back(static_cast<double>(tick(engine)));
            }
        }
        // The case with zero hits skips the loop and is replaced here by a single hit on the very
        // last channel.
        if (c.hits == 0) {  // one hit in the last module only
            channels = {c.pmts * c.modules - 1};
            times = {7.0};
        }
        // The hand version sorts its own copy, so it can take the input in any order.
        const std::vector<Found> expected = find_by_hand(channels, times, c.pmts, 3.0);
        std::vector<std::size_t> order(channels.size());
        std::iota(order.begin(), order.end(), 0);
        // Sorts the shared order by the given key and returns reordered copies. Keys tie only for
        // identical (channel, time) hits, so the result does not depend on the permutation left by
        // the previous call.
        const auto reordered = [&](auto key) {
            std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
            std::vector<std::int32_t> oc;
            std::vector<double> ot;
            for (const std::size_t i : order) {
                oc.push_back(channels[i]);
                ot.push_back(times[i]);
            }
            return std::pair{oc, ot};
        };
        const auto [by_channel_c, by_channel_t] =
            reordered([&](std::size_t i) { return std::pair{channels[i], times[i]}; });
        const auto [by_time_c, by_time_t] = reordered([&](std::size_t i) { return std::pair{times[i], channels[i]}; });
        // Time-sorted but ties against channel order: no order the finder takes a shortcut on.
        const auto [ties_c, ties_t] = reordered([&](std::size_t i) { return std::pair{times[i], -channels[i]}; });
        EXPECT_EQ(find(channels, times, c.pmts, 3.0), expected) << c.name << ", in no order";
        EXPECT_EQ(find(by_channel_c, by_channel_t, c.pmts, 3.0), expected) << c.name << ", by channel";
        EXPECT_EQ(find(by_time_c, by_time_t, c.pmts, 3.0), expected) << c.name << ", by time";
        EXPECT_EQ(find(ties_c, ties_t, c.pmts, 3.0), expected) << c.name << ", by time, ties reversed";
    }
}

// The 80 hits with i a multiple of 50 sit at times 0, 50 and so on. The rest crowd at 1000.5.
// Since 7 and 31 are coprime, the crowd covers all 31 PMTs. The hit at 1000.0 is 0.5 away, beyond
// the 0.25 window.
TEST(Coincidences, ManyEqualTimesInOneModule) {
    // Most hits at one time, a few spread: the buckets hold one crowd that no insertion sort
    // should be left to order.
    std::vector<std::int32_t> channels;
    std::vector<double> times;
    for (std::int32_t i = 0; i < 4000; ++i) {
        channels.push_back((i * 7) % 31);
        times.push_back(i % 50 == 0 ? static_cast<double>(i) : 1000.5);
    }
    EXPECT_EQ(find(channels, times, 31, 0.25), find_by_hand(channels, times, 31, 0.25));
}

TEST(Coincidences, BuffersAreReusedAcrossCalls) {
    // The first call finds two modules, each with four PMTs at time 0. The second, shorter call
    // must report only its own single pair, with nothing left over from the larger result.
    Coincidences finder;
    const std::vector<std::int32_t> many = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<double> times(8, 0.0);
    ASSERT_EQ(finder.find(many, times, 4, 1.0).size(), 2u);
    const std::vector<std::int32_t> one = {0, 1};
    const std::vector<double> two = {0.0, 0.5};
    const auto& found = finder.find(one, two, 4, 1.0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].multiplicity, 2);
}

TEST(Coincidences, PairTimeDifferences) {
    // Module 0: PMT 2 at 0, PMT 0 at 3, PMT 2 again at 4 (not paired with itself); window 4,
    // 4 bins of width 2 over [-4, 4].
    Coincidences finder;
    // Every channel is below 3, so all four hits are in module 0. The hit on PMT 1 at time 100 is
    // too far away to pair with anything.
    finder.sort(std::vector<std::int32_t>{2, 0, 2, 1}, std::vector<double>{0.0, 3.0, 4.0, 100.0}, 3);
    // Laid out as 3 pairs times 4 bins. Filling with -1 makes any bin the call leaves unwritten
    // show up in the total checked below.
    std::vector<std::int64_t> counts(3 * 4, -1);
    std::vector<double> edges(5);
    // Called with 3 PMTs, window 4 and 4 bins. The edges get one more entry than the bins.
    finder.pair_time_differences(3, 4.0, 4, counts.data(), edges.data());
    EXPECT_EQ(edges, (std::vector<double>{-4.0, -2.0, 0.0, 2.0, 4.0}));
    // Pair (0, 2): t_2 - t_0 = -3 and 1; pairs (0, 1), (1, 2): none within 4.
    // Pair-major: (0, 1), (0, 2), (1, 2).
    EXPECT_EQ(std::vector<std::int64_t>(counts.begin() + 4, counts.begin() + 8),
              (std::vector<std::int64_t>{1, 0, 1, 0}));
    // The differences -3 and 1 fall in bins [-4, -2) and [0, 2). Those two counts must be the only
    // ones anywhere.
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::int64_t{0}), 2);
}

TEST(Coincidences, RefusesBadInputs) {
    Coincidences finder;
    const std::vector<std::int32_t> one = {0};
    const std::vector<double> zero = {0.0};
    // In order: a negative channel, zero PMTs, a zero window, an infinite window, a NaN time, and
    // times shorter than channels.
    EXPECT_THROW(finder.find(std::vector<std::int32_t>{-1}, zero, 4, 1.0), std::invalid_argument);
    EXPECT_THROW(finder.find(one, zero, 0, 1.0), std::invalid_argument);
    EXPECT_THROW(finder.find(one, zero, 4, 0.0), std::invalid_argument);
    EXPECT_THROW(finder.find(one, zero, 4, INFINITY), std::invalid_argument);
    EXPECT_THROW(finder.find(one, std::vector<double>{NAN}, 4, 1.0), std::invalid_argument);
    EXPECT_THROW(finder.find(one, std::vector<double>{}, 4, 1.0), std::invalid_argument);
}

// --- correlated decays ----------------------------------------------------------------------------

struct Hits {
    // Paired by index, in the order write produces.
    std::vector<std::int32_t> channels;
    std::vector<double> times;
};

Hits decays(std::size_t modules, std::size_t pmts, std::uint32_t seed, const std::vector<double>& rates,
            const std::vector<double>& weights, double sigma) {
    // Both buffers are sized from size() before write, because write fills them through raw
    // pointers.
    CorrelatedDecays source(modules, pmts, 1.0, seed, rates, weights, sigma);
    Hits out;
    out.channels.resize(source.size());
    out.times.resize(source.size());
    source.write(out.channels.data(), out.times.data());
    return out;
}

TEST(CorrelatedDecays, EachDecayLightsDistinctPmts) {
    // No time spread: a decay's hits share its time, which no other decay has. Multiplicities up
    // to every PMT of the module, with weights that leave some pairs out.
    const std::size_t pmts = 6;
    // One weight per unordered pair: 6 x 5 / 2 = 15. Two of the pairs are given zero weight.
    std::vector<double> weights(pmts * (pmts - 1) / 2, 1.0);
    weights[0] = 0.0;
    weights[7] = 0.0;
    const std::vector<double> rates = {50.0, 50.0, 50.0, 50.0, 50.0};
    const Hits hits = decays(3, pmts, 7, rates, weights, 0.0);
    // With no time spread, (module, time) identifies a decay. A set of channels the same size as
    // the hit count shows that no PMT repeats within a decay.
    std::map<std::pair<std::int32_t, double>, std::set<std::int32_t>> by_decay;
    std::map<std::pair<std::int32_t, double>, std::size_t> count;
    for (std::size_t i = 0; i < hits.times.size(); ++i) {
        const auto key = std::pair{hits.channels[i] / static_cast<std::int32_t>(pmts), hits.times[i]};
        by_decay[key].insert(hits.channels[i]);
        ++count[key];
    }
    // More than 500 decays, so that every multiplicity from 2 to 6 is expected to appear.
    ASSERT_GT(by_decay.size(), 500u);
    std::set<std::size_t> multiplicities;
    for (const auto& [key, channels] : by_decay) {
        EXPECT_EQ(channels.size(), count[key]);
        multiplicities.insert(channels.size());
    }
    EXPECT_EQ(multiplicities, (std::set<std::size_t>{2, 3, 4, 5, 6}));
}

TEST(CorrelatedDecays, OnlyWeightedPairsInTwofoldDecays) {
    // One pair of weight: every twofold decay lights PMTs 1 and 3.
    std::vector<double> weights(6, 0.0);
    weights[deravirazev::coincidences::pair_index(1, 3, 4)] = 2.0;
    const Hits hits = decays(2, 4, 3, {100.0}, weights, 1e-9);
    ASSERT_FALSE(hits.channels.empty());
    for (const std::int32_t c : hits.channels) {
        EXPECT_TRUE(c % 4 == 1 || c % 4 == 3) << c;
    }
    // Output comes sorted by channel.
    EXPECT_TRUE(std::ranges::is_sorted(hits.channels));
}

TEST(CorrelatedDecays, SeedsAreReproducible) {
    const std::vector<double> weights(15, 1.0);
    const std::vector<double> rates = {300.0, 30.0};
    const Hits a = decays(4, 6, 11, rates, weights, 2e-9);
    const Hits b = decays(4, 6, 11, rates, weights, 2e-9);
    const Hits c = decays(4, 6, 12, rates, weights, 2e-9);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.times, b.times);
    EXPECT_NE(a.times, c.times);
    // Within one channel, times must not decrease.
    for (std::size_t i = 1; i < a.times.size(); ++i) {
        if (a.channels[i] == a.channels[i - 1]) {
            EXPECT_LE(a.times[i - 1], a.times[i]);
        }
    }
}

TEST(CorrelatedDecays, TwofoldDecaysDrawnInTheDocumentedOrder) {
    // Without time spread and with every decay twofold (the multiplicity still drawn, over two
    // rates one of which is 0), the hits follow from the documented draws taken one by one with
    // the standard distributions: counts per module, decay times, then per decay in time order
    // its multiplicity and its pair. Uneven pair weights, some 0.
    const std::size_t modules = 3;
    const std::size_t pmts = 7;
    const std::vector<double> rates = {40.0, 0.0};
    // Seven PMTs give 21 pairs. For example, k = 5 gets weight 0 and k = 3 gets 1 + 9 = 10.
    std::vector<double> weights(pmts * (pmts - 1) / 2);
    for (std::size_t k = 0; k < weights.size(); ++k) {
        weights[k] = k % 4 == 1 ? 0.0 : 1.0 + static_cast<double>(k * k % 11);
    }
    const Hits hits = decays(modules, pmts, 17, rates, weights, 0.0);

    // Replays the source's draws in order: Poisson counts for all modules first, then per module
    // sorted uniform times, then per decay its multiplicity and its pair.
    std::mt19937 engine(17);
    std::poisson_distribution<long long> poisson(40.0);
    std::vector<long long> counts(modules);
    for (long long& count : counts) {
        count = poisson(engine);
    }
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Over {40, 0}, index 0 is always chosen, but the draw still consumes engine output just as
    // the source's draw does.
    std::discrete_distribution<std::size_t> multiplicity(rates.begin(), rates.end());
    std::discrete_distribution<std::size_t> pair(weights.begin(), weights.end());
    std::vector<std::pair<std::int32_t, double>> expected;
    for (std::size_t m = 0; m < modules; ++m) {
        std::vector<double> times(static_cast<std::size_t>(counts[m]));
        for (double& t : times) {
            t = uniform(engine);
        }
        std::ranges::sort(times);
        for (const double t : times) {
            ASSERT_EQ(multiplicity(engine), 0u);
            const std::size_t k = pair(engine);
            std::size_t a = 0;
            // Finds the first a whose last pair, (a, pmts-1), has an index at or beyond k.
            while (deravirazev::coincidences::pair_index(a, pmts - 1, pmts) < k) {
                ++a;
            }
            // Treats pairs of row a as numbered consecutively from pair_index(a, a+1). For
            // example, if k is 2 past that index, then b = a + 3.
            const std::size_t b = k - deravirazev::coincidences::pair_index(a, a + 1, pmts) + a + 1;
            expected.emplace_back(static_cast<std::int32_t>(m * pmts + a), t);
            expected.emplace_back(static_cast<std::int32_t>(m * pmts + b), t);
        }
    }
    // Sorted by (channel, time) to match the source's output order.
    std::ranges::sort(expected);
    ASSERT_EQ(hits.channels.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hits.channels[i], expected[i].first) << i;
        EXPECT_EQ(hits.times[i], expected[i].second) << i;
    }
}

TEST(CorrelatedDecays, RefusesBadInputs) {
    const std::vector<double> weights(3, 1.0);
    const auto make = [](std::size_t pmts, std::vector<double> rates, std::vector<double> w, double sigma) {
        CorrelatedDecays(1, pmts, 1.0, 1, rates, w, sigma);
    };
    // Three rates mean multiplicities up to 4, more than 3 PMTs can give. The other cases are a
    // negative rate, too few weights, all-zero weights, a NaN weight, a negative sigma, a single
    // PMT with no pairs, and pair_cosines given an entry of 1.1.
    EXPECT_THROW(make(3, {1.0, 1.0, 1.0}, weights, 0.0), std::invalid_argument);  // multiplicity 4 of 3 PMTs
    EXPECT_THROW(make(3, {-1.0}, weights, 0.0), std::invalid_argument);
    EXPECT_THROW(make(3, {1.0}, {1.0, 1.0}, 0.0), std::invalid_argument);       // a weight short
    EXPECT_THROW(make(3, {1.0}, {0.0, 0.0, 0.0}, 0.0), std::invalid_argument);  // all zero
    EXPECT_THROW(make(3, {1.0}, {1.0, NAN, 1.0}, 0.0), std::invalid_argument);
    EXPECT_THROW(make(3, {1.0}, weights, -1.0), std::invalid_argument);
    EXPECT_THROW(make(1, {}, {}, 0.0), std::invalid_argument);
    EXPECT_THROW(deravirazev::sources::pair_cosines(std::vector<double>{0.0, 0.0, 1.1}), std::invalid_argument);
}

TEST(CorrelatedDecays, TemplateThroughItsPoints) {
    const std::vector<std::pair<double, double>> points = {{1.0, 12.7}, {0.5, 1.8}, {0.0, 0.49}, {-1.0, 0.008}};
    for (const auto& [c, rate] : points) {
        // The tolerance is relative to the rate, so the small value at -1 is checked as tightly as
        // the large one at 1.
        EXPECT_NEAR(deravirazev::sources::pair_rate_template(c), rate, 1e-12 * rate) << c;
    }
}

}  // namespace
