// The PE sources: outputs against the draws of their documented stream, redone here with the
// same engine and distributions, the order of what they write, and refused inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "deravirazev/Sources.h"

namespace {

using deravirazev::sources::Afterpulse;
using deravirazev::sources::AfterpulseSource;
using deravirazev::sources::channel_spread;
using deravirazev::sources::check_afterpulse;
using deravirazev::sources::PoissonSource;
using deravirazev::sources::reference_afterpulses;

// One PE per index k across the three parallel vectors; an empty weights vector stands for all
// weights 1 (see the unweighted check below).
struct PEs {
    std::vector<std::int32_t> channels;
    std::vector<double> times;
    std::vector<double> weights;
};

// size() is known before write, so caller-owned buffers are sized first and write fills them.
PEs poisson(const std::vector<double>& rates, double duration, std::uint32_t seed, double start = 0.0) {
    PoissonSource source(rates, duration, seed, start);
    PEs out;
    out.channels.resize(source.size());
    out.times.resize(source.size());
    source.write(out.channels.data(), out.times.data());
    return out;
}

// The documented stream: a Poisson count per channel of non-zero rate, then the uniform times
// channel by channel; sorted here with std::sort.
PEs poisson_by_hand(const std::vector<double>& rates, double duration, std::uint32_t seed, double start) {
    // A single engine is used for all draws: first every channel's count, in channel order, then
    // every time.
    std::mt19937 engine(seed);
    std::poisson_distribution<long long> count;
    std::vector<long long> counts;
    for (double rate : rates) {
        // A zero-rate channel draws nothing, so it does not advance the engine; skipping it is
        // what keeps the later draws aligned with the source. Each count has mean rate × duration.
        counts.push_back(rate > 0.0 ? count(engine, decltype(count)::param_type(rate * duration)) : 0);
    }
    // Times are uniform on the half-open interval [start, start + duration).
    std::uniform_real_distribution<double> uniform(start, start + duration);
    PEs out;
    for (std::size_t c = 0; c < rates.size(); ++c) {
        std::vector<double> times;
        for (long long k = 0; k < counts[c]; ++k) {
            times.push_back(uniform(engine));
        }
        // Sorting each channel and appending the channels in ascending order gives the order by
        // channel, then time.
        std::ranges::sort(times);
        out.times.insert(out.times.end(), times.begin(), times.end());
        out.channels.insert(out.channels.end(), times.size(), static_cast<std::int32_t>(c));
    }
    return out;
}

struct PoissonCase {
    const char* name;
    std::vector<double> rates;
    double duration;
    double start;
};

TEST(PoissonSource, GivesTheDrawsOfItsStreamSortedByChannelThenTime) {
    // Means of rate × duration: 1e3 × 1e-4 = 0.1 PEs and 1e9 × 1e-4 = 1e5 PEs, which spans both
    // the few-PE and many-PE cases.
    const std::vector<PoissonCase> cases{
        {"no channels", {}, 1e-3, 0.0},
        {"silent channels between busy ones", {0.0, 2e6, 0.0, 0.0, 5e5, 0.0}, 1e-3, 0.0},
        // Few PEs per channel (sorted directly) and many (bucketed), and a mean of 12 or more,
        // where the Poisson draw changes method.
        {"few and many PEs", {1e3, 2e4, 1.5e4, 3e6, 1e9}, 1e-4, 0.0},
        {"late start", {1e6, 1e7}, 2e-4, 12.5},
        {"negative start", {1e7, 1e5}, 3e-4, -1e-3},
    };
    for (const PoissonCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PEs got = poisson(c.rates, c.duration, 17, c.start);
        const PEs expected = poisson_by_hand(c.rates, c.duration, 17, c.start);
        EXPECT_EQ(got.channels, expected.channels);
        EXPECT_EQ(got.times, expected.times);
        // Every time must also fall inside the half-open draw interval.
        for (double t : got.times) {
            ASSERT_GE(t, c.start);
            ASSERT_LT(t, c.start + c.duration);
        }
    }
}

// counts() holds one entry per rate, including zeros, and is available before write. Each entry
// must equal how many PEs write gives that channel.
TEST(PoissonSource, CountsAreKnownBeforeTheTimesAreWritten) {
    const std::vector<double> rates{3e6, 0.0, 1e5};
    PoissonSource source(rates, 1e-3, 5);
    const std::vector<std::uint32_t> counts = source.counts();
    std::vector<std::int32_t> channels(source.size());
    std::vector<double> times(source.size());
    source.write(channels.data(), times.data());
    ASSERT_EQ(counts.size(), rates.size());
    EXPECT_EQ(counts[1], 0U);
    for (std::size_t c = 0; c < rates.size(); ++c) {
        EXPECT_EQ(std::ranges::count(channels, static_cast<std::int32_t>(c)), counts[c]) << "channel " << c;
    }
}

struct BadPoisson {
    const char* name;
    std::vector<double> rates;
    double duration;
    double start;
    std::string message;
};

TEST(PoissonSource, RefusesRatesAndIntervalsItCannotDraw) {
    const double inf = INFINITY;
    // Only a substring of each message is checked. A mean of 1e10 × 1.0 exceeds what a
    // std::uint32_t count can hold (about 4.29e9), so channel 1 is refused.
    const std::vector<BadPoisson> cases{
        {"negative rate", {1.0, -2.0}, 1.0, 0.0, "rates[1] is -2"},
        {"NaN rate", {NAN}, 1.0, 0.0, "rates[0] is nan"},
        {"infinite rate", {1.0, 1.0, inf}, 1.0, 0.0, "rates[2] is inf"},
        {"zero duration", {1.0}, 0.0, 0.0, "duration must be finite and > 0"},
        {"negative duration", {1.0}, -1.0, 0.0, "duration must be finite and > 0"},
        {"NaN duration", {1.0}, NAN, 0.0, "duration must be finite and > 0"},
        {"infinite start", {1.0}, 1.0, inf, "start"},
        {"more PEs than a channel holds", {1e3, 1e10}, 1.0, 0.0, "rates[1]"},
    };
    for (const BadPoisson& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PoissonSource source(c.rates, c.duration, 1, c.start);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// --- afterpulses ----------------------------------------------------------------------------------

PEs with_afterpulses(const PEs& in, const std::vector<Afterpulse>& components, std::uint32_t seed,
                     bool recursive = false) {
    // in.weights may be empty; the source is then expected to give weight 1 to every PE.
    AfterpulseSource source(in.channels, in.times, in.weights, components, seed, recursive);
    PEs out;
    out.channels.resize(source.size());
    out.times.resize(source.size());
    out.weights.resize(source.size());
    source.write(out.channels.data(), out.times.data(), out.weights.data());
    return out;
}

// Two delay points with equal density make a flat delay density on [from, to]. The fields are
// given in the order probability, delay times, densities, weight.
Afterpulse uniform_delays(double probability, double from, double to, double weight = 1.0) {
    return {probability, {from, to}, {1.0, 1.0}, weight};
}

TEST(AfterpulseSource, WithoutPulsesSortsTheInputStablyAndKeepsItsWeights) {
    // Channel 2 at time 1 twice: the first given stays first (its weight tells them apart).
    const PEs in{{2, 0, 2, 2, 0}, {1.0, 5.0, 0.5, 1.0, -3.0}, {0.1, 0.2, 0.3, 0.4, 0.5}};
    const PEs out = with_afterpulses(in, {uniform_delays(0.0, 1.0, 2.0)}, 3);
    EXPECT_EQ(out.channels, (std::vector<std::int32_t>{0, 0, 2, 2, 2}));
    EXPECT_EQ(out.times, (std::vector<double>{-3.0, 5.0, 0.5, 1.0, 1.0}));
    EXPECT_EQ(out.weights, (std::vector<double>{0.5, 0.2, 0.3, 0.1, 0.4}));

    // With no weights and no components, every output weight is 1.
    const PEs unweighted = with_afterpulses({in.channels, in.times, {}}, {}, 3);
    EXPECT_EQ(unweighted.weights, std::vector<double>(5, 1.0));
}

// Parents far apart in time, each with its own weight, and delays that cannot reach the next
// parent: every pulse tells which PE and component it came from.
struct Traced {
    // One added pulse: the index of the parent PE, the delay from it, and its weight divided by
    // the parent's weight.
    std::size_t parent;
    double delay;
    double weight;
};

std::vector<Traced> trace(const PEs& in, const PEs& out, double spacing) {
    std::vector<Traced> pulses;
    std::size_t parents_seen = 0;
    for (std::size_t k = 0; k < out.times.size(); ++k) {
        // The parent is the nearest multiple of spacing; for example, 2053 with spacing 1000 gives
        // floor(2.053 + 0.5) = 2. This works only while delays stay below half the spacing.
        const auto parent = static_cast<std::size_t>(std::floor(out.times[k] / spacing + 0.5));
        const double delay = out.times[k] - in.times[parent];
        // An original PE has zero delay and its own weight. Every component used with trace has
        // delays that exclude 0, so no pulse is mistaken for a parent.
        if (delay == 0.0 && out.weights[k] == in.weights[parent]) {
            ++parents_seen;
            continue;
        }
        pulses.push_back({parent, delay, out.weights[k] / in.weights[parent]});
    }
    // Each input PE must appear in the output exactly once.
    EXPECT_EQ(parents_seen, in.times.size());
    return pulses;
}

TEST(AfterpulseSource, PulsesFollowTheirPEWithTheComponentsDelayAndWeight) {
    const double spacing = 1000.0;
    PEs in;
    // There are 400 parents 1000 apart on one channel, with weights cycling through 1, 1.25, 1.5
    // and 1.75, so the ratio check works against weights other than 1.
    for (int i = 0; i < 400; ++i) {
        in.channels.push_back(7);
        in.times.push_back(spacing * i);
        in.weights.push_back(1.0 + 0.25 * (i % 4));
    }
    // A component with negative delays and weight 0.05, and one with positive delays and weight 1,
    // so the sign of the delay identifies the component.
    const std::vector<Afterpulse> components{uniform_delays(0.4, -20.0, -10.0, 0.05),
                                             uniform_delays(0.6, 50.0, 60.0, 1.0)};
    const PEs out = with_afterpulses(in, components, 11);
    ASSERT_TRUE(std::ranges::is_sorted(out.times));
    const std::vector<Traced> pulses = trace(in, out, spacing);
    ASSERT_FALSE(pulses.empty());
    for (const Traced& p : pulses) {
        if (p.delay < 0.0) {
            EXPECT_GE(p.delay, -20.0);
            EXPECT_LE(p.delay, -10.0);
            EXPECT_DOUBLE_EQ(p.weight, 0.05);
        } else {
            EXPECT_GE(p.delay, 50.0);
            EXPECT_LE(p.delay, 60.0);
            EXPECT_DOUBLE_EQ(p.weight, 1.0);
        }
    }

    // Recursive: pulses of pulses, two delays and two weights away from their PE.
    const PEs twice = with_afterpulses(in, {uniform_delays(0.5, 50.0, 60.0, 0.5)}, 11, true);
    bool second_generation = false;
    for (const Traced& p : trace(in, twice, spacing)) {
        const bool first = p.delay <= 60.0;
        second_generation = second_generation || !first;
        // The generation is round(delay / 55): first pulses at 50–60 give round(0.91–1.09) = 1 and
        // weight 0.5; second ones at 100–120 give 2 and weight 0.25.
        EXPECT_DOUBLE_EQ(p.weight, std::pow(0.5, std::round(p.delay / 55.0))) << p.delay;
    }
    EXPECT_TRUE(second_generation);
    // Without recursion no pulse has a parent that is itself a pulse, so no delay exceeds 60.
    for (const Traced& p : trace(in, with_afterpulses(in, {uniform_delays(0.5, 50.0, 60.0, 0.5)}, 11), spacing)) {
        EXPECT_LE(p.delay, 60.0);
    }
}

// The documented stream: per PE, per component, a Poisson count then the delays.
TEST(AfterpulseSource, GivesTheDrawsOfItsStream) {
    // Enough PEs that every component draws; two channels, times out of order.
    PEs in;
    // Since 7 and 300 share no factor, (i × 7) % 300 visits each of 0 to 299 µs once, out of
    // order, on alternating channels.
    for (int i = 0; i < 300; ++i) {
        in.channels.push_back(i % 2);
        in.times.push_back(1e-6 * ((i * 7) % 300));
    }
    const std::vector<Afterpulse> components = reference_afterpulses();
    const PEs out = with_afterpulses(in, components, 23);

    // This rebuilds the expected output from the same seed. For each PE in the given order and
    // each component, a Poisson count with mean probability is drawn, then that many delays.
    std::mt19937 engine(23);
    std::vector<std::tuple<std::int32_t, double, double>> expected;
    for (std::size_t i = 0; i < in.times.size(); ++i) {
        // The parents come first with weight 1, since no weights are passed.
        expected.emplace_back(in.channels[i], in.times[i], 1.0);
    }
    std::vector<std::poisson_distribution<int>> counts;
    std::vector<std::piecewise_linear_distribution<double>> delays;
    for (const Afterpulse& c : components) {
        counts.emplace_back(c.probability);
        delays.emplace_back(c.delay_times.begin(), c.delay_times.end(), c.delay_density.begin());
    }
    for (std::size_t i = 0; i < in.times.size(); ++i) {
        for (std::size_t c = 0; c < components.size(); ++c) {
            for (int k = counts[c](engine); k > 0; --k) {
                expected.emplace_back(in.channels[i], in.times[i] + delays[c](engine), components[c].weight);
            }
        }
    }
    // A stable sort by channel, then time, keeps ties in insertion order, so a parent stays ahead
    // of a pulse at the same time.
    std::ranges::stable_sort(expected, [](const auto& a, const auto& b) {
        return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
    });
    ASSERT_EQ(out.times.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(out.channels[k], std::get<0>(expected[k]));
        EXPECT_EQ(out.times[k], std::get<1>(expected[k]));
        EXPECT_EQ(out.weights[k], std::get<2>(expected[k]));
    }
}

TEST(AfterpulseSource, SameSeedSameOutputOtherSeedOtherPulses) {
    PEs in;
    for (int i = 0; i < 2000; ++i) {
        in.channels.push_back(i % 5);
        in.times.push_back(1e-7 * i);
    }
    // Equal seeds must give identical output, and a different seed must change the times among
    // 2000 PEs.
    const PEs a = with_afterpulses(in, reference_afterpulses(), 4);
    const PEs b = with_afterpulses(in, reference_afterpulses(), 4);
    const PEs c = with_afterpulses(in, reference_afterpulses(), 5);
    EXPECT_EQ(a.times, b.times);
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_NE(a.times, c.times);
}

struct BadComponent {
    const char* name;
    Afterpulse component;
    std::string message;
};

TEST(AfterpulseSource, RefusesUnusableComponents) {
    // Only a substring is checked; for a bad time or density the message names the index, e.g.
    // delay_times[2] for the repeated 2.0.
    const std::vector<BadComponent> cases{
        {"negative probability", {-0.1, {0.0, 1.0}, {1.0, 1.0}, 1.0}, "probability"},
        {"NaN probability", {NAN, {0.0, 1.0}, {1.0, 1.0}, 1.0}, "probability"},
        {"negative weight", {0.1, {0.0, 1.0}, {1.0, 1.0}, -1.0}, "weight"},
        {"one point", {0.1, {0.0}, {1.0}, 1.0}, "at least 2 points"},
        {"lengths differ", {0.1, {0.0, 1.0, 2.0}, {1.0, 1.0}, 1.0}, "differ in length"},
        {"times not increasing", {0.1, {0.0, 2.0, 2.0}, {1.0, 1.0, 1.0}, 1.0}, "delay_times[2]"},
        {"times decreasing", {0.1, {0.0, -1.0}, {1.0, 1.0}, 1.0}, "delay_times[1]"},
        {"infinite time", {0.1, {0.0, INFINITY}, {1.0, 1.0}, 1.0}, "delay_times[1]"},
        {"negative density", {0.1, {0.0, 1.0, 2.0}, {1.0, -1.0, 1.0}, 1.0}, "delay_density[1]"},
        {"NaN density", {0.1, {0.0, 1.0}, {NAN, 1.0}, 1.0}, "delay_density[0]"},
        {"no area", {0.1, {0.0, 1.0, 2.0}, {0.0, 0.0, 0.0}, 1.0}, "no area"},
    };
    const PEs in{{0}, {0.0}, {}};
    for (const BadComponent& c : cases) {
        SCOPED_TRACE(c.name);
        // check_afterpulse refuses each component alone. Inside the source the valid first
        // component comes first, so the message must name components[1].
        EXPECT_THROW(check_afterpulse(c.component, "x"), std::invalid_argument);
        try {
            with_afterpulses(in, {uniform_delays(0.1, 0.0, 1.0), c.component}, 1);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("components[1]"), std::string::npos) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

TEST(AfterpulseSource, RefusesPEsItCannotPlace) {
    const std::vector<Afterpulse> none;
    // Runs one source and expects std::invalid_argument whose message contains the given text.
    const auto refused = [&](const PEs& in, bool recursive, const std::vector<Afterpulse>& components,
                             const std::string& message) {
        try {
            with_afterpulses(in, components, 1, recursive);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    };
    // Channels must match times in length, and non-empty weights must match too. Times must be
    // finite, and weights finite and non-negative.
    refused({{0, 1}, {0.0}, {}}, false, none, "channels and times differ in length");
    refused({{0, 1}, {0.0, 1.0}, {1.0}}, false, none, "weights and times differ in length");
    refused({{0, 1}, {0.0, NAN}, {}}, false, none, "times[1]");
    refused({{0, 1}, {0.0, 1.0}, {1.0, -1.0}}, false, none, "weights[1]");
    refused({{0, 1}, {0.0, 1.0}, {INFINITY, 1.0}}, false, none, "weights[0]");
    // In recursive mode the probabilities must sum to strictly below 1; 0.6 + 0.4 = 1 is already
    // refused.
    refused({{0}, {0.0}, {}}, true, {uniform_delays(0.6, 1.0, 2.0), uniform_delays(0.4, 1.0, 2.0)},
            "summed probability below 1");
}

TEST(ReferenceAfterpulses, ArePrepulsesLatePulsesAndAfterpulses) {
    const std::vector<Afterpulse> reference = reference_afterpulses();
    ASSERT_EQ(reference.size(), 3U);
    const double ns = 1e-9;
    struct Expected {
        double probability, weight, first, last;
    };
    // Expected probability, weight and first and last delay of each of the three reference
    // components, in order.
    const Expected expected[] = {{0.003, 1.0 / 20.0, -32.8 * ns, -30.8 * ns},
                                 {0.035, 1.0, 25.0 * ns, 71.0 * ns},
                                 {0.0593, 1.0, 300.0 * ns, 11000.0 * ns}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Each reference component must itself pass the same checks as user components.
        check_afterpulse(reference[i], "reference");
        EXPECT_EQ(reference[i].probability, expected[i].probability);
        EXPECT_EQ(reference[i].weight, expected[i].weight);
        EXPECT_NEAR(reference[i].delay_times.front(), expected[i].first, 1e-15);
        EXPECT_NEAR(reference[i].delay_times.back(), expected[i].last, 1e-15);
    }
    // The prepulse table peaks at -31.8 ns.
    const auto peak = std::ranges::max_element(reference[0].delay_density) - reference[0].delay_density.begin();
    // The index of the highest density is mapped to its delay time.
    EXPECT_NEAR(reference[0].delay_times[static_cast<std::size_t>(peak)], -31.8 * ns, 1e-15);
}

// --- channel spread ---------------------------------------------------------------------------------

TEST(ChannelSpread, ZeroSigmasGiveExactlyOneAndZero) {
    // Starting at -1 shows that both arrays are overwritten.
    std::vector<double> gains(4, -1.0);
    std::vector<double> delays(4, -1.0);
    channel_spread(4, 9, 0.0, 0.0, gains.data(), delays.data());
    EXPECT_EQ(gains, std::vector<double>(4, 1.0));
    EXPECT_EQ(delays, std::vector<double>(4, 0.0));
}

TEST(ChannelSpread, GivesTheDrawsOfItsStream) {
    const double sigma = 0.3;
    const double delay_sigma = 2e-9;
    std::vector<double> gains(50);
    std::vector<double> delays(50);
    // Gains are drawn for all 50 channels first, then delays.
    channel_spread(50, 9, sigma, delay_sigma, gains.data(), delays.data());
    // Log-normal of mean 1 and relative spread sigma: s^2 = log(1 + sigma^2), m = -s^2 / 2.
    std::mt19937 engine(9);
    // For sigma = 0.3: s² = log(1.09) ≈ 0.0862 and m ≈ -0.0431, so the mean exp(m + s²/2) is 1.
    const double s2 = std::log(1.0 + sigma * sigma);
    std::lognormal_distribution<double> gain(-0.5 * s2, std::sqrt(s2));
    std::normal_distribution<double> delay(0.0, delay_sigma);
    // Gains are compared within a few ULPs; delays are compared exactly.
    for (double& g : gains) {
        EXPECT_DOUBLE_EQ(g, gain(engine));
    }
    for (double& d : delays) {
        EXPECT_EQ(d, delay(engine));
    }
    // Without a gain spread the delays come first in the stream.
    std::vector<double> only_delays(50);
    // A zero sigma draws nothing for that array, so the first delay equals the first normal draw
    // of a fresh engine and every gain is exactly 1.
    channel_spread(50, 9, 0.0, delay_sigma, gains.data(), only_delays.data());
    std::mt19937 fresh(9);
    std::normal_distribution<double> first(0.0, delay_sigma);
    EXPECT_EQ(only_delays[0], first(fresh));
    EXPECT_EQ(gains, std::vector<double>(50, 1.0));
}

TEST(ChannelSpread, RefusesNegativeOrNonFiniteSigmas) {
    std::vector<double> g(1);
    std::vector<double> d(1);
    // Each bad value is tried for each sigma alone, with the other sigma at 0.
    for (double bad : {-0.1, static_cast<double>(NAN), static_cast<double>(INFINITY)}) {
        EXPECT_THROW(channel_spread(1, 1, bad, 0.0, g.data(), d.data()), std::invalid_argument) << bad;
        EXPECT_THROW(channel_spread(1, 1, 0.0, bad, g.data(), d.data()), std::invalid_argument) << bad;
    }
}

}  // namespace
