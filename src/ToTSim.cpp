#include "deravirazev/ToTSim.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace deravirazev {

namespace {

// A standard normal scaled by the deviation gives the values and engine use of a
// distribution with that deviation, and stays valid for a deviation of 0, which the
// library may assert on. Each caller keeps its own object: a normal distribution caches
// every second value.
double draw(std::normal_distribution<double>& standard_normal, std::mt19937& engine, double deviation) {
    return standard_normal(engine) * deviation + 0.0;
}

double to_tdc(double time, double tot_step) { return std::round(time / tot_step) * tot_step; }

}  // namespace

ToTSim::ToTSim(double tot_step, SparseConvolution<double> pulse_shape, double threshold, double dead_time,
               double noise, double jitter)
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

std::vector<std::pair<double, double>> ToTSim::simulate(const SparseWaveform<double>& waveform,
                                                        std::mt19937& engine) const {
    const SparseWaveform<double> shaped = pulse_shape.convolve(waveform);
    std::vector<std::pair<double, double>> hits;
    if (shaped.samples.empty()) {
        return hits;
    }
    std::normal_distribution<double> noise_normal(0.0, 1.0);
    std::normal_distribution<double> jitter_normal(0.0, 1.0);
    bool in_hit = false;
    double start = 0;
    // No earlier hit stands for a last end of minus infinity (kept as a flag so that an
    // infinite dead time does not meet -inf + inf).
    bool had_hit = false;
    double last_end = 0;
    for (const auto& [i, v] : shaped.samples) {
        const double t = static_cast<double>(i) * shaped.time_step;
        const double s = v + draw(noise_normal, engine, noise);
        if (s >= threshold) {
            if (!in_hit && (!had_hit || t > last_end + dead_time)) {
                start = t;
                in_hit = true;
            }
        } else if (s < threshold) {
            if (in_hit && t > start + dead_time) {
                const double jittered_start = start + draw(jitter_normal, engine, jitter);
                const double jittered_end = t + draw(jitter_normal, engine, jitter);
                hits.emplace_back(to_tdc(jittered_start, tot_step), to_tdc(jittered_end, tot_step));
                in_hit = false;
                had_hit = true;
                last_end = t;
            }
        }
    }
    if (in_hit) {
        // Closed one TDC step after the last sample; the end draws first here.
        const double t_last = static_cast<double>(shaped.samples.back().first) * shaped.time_step;
        const double jittered_end = t_last + (draw(jitter_normal, engine, jitter) + tot_step);
        const double jittered_start = start + draw(jitter_normal, engine, jitter);
        hits.emplace_back(to_tdc(jittered_start, tot_step), to_tdc(jittered_end, tot_step));
    }
    return hits;
}

}  // namespace deravirazev
