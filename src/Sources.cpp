#include "deravirazev/Sources.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace deravirazev::sources {

namespace {

std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

std::string at(const char* what, std::size_t index) { return std::string(what) + "[" + std::to_string(index) + "]"; }

// Sorts in place; linear when every value is near its place, as after the bucket pass.
void insertion_sort(double* first, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const double value = first[i];
        std::size_t j = i;
        for (; j > 0 && value < first[j - 1]; --j) {
            first[j] = first[j - 1];
        }
        first[j] = value;
    }
}

// Channels below this many PEs are sorted directly.
constexpr std::size_t bucket_threshold = 48;

// Reused across calls on a thread: a busy channel needs a few tens of MB.
struct SortScratch {
    std::vector<double> drawn;
    std::vector<std::uint32_t> offsets;
};

thread_local SortScratch scratch;

// Buckets per value: with twice as many buckets as values most hold none or one, and the
// insertion sort rarely moves a value (its mispredicted branches cost more than the offsets).
constexpr std::size_t buckets_per_value = 2;

// The n values drawn uniformly from [lo, hi) by `draw`, sorted into `out`: counted into equal
// buckets as they are drawn, placed bucket by bucket, then an insertion sort that only moves
// values within their bucket.
template <typename Draw>
void draw_sorted(std::size_t n, double lo, double hi, Draw&& draw, double* out) {
    const std::size_t buckets = n * buckets_per_value;
    scratch.drawn.resize(n);
    scratch.offsets.assign(buckets + 1, 0);
    const double scale = static_cast<double>(buckets) / (hi - lo);
    const std::size_t last = buckets - 1;
    double* drawn = scratch.drawn.data();
    std::uint32_t* offsets = scratch.offsets.data();
    const auto bucket_of = [=](double t) { return std::min(static_cast<std::size_t>((t - lo) * scale), last); };
    for (std::size_t i = 0; i < n; ++i) {
        const double t = draw();
        drawn[i] = t;
        ++offsets[bucket_of(t) + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) {
        offsets[b + 1] += offsets[b];
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[offsets[bucket_of(drawn[i])]++] = drawn[i];
    }
    insertion_sort(out, n);
}

}  // namespace

// --- Poisson ----------------------------------------------------------------------------------

PoissonSource::PoissonSource(std::span<const double> rates, double duration, std::uint32_t seed, double start)
    : start_(start), duration_(duration), engine_(seed) {
    if (!std::isfinite(duration) || duration <= 0.0) {
        fail("duration must be finite and > 0 (got " + number(duration) + ").");
    }
    if (!std::isfinite(start) || !std::isfinite(start + duration)) {
        fail("start and start + duration must be finite (got start " + number(start) + ").");
    }
    for (std::size_t i = 0; i < rates.size(); ++i) {
        const double rate = rates[i];
        if (!std::isfinite(rate) || rate < 0.0) {
            fail(at("rates", i) + " is " + number(rate) + " Hz; rates must be finite and >= 0.");
        }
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
        const long long n = mean > 0.0 ? poisson(engine_, std::poisson_distribution<long long>::param_type(mean)) : 0;
        if (n > static_cast<long long>(UINT32_MAX)) {
            fail(at("rates", i) + " drew " + std::to_string(n) + " PEs, more than one channel can hold.");
        }
        counts_[i] = static_cast<std::uint32_t>(n);
        total_ += static_cast<std::size_t>(n);
    }
}

void PoissonSource::write(std::int32_t* channels, double* times) {
    if (written_) {
        throw std::logic_error("PoissonSource::write called twice");
    }
    written_ = true;
    const double end = start_ + duration_;
    std::uniform_real_distribution<double> uniform(start_, end);
    // Rounding of start + (end - start) * u can give `end` itself, which is outside: drawn again.
    const auto draw = [&] {
        double t = uniform(engine_);
        while (t >= end) {
            t = uniform(engine_);
        }
        return t;
    };
    std::size_t offset = 0;
    for (std::size_t channel = 0; channel < counts_.size(); ++channel) {
        const std::size_t n = counts_[channel];
        if (n == 0) {
            continue;
        }
        double* out = times + offset;
        if (n < bucket_threshold) {
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = draw();
            }
            insertion_sort(out, n);
        } else {
            draw_sorted(n, start_, end, draw, out);
        }
        std::fill_n(channels + offset, n, static_cast<std::int32_t>(channel));
        offset += n;
    }
}

// --- afterpulses ---------------------------------------------------------------------------------

