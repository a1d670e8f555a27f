/*
 * Produces photoelectron hits for simulated PMT channels, each as a channel number with a time:
 * independent Poisson noise per channel, afterpulses that follow given PEs, decays that hit
 * several PMTs of one module at once, and a random gain and delay for each channel. Every
 * constructor or function first checks its inputs and throws std::invalid_argument through
 * refusals::fail, naming the bad value. Each source draws from an Engine built from the caller's
 * seed. Its output is a pair of parallel arrays sorted by channel, then by time, which is the
 * order that AfterpulseSource::write and merge_sorted expect when they merge streams.
 */
#include "deravirazev/Sources.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "Draws.h"
#include "Refusals.h"
#include "deravirazev/Random.h"

namespace deravirazev::sources {

namespace {

using refusals::fail;
using refusals::number;

// Builds labels such as "rates[3]" for the refusal messages.
std::string at(const char* what, std::size_t index) { return std::string(what) + "[" + std::to_string(index) + "]"; }

// Sorts in place: an insertion sort while it moves values little (linear when every value is near
// its place, as after a bucket pass), std::sort once it has moved them more than a few places
// each on average (offsets wide against the gaps between decays).
void sort_nearly_sorted(double* first, std::size_t n) {
    std::size_t moves = 0;
    // The total number of single-slot shifts allowed before the array counts as far from sorted.
    // For example, n = 100 allows 864 shifts.
    const std::size_t budget = 8 * n + 64;
    for (std::size_t i = 1; i < n; ++i) {
        const double value = first[i];
        std::size_t j = i;
        for (; j > 0 && value < first[j - 1]; --j) {
            first[j] = first[j - 1];
        }
        first[j] = value;
        // i - j is how many slots this value moved to the left.
        moves += i - j;
        if (moves > budget) {
            // Sorts the whole range again, including the prefix the insertion sort already placed,
            // so the result is right wherever the insertion pass stopped.
            std::sort(first, first + n);
            return;
        }
    }
}

// A uniform draw over [start, end) that lies inside: rounding of start + (end - start) * u can
// give `end` itself, which is drawn again.
auto inside(Engine& engine, double start, double end) {
    // Captures the engine by reference, so each call advances the caller's engine, and the lambda
    // must not outlive it.
    return [&engine, start, end] {
        double t = detail::uniform(engine, start, end);
        while (t >= end) {
            t = detail::uniform(engine, start, end);
        }
        return t;
    };
}

// Channels below this many PEs are sorted directly.
constexpr std::size_t bucket_threshold = 48;

// Reused across calls on a thread: a busy channel needs a few tens of MB.
struct SortScratch {
    std::vector<double> drawn;
    std::vector<std::uint32_t> offsets;
};

// Each thread keeps its own buffers. They are never shrunk, so their memory stays at the size of
// the largest channel that thread has drawn.
thread_local SortScratch scratch;

// Buckets per value: with twice as many buckets as values most hold none or one, and the
// insertion sort rarely moves a value (its mispredicted branches cost more than the offsets).
constexpr std::size_t buckets_per_value = 2;

// The n values drawn uniformly from [lo, hi) by `draw`, sorted into `out`: counted into equal
// buckets as they are drawn, placed bucket by bucket, then an insertion sort that only moves
// values within their bucket.
template <typename Draw>
void draw_sorted(std::size_t n, double lo, double hi, Draw&& draw, double* out) {
    // Uses two buckets per value, so n = 48 gives 96 buckets.
    const std::size_t buckets = n * buckets_per_value;
    scratch.drawn.resize(n);
    // Holds one more slot than there are buckets. The count of bucket b is stored at b + 1, so the
    // prefix sum below turns the counts into start positions.
    scratch.offsets.assign(buckets + 1, 0);
    // Maps [lo, hi) onto [0, buckets). With lo = 0, hi = 1 and 96 buckets, t = 0.5 falls in bucket
    // 48.
    const double scale = static_cast<double>(buckets) / (hi - lo);
    const std::size_t last = buckets - 1;
    double* drawn = scratch.drawn.data();
    std::uint32_t* offsets = scratch.offsets.data();
    // The min keeps a t that rounds to index `buckets`, just below hi, inside the last bucket.
    const auto bucket_of = [=](double t) { return std::min(static_cast<std::size_t>((t - lo) * scale), last); };
    for (std::size_t i = 0; i < n; ++i) {
        const double t = draw();
        drawn[i] = t;
        ++offsets[bucket_of(t) + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) {
        // After this loop, offsets[b] is the first output slot of bucket b.
        offsets[b + 1] += offsets[b];
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Each placement advances its bucket's offset. Within a bucket, values keep their draw
        // order and are not yet sorted.
        out[offsets[bucket_of(drawn[i])]++] = drawn[i];
    }
    // Buckets already come out in order, so this pass only reorders values inside each bucket.
    sort_nearly_sorted(out, n);
}

// The draws of std::discrete_distribution<std::size_t>(weights) on the same engine, value for
// value: like the standard one (libstdc++), one canonical number p per draw and the first
// cumulative probability >= p, the probabilities normalised and summed as it does (none drawn
// for fewer than two weights). A guide table of where each 1/K of [0, 1) starts replaces its
// binary search, which mispredicts at every step over a few hundred pairs.
class DiscreteTable {
public:
    explicit DiscreteTable(std::span<const double> weights) {
        // With fewer than two weights, cumulative_ stays empty and operator() returns 0 without
        // touching the engine.
        if (weights.size() < 2) {
            return;
        }
        const double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
        cumulative_.resize(weights.size());
        double running = 0.0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            // Each weight is divided by the sum before it is added, the same order of rounding as
            // the standard distribution.
            running += weights[i] / sum;
            cumulative_[i] = running;
        }
        // Forcing the last entry to exactly 1 keeps the scan in operator() in bounds, because a
        // canonical p is below 1.
        cumulative_.back() = 1.0;
        // Gives the smallest power of two that is at least twice the number of weights. Three
        // weights give 8 slots.
        while (slots_ < 2 * weights.size()) {
            slots_ *= 2;
        }
        guide_.resize(slots_);
        std::size_t i = 0;
        for (std::size_t k = 0; k < slots_; ++k) {
            // Exact: slots_ is a power of two.
            const double from = static_cast<double>(k) / static_cast<double>(slots_);
            // guide_[k] becomes the first index whose cumulative probability is at least k /
            // slots_.
            while (cumulative_[i] < from) {
                ++i;
            }
            guide_[k] = i;
        }
    }

    std::size_t operator()(Engine& engine) const {
        if (cumulative_.empty()) {
            return 0;
        }
        const double p = canonical(engine);
        // p * slots_ is below slots_. The guide entry's cumulative value is at least the slot's
        // start but may be below p, so the scan only steps forward. With weights {1, 1, 2}, the
        // cumulative values are {0.25, 0.5, 1}; p = 0.6 reads slot 4, whose guide is index 1, and
        // the scan moves on to index 2.
        std::size_t i = guide_[static_cast<std::size_t>(p * static_cast<double>(slots_))];
        while (cumulative_[i] < p) {
            ++i;
        }
        return i;
    }

private:
    std::vector<double> cumulative_;
    std::vector<std::size_t> guide_;
    // Starts at 1 and is doubled by the constructor.
    std::size_t slots_ = 1;
};

}  // namespace

// --- Poisson ----------------------------------------------------------------------------------

PoissonSource::PoissonSource(std::span<const double> rates, double duration, std::uint32_t seed, double start)
    : start_(start), duration_(duration), engine_(seed) {
    if (!std::isfinite(duration) || duration <= 0.0) {
        fail("duration must be finite and > 0 (got " + number(duration) + ").");
    }
    // Also refuses a start whose sum with the duration overflows to infinity.
    if (!std::isfinite(start) || !std::isfinite(start + duration)) {
        fail("start and start + duration must be finite (got start " + number(start) + ").");
    }
    for (std::size_t i = 0; i < rates.size(); ++i) {
        const double rate = rates[i];
        if (!std::isfinite(rate) || rate < 0.0) {
            fail(at("rates", i) + " is " + number(rate) + " Hz; rates must be finite and >= 0.");
        }
        // Refuses a channel whose mean count over the duration exceeds max_channel_mean.
        if (rate * duration > max_channel_mean) {
            fail(at("rates", i) + " is " + number(rate) + " Hz: over " + number(duration) + " s that is " +
                 number(rate * duration) + " PEs on average, more than the " + number(max_channel_mean) +
                 " one channel can hold.");
        }
    }
    // One Poisson draw per channel of non-zero rate (a mean of 0 is not a valid parameter);
    // the times follow from the same engine in write().
    std::poisson_distribution<long long> poisson;
    counts_.resize(rates.size());
    for (std::size_t i = 0; i < rates.size(); ++i) {
        const double mean = rates[i] * duration;
        // Passes the mean per call. A zero-rate channel gets 0 without a draw, so it uses no
        // engine values.
        const long long n = mean > 0.0 ? poisson(engine_, std::poisson_distribution<long long>::param_type(mean)) : 0;
        // counts_ stores 32-bit counts, so a larger draw is refused.
        if (n > static_cast<long long>(UINT32_MAX)) {
            fail(at("rates", i) + " drew " + std::to_string(n) + " PEs, more than one channel can hold.");
        }
        counts_[i] = static_cast<std::uint32_t>(n);
        // total_ is the number of entries that write() fills in each output array.
        total_ += static_cast<std::size_t>(n);
    }
}

// Both arrays must hold total_ entries. The times come from engine_, which carries on from the
// count draws in the constructor.
void PoissonSource::write(std::int32_t* channels, double* times) {
    // A second call would draw different times from the advanced engine, so it throws
    // std::logic_error instead.
    if (written_) {
        throw std::logic_error("PoissonSource::write called twice");
    }
    written_ = true;
    const double end = start_ + duration_;
    const auto draw = inside(engine_, start_, end);
    std::size_t offset = 0;
    for (std::size_t channel = 0; channel < counts_.size(); ++channel) {
        const std::size_t n = counts_[channel];
        if (n == 0) {
            continue;
        }
        double* out = times + offset;
        // Small channels are sorted directly. Larger ones go through the bucket pass.
        if (n < bucket_threshold) {
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = draw();
            }
            sort_nearly_sorted(out, n);
        } else {
            draw_sorted(n, start_, end, draw, out);
        }
        // Channels are written in increasing order with their times sorted, so the output is
        // ordered by channel, then time.
        std::fill_n(channels + offset, n, static_cast<std::int32_t>(channel));
        offset += n;
    }
}

