#include "deravirazev/ToTSim.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "RingSize.h"
#include "deravirazev/Interrupt.h"

namespace deravirazev {

namespace {

double to_tdc(double time, double tot_step) { return std::round(time / tot_step) * tot_step; }

}  // namespace

ToTSim::ToTSim(double tot_step, SparseConvolution<double> pulse_shape, double threshold, double dead_time, double noise,
               double jitter)
    : tot_step(tot_step),
      pulse_shape(std::move(pulse_shape)),
      threshold(threshold),
      dead_time(dead_time),
      noise(noise),
      jitter(jitter) {
    if (this->pulse_shape.time_step > tot_step * 1.000001) {
        throw std::invalid_argument("ToTSim: TDC step is smaller than pulse shape time step.");
    }
    if (!(tot_step > 0) || !std::isfinite(tot_step)) {
        throw std::invalid_argument("ToTSim: tot_step must be a positive finite number.");
    }
    if (!(dead_time >= 0)) {
        throw std::invalid_argument("ToTSim: dead_time must be a non-negative number.");
    }
    if (!(noise >= 0)) {
        throw std::invalid_argument("ToTSim: noise must be a non-negative number.");
    }
    if (!(jitter >= 0)) {
        throw std::invalid_argument("ToTSim: jitter must be a non-negative number.");
    }
}

namespace {

// The discriminator scan over the shaped samples, fed one sample at a time in ascending
// index order. The noise and the jitter each come from a standard normal distribution of
// their own, scaled by the deviation (which gives the values and engine use of a
// distribution with that deviation, and stays valid for a deviation of 0). The jitter is
// drawn in twos, so each hit takes one whole pair of the polar method, and the noise keeps
// its saved second value itself: both read one stream of pairs, which draws them ahead in
// batches.
class Discriminator {
public:
    // `samples`: how many samples the scan will feed, which sizes the batches.
    Discriminator(const ToTSim& tot, double time_step, Engine& engine, std::vector<std::pair<double, double>>& hits,
                  std::size_t samples)
        : tot_(tot), time_step_(time_step), pairs_(engine), hits_(hits), remaining_(samples) {}

    void sample(std::int64_t i, double v) {
        const double t = static_cast<double>(i) * time_step_;
        const double s = v + (noise() * tot_.noise + 0.0);
        if (s >= tot_.threshold) {
            if (!in_hit_ && (!had_hit_ || t > last_end_ + tot_.dead_time)) {
                start_ = t;
                in_hit_ = true;
            }
        } else if (s < tot_.threshold) {
            if (in_hit_ && t > start_ + tot_.dead_time) {
                double start_jitter;
                double end_jitter;
                pairs_.next(start_jitter, end_jitter, expected_pairs());
                const double jittered_start = start_ + (start_jitter * tot_.jitter + 0.0);
                const double jittered_end = t + (end_jitter * tot_.jitter + 0.0);
                hits_.emplace_back(to_tdc(jittered_start, tot_.tot_step), to_tdc(jittered_end, tot_.tot_step));
                in_hit_ = false;
                had_hit_ = true;
                last_end_ = t;
            }
        }
    }

    // Closes a hit still open after the last sample, one TDC step after it; the end draws
    // first here.
    void finish(std::int64_t last_index) {
        if (in_hit_) {
            const double t_last = static_cast<double>(last_index) * time_step_;
            double end_jitter;
            double start_jitter;
            pairs_.next(end_jitter, start_jitter, 1);
            const double jittered_end = t_last + ((end_jitter * tot_.jitter + 0.0) + tot_.tot_step);
            const double jittered_start = start_ + (start_jitter * tot_.jitter + 0.0);
            hits_.emplace_back(to_tdc(jittered_start, tot_.tot_step), to_tdc(jittered_end, tot_.tot_step));
        }
    }

private:
    double noise() {
        --remaining_;
        if (noise_saved_) {
            noise_saved_ = false;
            return saved_noise_;
        }
        double value;
        pairs_.next(value, saved_noise_, expected_pairs());
        noise_saved_ = true;
        return value;
    }

    // The pairs that the noise of the samples left needs, and one for a hit.
    std::size_t expected_pairs() const { return remaining_ / 2 + 2; }