void check_afterpulse(const Afterpulse& c, const char* where) {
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
        if (i > 0 && !(t > c.delay_times[i - 1])) {
            fail(name + ": " + at("delay_times", i) + " is " + number(t) + ", not above the one before (" +
                 number(c.delay_times[i - 1]) + "); delay times must increase.");
        }
        if (!std::isfinite(d) || d < 0.0) {
            fail(name + ": " + at("delay_density", i) + " is " + number(d) + "; densities must be finite and >= 0.");
        }
        if (i > 0) {
            area += 0.5 * (d + c.delay_density[i - 1]) * (t - c.delay_times[i - 1]);
        }
    }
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

AfterpulseSource::AfterpulseSource(std::span<const std::int32_t> channels, std::span<const double> times,
                                   std::span<const double> weights, std::span<const Afterpulse> components,
                                   std::uint32_t seed, bool recursive)
    : channels_(channels), times_(times), weights_(weights) {
    if (times.size() != channels.size()) {
        fail("channels and times differ in length (" + std::to_string(channels.size()) + " and " +
             std::to_string(times.size()) + ").");
    }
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
    if (recursive && total_probability >= 1.0) {
        fail("recursive afterpulses need a summed probability below 1 (got " + number(total_probability) +
             "): each pulse would make another on average, without end.");
    }

    struct Drawn {
        std::poisson_distribution<int> count;
        std::piecewise_linear_distribution<double> delay;
        double weight;
    };
    std::vector<Drawn> drawn;
    for (const Afterpulse& c : components) {
        // A mean of 0 is not a valid Poisson parameter: such a component draws nothing.
        if (c.probability > 0.0) {
            drawn.push_back({std::poisson_distribution<int>(c.probability),
                             std::piecewise_linear_distribution<double>(c.delay_times.begin(), c.delay_times.end(),
                                                                        c.delay_density.begin()),
                             c.weight});
        }
    }
    std::mt19937 engine(seed);
    const auto pulses_of = [&](std::int32_t channel, double time, double weight) {
        for (Drawn& d : drawn) {
            for (int k = d.count(engine); k > 0; --k) {
                pulses_.push_back({channel, time + d.delay(engine), weight * d.weight});
            }
        }
    };
    for (std::size_t i = 0; i < times.size(); ++i) {
        pulses_of(channels[i], times[i], weights.empty() ? 1.0 : weights[i]);
    }
    if (recursive) {
        for (std::size_t j = 0; j < pulses_.size(); ++j) {
            const Pulse parent = pulses_[j];  // a copy: pulses_ grows
            pulses_of(parent.channel, parent.time, parent.weight);
        }
    }
    std::ranges::stable_sort(pulses_, [](const Pulse& a, const Pulse& b) {
        return a.channel != b.channel ? a.channel < b.channel : a.time < b.time;
    });
}

void AfterpulseSource::write(std::int32_t* channels, double* times, double* weights) const {
    const std::size_t n = channels_.size();
    const auto before = [this](std::size_t a, std::size_t b) {
        return channels_[a] != channels_[b] ? channels_[a] < channels_[b] : times_[a] < times_[b];
    };
    // The input is usually sorted already (a source's output); otherwise its order is sorted.
    std::vector<std::size_t> order;
    bool sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i) {
        sorted = !before(i, i - 1);
    }
    if (!sorted) {
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            order[i] = i;
        }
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
        const std::size_t input = i < n ? (sorted ? i : order[i]) : 0;
        // A pulse goes first only when strictly before: input PEs lead at equal keys.
        const bool pulse_first = i == n || (j < pulses_.size() && (pulses_[j].channel != channels_[input]
                                                                       ? pulses_[j].channel < channels_[input]
                                                                       : pulses_[j].time < times_[input]));
        if (pulse_first) {
            put(pulses_[j].channel, pulses_[j].time, pulses_[j].weight);
            ++j;
        } else {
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
    std::mt19937 engine(seed);
    if (gain_sigma > 0.0) {
        // Mean exp(m + s^2 / 2) = 1 and relative variance exp(s^2) - 1 = gain_sigma^2.
        const double s2 = std::log1p(gain_sigma * gain_sigma);
        std::lognormal_distribution<double> gain(-0.5 * s2, std::sqrt(s2));
        for (std::size_t i = 0; i < num_channels; ++i) {
            gains[i] = gain(engine);
        }
    } else {
        std::fill_n(gains, num_channels, 1.0);
    }
    if (delay_sigma > 0.0) {
        std::normal_distribution<double> delay(0.0, delay_sigma);
        for (std::size_t i = 0; i < num_channels; ++i) {
            delays[i] = delay(engine);
        }
    } else {
        std::fill_n(delays, num_channels, 0.0);
    }
}

}  // namespace deravirazev::sources