// --- afterpulses ---------------------------------------------------------------------------------

void check_afterpulse(const Afterpulse& c, const char* where) {
    // `where` labels the messages, for example "components[1]".
    const std::string name(where);
    if (!std::isfinite(c.probability) || c.probability < 0.0) {
        fail(name + ": probability must be finite and >= 0 (got " + number(c.probability) + ").");
    }
    if (!std::isfinite(c.weight) || c.weight < 0.0) {
        fail(name + ": weight must be finite and >= 0 (got " + number(c.weight) + ").");
    }
    const std::size_t n = c.delay_times.size();
    if (c.delay_density.size() != n) {
        fail(name + ": delay_times and delay_density differ in length (" + std::to_string(n) + " and " +
             std::to_string(c.delay_density.size()) + ").");
    }
    // Two points make the fewest that form a segment.
    if (n < 2) {
        fail(name + ": the delay table needs at least 2 points (got " + std::to_string(n) + ").");
    }
    double area = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = c.delay_times[i];
        const double d = c.delay_density[i];
        if (!std::isfinite(t)) {
            fail(name + ": " + at("delay_times", i) + " is " + number(t) + "; delay times must be finite.");
        }
        // !(t > previous) also refuses equal times and NaN.
        if (i > 0 && !(t > c.delay_times[i - 1])) {
            fail(name + ": " + at("delay_times", i) + " is " + number(t) + ", not above the one before (" +
                 number(c.delay_times[i - 1]) + "); delay times must increase.");
        }
        if (!std::isfinite(d) || d < 0.0) {
            fail(name + ": " + at("delay_density", i) + " is " + number(d) + "; densities must be finite and >= 0.");
        }
        if (i > 0) {
            // Trapezoid rule. A flat density of 1 from 25 ns to 71 ns gives an area of 46e-9.
            area += 0.5 * (d + c.delay_density[i - 1]) * (t - c.delay_times[i - 1]);
        }
    }
    // Refuses an area that is zero or not finite.
    if (!(area > 0.0) || !std::isfinite(area)) {
        fail(name + ": the delay density has no area (all zero); it must be positive somewhere.");
    }
}