    const ToTSim& tot_;
    double time_step_;
    StandardNormalPairs pairs_;
    std::vector<std::pair<double, double>>& hits_;
    std::size_t remaining_;
    bool noise_saved_ = false;
    double saved_noise_ = 0;
    bool in_hit_ = false;
    double start_ = 0;
    // No earlier hit stands for a last end of minus infinity (kept as a flag so that an
    // infinite dead time does not meet -inf + inf).
    bool had_hit_ = false;
    double last_end_ = 0;
};

// How many samples scan_consecutive scans: the union of the input's reaches.
std::size_t consecutive_samples(const std::vector<std::pair<std::int64_t, double>>& in, std::size_t taps) {
    std::int64_t count = 0;
    std::int64_t next = in.front().first;
    std::int64_t top = next;
    for (const auto& sample : in) {
        const std::int64_t i = sample.first;
        count += std::max<std::int64_t>((i < top ? i : top) - next, 0);
        next = i;
        const std::int64_t reach = i + static_cast<std::int64_t>(taps);
        top = reach > top ? reach : top;
    }
    return static_cast<std::size_t>(count + (top - next));
}

// With consecutive taps (see detail::taps_are_consecutive) the shaped waveform is built and
// scanned in one pass: each input adds its products to the indices i ... i + K - 1 of a
// ring of accumulators that start at -0.0, and an index is final (and scanned) once the
// next input lies beyond it. The shaped waveform itself is never held.
void scan_consecutive(const std::vector<std::pair<std::int64_t, double>>& in, const std::vector<double>& kernel,
                      Discriminator& discriminator, std::vector<double>& ring) {
    const std::size_t taps = kernel.size();
    // Pending indices span at most K slots.
    const std::size_t size = detail::ring_size(taps, detail::min_accumulator_ring);
    const std::uint64_t mask = size - 1;
    ring.assign(size, -0.0);
    detail::PollCounter poll;
    const auto slot = [mask](std::int64_t j) { return static_cast<std::size_t>(static_cast<std::uint64_t>(j) & mask); };
    const auto emit = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t j = from; j < to; ++j) {
            poll.tick();
            double& value = ring[slot(j)];
            discriminator.sample(j, value);
            value = -0.0;
        }
    };
    std::int64_t next = in.front().first;  // first index not yet scanned
    std::int64_t top = next;               // one past the last index written
    for (const auto& [i, x] : in) {
        poll.tick();
        emit(next, i < top ? i : top);
        next = i;
        const std::size_t start = slot(i);
        const std::size_t first_part = taps < size - start ? taps : size - start;
        const double* __restrict tap = kernel.data();
        double* __restrict head = ring.data() + start;
        for (std::size_t k = 0; k < first_part; ++k) {
            head[k] += x * tap[k];
        }
        double* __restrict wrapped = ring.data();
        for (std::size_t k = first_part; k < taps; ++k) {
            wrapped[k - first_part] += x * tap[k];
        }
        const std::int64_t reach = i + static_cast<std::int64_t>(taps);
        top = reach > top ? reach : top;
    }
    emit(next, top);
}

}  // namespace

std::vector<std::pair<double, double>> ToTSim::simulate(const SparseWaveform<double>& waveform, Engine& engine) const {
    std::vector<std::pair<double, double>> hits;
    Scratch scratch;
    simulate_into(waveform, engine, hits, scratch);
    return hits;
}

void ToTSim::simulate_into(const SparseWaveform<double>& waveform, Engine& engine,
                           std::vector<std::pair<double, double>>& hits, Scratch& scratch) const {
    hits.clear();
    if (pulse_shape.kernel.empty() || waveform.samples.empty()) {
        return;
    }
    if (detail::taps_are_consecutive(pulse_shape.time_step, pulse_shape.kernel.size(), waveform)) {
        Discriminator discriminator(*this, waveform.time_step, engine, hits,
                                    consecutive_samples(waveform.samples, pulse_shape.kernel.size()));
        scan_consecutive(waveform.samples, pulse_shape.kernel, discriminator, scratch.ring);
        discriminator.finish(waveform.samples.back().first + static_cast<std::int64_t>(pulse_shape.kernel.size()) - 1);
        return;
    }
    SparseWaveform<double>& shaped = scratch.shaped;
    pulse_shape.convolve_into(waveform, shaped, scratch.wide);
    Discriminator discriminator(*this, waveform.time_step, engine, hits, shaped.samples.size());
    detail::PollCounter poll;
    for (const auto& [i, v] : shaped.samples) {
        poll.tick();
        discriminator.sample(i, v);
    }
    discriminator.finish(shaped.samples.back().first);
}

}  // namespace deravirazev