std::vector<Afterpulse> reference_afterpulses() {
    constexpr double ns = 1e-9;
    constexpr double us = 1e-6;
    return {
        // A narrow triangle around 31.8 ns before the PE, a twentieth of its charge.
        {0.003, {-32.8 * ns, -31.8 * ns, -30.8 * ns}, {0.0, 1.0, 0.0}, 1.0 / 20.0},
        {0.035, {25.0 * ns, 71.0 * ns}, {1.0, 1.0}, 1.0},
        {0.0593, {0.3 * us, 11.0 * us}, {1.0, 1.0}, 1.0},
    };
}

// channels_, times_ and weights_ are spans that do not own their data, so the caller's arrays must
// outlive the source, because write() reads them again.
AfterpulseSource::AfterpulseSource(std::span<const std::int32_t> channels, std::span<const double> times,
                                   std::span<const double> weights, std::span<const Afterpulse> components,
                                   std::uint32_t seed, bool recursive)
    : channels_(channels), times_(times), weights_(weights) {
    if (times.size() != channels.size()) {
        fail("channels and times differ in length (" + std::to_string(channels.size()) + " and " +
             std::to_string(times.size()) + ").");
    }
    // Empty weights mean every input PE has weight 1.
    if (!weights.empty() && weights.size() != times.size()) {
        fail("weights and times differ in length (" + std::to_string(weights.size()) + " and " +
             std::to_string(times.size()) + ").");
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (!std::isfinite(times[i])) {
            fail(at("times", i) + " is " + number(times[i]) + "; times must be finite.");
        }
    }
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!std::isfinite(weights[i]) || weights[i] < 0.0) {
            fail(at("weights", i) + " is " + number(weights[i]) + "; weights must be finite and >= 0.");
        }
    }
    double total_probability = 0.0;
    for (std::size_t i = 0; i < components.size(); ++i) {
        check_afterpulse(components[i], at("components", i).c_str());
        total_probability += components[i].probability;
    }
    // Each pulse makes on average the summed probability of new pulses. At 1 or more, the
    // recursion has no finite expected size.
    if (recursive && total_probability >= 1.0) {
        fail("recursive afterpulses need a summed probability below 1 (got " + number(total_probability) +
             "): each pulse would make another on average, without end.");
    }

    // Holds one component's count distribution, delay distribution and charge weight.
    struct Drawn {
        std::poisson_distribution<int> count;
        PiecewiseLinearDistribution delay;
        double weight;
    };
    std::vector<Drawn> drawn;
    for (const Afterpulse& c : components) {
        // A mean of 0 is not a valid Poisson parameter: such a component draws nothing.
        if (c.probability > 0.0) {
            drawn.push_back(
                {std::poisson_distribution<int>(c.probability),
                 PiecewiseLinearDistribution(c.delay_times.begin(), c.delay_times.end(), c.delay_density.begin()),
                 c.weight});
        }
    }
    Engine engine(seed);
    const auto pulses_of = [&](std::int32_t channel, double time, double weight) {
        for (Drawn& d : drawn) {
            // A parent gets a Poisson number of afterpulses per component, with the probability as
            // the mean, so it can get more than one.
            for (int k = d.count(engine); k > 0; --k) {
                // Weights multiply. A parent of weight 0.5 with a component weight of 1/20 gives
                // 0.025.
                pulses_.push_back({channel, time + d.delay(engine), weight * d.weight});
            }
        }
    };
    for (std::size_t i = 0; i < times.size(); ++i) {
        pulses_of(channels[i], times[i], weights.empty() ? 1.0 : weights[i]);
    }
    if (recursive) {
        // Walks pulses_ by index while pulses_of appends to it, so every new pulse also gets its
        // own afterpulses. The loop ends when a whole generation adds none.
        for (std::size_t j = 0; j < pulses_.size(); ++j) {
            const Pulse parent = pulses_[j];  // a copy: pulses_ grows
            pulses_of(parent.channel, parent.time, parent.weight);
        }
    }
    // Sorts by channel, then time. The stable sort keeps generation order among pulses with equal
    // keys.
    std::ranges::stable_sort(pulses_, [](const Pulse& a, const Pulse& b) {
        return a.channel != b.channel ? a.channel < b.channel : a.time < b.time;
    });
}

// The output arrays must hold the input size plus pulses_.size() entries. They receive the input
// PEs merged with the afterpulses, sorted by channel, then time.
void AfterpulseSource::write(std::int32_t* channels, double* times, double* weights) const {
    const std::size_t n = channels_.size();
    const auto before = [this](std::size_t a, std::size_t b) {
        return channels_[a] != channels_[b] ? channels_[a] < channels_[b] : times_[a] < times_[b];
    };
    // The input is usually sorted already (a source's output); otherwise its order is sorted.
    std::vector<std::size_t> order;
    bool sorted = true;
    // Stops at the first pair out of order.
    for (std::size_t i = 1; i < n && sorted; ++i) {
        sorted = !before(i, i - 1);
    }
    if (!sorted) {
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            order[i] = i;
        }
        // order lists the input indices in (channel, time) order. Stability keeps equal keys in
        // input order.
        std::ranges::stable_sort(order, before);
    }
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t k = 0;
    const auto put = [&](std::int32_t channel, double time, double weight) {
        channels[k] = channel;
        times[k] = time;
        weights[k] = weight;
        ++k;
    };
    while (i < n || j < pulses_.size()) {
        // When the input is used up, `input` is never read, because i == n short-circuits the test
        // below.
        const std::size_t input = i < n ? (sorted ? i : order[i]) : 0;
        // A pulse goes first only when strictly before: input PEs lead at equal keys.
        const bool pulse_first = i == n || (j < pulses_.size() && (pulses_[j].channel != channels_[input]
                                                                       ? pulses_[j].channel < channels_[input]
                                                                       : pulses_[j].time < times_[input]));
        if (pulse_first) {
            put(pulses_[j].channel, pulses_[j].time, pulses_[j].weight);
            ++j;
        } else {
            // An input PE without weights gets weight 1, matching the parents' weight in the
            // constructor.
            put(channels_[input], times_[input], weights_.empty() ? 1.0 : weights_[input]);
            ++i;
        }
    }
}

// --- channel spread ------------------------------------------------------------------------------

void channel_spread(std::size_t num_channels, std::uint32_t seed, double gain_sigma, double delay_sigma, double* gains,
                    double* delays) {
    if (!std::isfinite(gain_sigma) || gain_sigma < 0.0) {
        fail("gain_sigma must be finite and >= 0 (got " + number(gain_sigma) + ").");
    }
    if (!std::isfinite(delay_sigma) || delay_sigma < 0.0) {
        fail("delay_sigma must be finite and >= 0 (got " + number(delay_sigma) + ").");
    }
    Engine engine(seed);
    if (gain_sigma > 0.0) {
        // Mean exp(m + s^2 / 2) = 1 and relative variance exp(s^2) - 1 = gain_sigma^2.
        const double s2 = std::log1p(gain_sigma * gain_sigma);
        std::lognormal_distribution<double> gain(-0.5 * s2, std::sqrt(s2));
        for (std::size_t i = 0; i < num_channels; ++i) {
            gains[i] = gain(engine);
        }
    } else {
        // A zero sigma gives every gain exactly 1 and uses no draws, so the delays then start from
        // the engine's first values.
        std::fill_n(gains, num_channels, 1.0);
    }
    if (delay_sigma > 0.0) {
        NormalDistribution delay;
        // The delays are drawn from the same engine after all the gains.
        fill_normal(delay, engine, delays, num_channels, 0.0, delay_sigma);
    } else {
        std::fill_n(delays, num_channels, 0.0);
    }
}

// --- correlated decays ---------------------------------------------------------------------------

std::array<double, 4> pair_rate_coefficients() {
    // The cubic in c through ln(rate) at c = 1, 0.5, 0, -1, solved by hand.
    const double y1 = std::log(12.7);
    const double y_half = std::log(1.8);
    const double y0 = std::log(0.49);
    const double y_minus = std::log(0.008);
    // The cubic is p1 + p2 c + p3 c^2 + p4 c^3, so its value at c = 0 is p1 itself.
    const double p1 = y0;
    // The values at c = 1 and c = -1 average to p1 + p3.
    const double p3 = 0.5 * (y1 + y_minus) - p1;
    const double odd = 0.5 * (y1 - y_minus);      // p2 + p4
    const double half = y_half - p1 - 0.25 * p3;  // p2 / 2 + p4 / 8
    // odd / 2 - half = p4 (1/2 - 1/8) = 0.375 p4.
    const double p4 = (0.5 * odd - half) / 0.375;
    return {p1, odd - p4, p3, p4};
}

double pair_rate_template(double c) {
    // Computed once, at the first call.
    static const std::array<double, 4> p = pair_rate_coefficients();
    // Evaluates the cubic in Horner form and returns its exponential.
    return std::exp(p[0] + c * (p[1] + c * (p[2] + c * p[3])));
}

// Returns one cosine per pair i < j in the order (0,1), (0,2), ..., (1,2), ..., the same pair
// order CorrelatedDecays uses for pair_weights. For example, 31 PMTs give 465 cosines.
std::vector<double> pair_cosines(std::span<const double> directions) {
    if (directions.size() % 3 != 0) {
        fail("directions must hold 3 numbers per PMT (got " + std::to_string(directions.size()) + ").");
    }
    const std::size_t n = directions.size() / 3;
    for (std::size_t i = 0; i < n; ++i) {
        const double* d = directions.data() + 3 * i;
        const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // The negated test also refuses a NaN norm.
        if (!(std::abs(norm - 1.0) <= 1e-6)) {
            fail(at("directions", i) + " has norm " + number(norm) +
                 "; directions must be unit vectors (within 1e-6).");
        }
    }
    std::vector<double> cosines;
    cosines.reserve(n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double* a = directions.data() + 3 * i;
            const double* b = directions.data() + 3 * j;
            cosines.push_back(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
        }
    }
    return cosines;
}

// Flattened: the compiler keeps the standard distributions' canonical draw out of line, a call
// (through the PLT) for each of the few uniforms every hit needs.
[[gnu::flatten]] CorrelatedDecays::CorrelatedDecays(std::size_t num_modules, std::size_t num_pmts, double duration,
                                                    std::uint32_t seed, std::span<const double> multiplicity_rates,
                                                    std::span<const double> pair_weights, double time_sigma,
                                                    double start)
    : channels_(num_modules * num_pmts) {
    if (!std::isfinite(duration) || duration <= 0.0) {
        fail("duration must be finite and > 0 (got " + number(duration) + ").");
    }
    if (!std::isfinite(start) || !std::isfinite(start + duration)) {
        fail("start and start + duration must be finite (got start " + number(start) + ").");
    }
    if (!std::isfinite(time_sigma) || time_sigma < 0.0) {
        fail("time_sigma must be finite and >= 0 (got " + number(time_sigma) + ").");
    }
    // Every decay hits at least one pair, so a module needs two PMTs.
    if (num_pmts < 2) {
        fail("a module needs at least 2 PMTs (got " + std::to_string(num_pmts) + ").");
    }
    // Channel numbers are written as int32, so num_modules * num_pmts must fit in INT32_MAX.
    if (num_modules > static_cast<std::size_t>(INT32_MAX) / num_pmts) {
        fail(std::to_string(num_modules) + " modules of " + std::to_string(num_pmts) +
             " PMTs have more channels than a 32-bit channel number holds.");
    }
    // multiplicity_rates[k] is the rate of decays hitting k + 2 PMTs, so at most num_pmts - 1
    // entries keep the multiplicity within one module.
    if (multiplicity_rates.size() > num_pmts - 1) {
        fail("multiplicity_rates reaches multiplicity " + std::to_string(multiplicity_rates.size() + 1) +
             ", more than the " + std::to_string(num_pmts) + " PMTs of a module.");
    }
    for (std::size_t k = 0; k < multiplicity_rates.size(); ++k) {
        const double rate = multiplicity_rates[k];
        if (!std::isfinite(rate) || rate < 0.0) {
            fail(at("multiplicity_rates", k) + " is " + number(rate) + " Hz; rates must be finite and >= 0.");
        }
        if (rate * duration > max_channel_mean) {
            fail(at("multiplicity_rates", k) + " is " + number(rate) + " Hz: over " + number(duration) +
                 " s that is more than " + number(max_channel_mean) + " decays of one module.");
        }
    }
    // For example, 31 PMTs give 465 pairs.
    const std::size_t pairs = num_pmts * (num_pmts - 1) / 2;
    if (pair_weights.size() != pairs) {
        fail("pair_weights must hold one weight per pair, " + std::to_string(pairs) + " for " +
             std::to_string(num_pmts) + " PMTs (got " + std::to_string(pair_weights.size()) + ").");
    }
    double summed = 0.0;
    for (std::size_t i = 0; i < pairs; ++i) {
        if (!std::isfinite(pair_weights[i]) || pair_weights[i] < 0.0) {
            fail(at("pair_weights", i) + " is " + number(pair_weights[i]) + "; pair weights must be finite and >= 0.");
        }
        summed += pair_weights[i];
    }
    if (!(summed > 0.0)) {
        fail("pair_weights are all 0; at least one pair must have a positive weight.");
    }

    // The pairs in order, and the weights as a full matrix for the further PMTs.
    std::vector<std::array<std::size_t, 2>> pair_pmts;
    pair_pmts.reserve(pairs);
    std::vector<double> matrix(num_pmts * num_pmts, 0.0);
    // k follows the same pair order as pair_weights and pair_cosines.
    for (std::size_t a = 0, k = 0; a < num_pmts; ++a) {
        for (std::size_t b = a + 1; b < num_pmts; ++b, ++k) {
            pair_pmts.push_back({a, b});
            // The matrix is symmetric, and its diagonal stays 0.
            matrix[a * num_pmts + b] = matrix[b * num_pmts + a] = pair_weights[k];
        }
    }

    double total_rate = 0.0;
    double mean_multiplicity = 0.0;
    for (std::size_t k = 0; k < multiplicity_rates.size(); ++k) {
        total_rate += multiplicity_rates[k];
        // After division by total_rate below, this is the rate-weighted mean of k + 2.
        mean_multiplicity += static_cast<double>(k + 2) * multiplicity_rates[k];
    }
    if (total_rate * duration > max_channel_mean) {
        fail("multiplicity_rates sum to " + number(total_rate) + " Hz: over " + number(duration) +
             " s that is more than " + number(max_channel_mean) + " decays of one module.");
    }
    // With all rates at zero, the source holds no hits, and no engine is built.
    if (!(total_rate > 0.0)) {
        return;
    }
    mean_multiplicity /= total_rate;

    Engine engine(seed);
    // The number of decays of every module first, so that the hits are reserved at once.
    std::vector<std::size_t> counts(num_modules);
    // One Poisson draw per module, with mean total_rate * duration.
    std::poisson_distribution<long long> poisson(total_rate * duration);
    std::size_t total = 0;
    for (std::size_t& count : counts) {
        count = static_cast<std::size_t>(poisson(engine));
        total += count;
    }
    // Reserves the expected hit count with 1% plus 64 slots of headroom.
    hits_.reserve(static_cast<std::size_t>(static_cast<double>(total) * mean_multiplicity * 1.01) + 64);
    decays_ = total;

    const double end = start + duration;
    const auto draw_time = inside(engine, start, end);
    const DiscreteTable multiplicity_of(multiplicity_rates);
    const DiscreteTable first_pair(pair_weights);
    // When time_sigma is 0, this distribution is never called (see the hit loop). The 1.0 only
    // keeps its parameter valid.
    NormalDistribution offset(0.0, time_sigma > 0.0 ? time_sigma : 1.0);
    std::vector<double> decay_times;
    std::vector<double> weights(num_pmts);
    std::vector<std::size_t> chosen;
    chosen.reserve(num_pmts);
    for (std::size_t module = 0; module < num_modules; ++module) {
        const std::size_t channel0 = module * num_pmts;
        // In time order, so that each channel's hits come out nearly sorted.
        decay_times.resize(counts[module]);
        if (counts[module] < bucket_threshold) {
            std::ranges::generate(decay_times, draw_time);
            sort_nearly_sorted(decay_times.data(), decay_times.size());
        } else {
            draw_sorted(counts[module], start, end, draw_time, decay_times.data());
        }
        for (const double time : decay_times) {
            // DiscreteTable index k stands for multiplicity k + 2. With a single rate, it returns
            // 0 without a draw.
            const std::size_t multiplicity = multiplicity_of(engine) + 2;
            const auto& pair = pair_pmts[first_pair(engine)];
            chosen.assign(pair.begin(), pair.end());
            if (multiplicity > 2) {
                for (std::size_t p = 0; p < num_pmts; ++p) {
                    // A candidate's weight is the product of its pair weights with both PMTs of
                    // the first pair. For example, weights 0.2 and 0.5 give 0.1.
                    weights[p] = matrix[pair[0] * num_pmts + p] * matrix[pair[1] * num_pmts + p];
                }
                weights[pair[0]] = weights[pair[1]] = 0.0;
            }
            // Each further PMT is drawn with probability proportional to its weight. Multiplying
            // by the picked PMT's row keeps each weight equal to the product of its pair weights
            // with every chosen PMT.
            while (chosen.size() < multiplicity) {
                double summed_weight = 0.0;
                for (const double w : weights) {
                    summed_weight += w;
                }
                std::size_t pick = num_pmts;
                if (summed_weight > 0.0) {
                    // A roulette draw: the first PMT whose running sum passes u is picked.
                    const double u = detail::uniform(engine, 0.0, summed_weight);
                    double running = 0.0;
                    for (std::size_t p = 0; p < num_pmts; ++p) {
                        running += weights[p];
                        if (weights[p] > 0.0) {
                            pick = p;  // the last candidate, should rounding leave u beyond the sum
                            if (u < running) {
                                break;
                            }
                        }
                    }
                } else {
                    // When every remaining weight is 0, a PMT is drawn uniformly among the
                    // unchosen ones. r counts down over them.
                    std::size_t r = UniformIntDistribution<std::size_t>(0, num_pmts - chosen.size() - 1)(engine);
                    for (std::size_t p = 0; p < num_pmts; ++p) {
                        if (std::ranges::find(chosen, p) == chosen.end() && r-- == 0) {
                            pick = p;
                            break;
                        }
                    }
                }
                chosen.push_back(pick);
                for (std::size_t p = 0; p < num_pmts; ++p) {
                    weights[p] *= matrix[pick * num_pmts + p];
                }
                // Chosen PMTs get weight 0 so they cannot be drawn again.
                for (const std::size_t c : chosen) {
                    weights[c] = 0.0;
                }
            }
            for (const std::size_t p : chosen) {
                // Each hit gets its own Gaussian offset from the decay time.
                const double t = time_sigma > 0.0 ? time + offset(engine) : time;
                hits_.push_back({static_cast<std::int32_t>(channel0 + p), t});
            }
        }
    }
}

// Both arrays must hold hits_.size() entries.
void CorrelatedDecays::write(std::int32_t* channels, double* times) const {
    // Counted into channels, then each channel's times sorted.
    std::vector<std::size_t> offsets(channels_ + 1, 0);
    for (const Hit& h : hits_) {
        ++offsets[static_cast<std::size_t>(h.channel) + 1];
    }
    for (std::size_t c = 0; c < channels_; ++c) {
        offsets[c + 1] += offsets[c];
    }
    // next[c] starts at channel c's first slot and advances as its hits are placed.
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    for (const Hit& h : hits_) {
        const std::size_t i = next[static_cast<std::size_t>(h.channel)]++;
        channels[i] = h.channel;
        times[i] = h.time;
    }
    // Each channel's hits follow their decays' order, out of place only where the offsets swap
    // two close decays.
    for (std::size_t c = 0; c < channels_; ++c) {
        // Sorts each channel's slice, which is empty for a channel without hits.
        sort_nearly_sorted(times + offsets[c], offsets[c + 1] - offsets[c]);
    }
}

// Merges two streams, each sorted by channel, then time, into arrays that must hold na + nb
// entries. At equal keys, the entry from a goes first.
void merge_sorted(std::span<const std::int32_t> a_channels, std::span<const double> a_times,
                  std::span<const std::int32_t> b_channels, std::span<const double> b_times, std::int32_t* channels,
                  double* times) {
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t k = 0;
    const std::size_t na = a_channels.size();
    const std::size_t nb = b_channels.size();
    while (i < na || j < nb) {
        const bool take_b =
            i == na ||
            (j < nb && (b_channels[j] != a_channels[i] ? b_channels[j] < a_channels[i] : b_times[j] < a_times[i]));
        if (take_b) {
            channels[k] = b_channels[j];
            times[k++] = b_times[j++];
        } else {
            channels[k] = a_channels[i];
            times[k++] = a_times[i++];
        }
    }
}

}  // namespace deravirazev::sources
