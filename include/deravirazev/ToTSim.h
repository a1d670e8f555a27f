#pragma once
// Time-over-threshold discriminator with a TDC: shaping, per-sample noise, dead time and
// timing jitter on the reported hit edges.

#include <cstdint>
#include <utility>
#include <vector>

#include "deravirazev/Random.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"

namespace deravirazev {

struct ToTSim {
    double tot_step;                        // s, TDC step
    SparseConvolution<double> pulse_shape;  // step = tot_step
    double threshold;                       // shaped-signal units
    double dead_time;                       // s
    double noise;                           // shaped-signal units, standard deviation
    double jitter;                          // s, standard deviation

    // Throws std::invalid_argument when the pulse-shape step exceeds tot_step by more than
    // one part in a million, when tot_step is not positive and finite, and when dead_time,
    // noise or jitter is negative or NaN.
    ToTSim(double tot_step, SparseConvolution<double> pulse_shape, double threshold, double dead_time, double noise,
           double jitter);

    // Hits as (start, end) in seconds on the tot_step grid, in the order they close.
    std::vector<std::pair<double, double>> simulate(const SparseWaveform<double>& waveform, Engine& engine) const;

    // Working memory of simulate_into, kept by callers that discriminate again and again.
    struct Scratch {
        std::vector<double> ring;
        SparseWaveform<double> shaped{0.0};
        std::vector<std::pair<std::int64_t, std::int64_t>> wide;
    };

    // The same into `hits`, which is cleared first (its storage is reused).
    void simulate_into(const SparseWaveform<double>& waveform, Engine& engine,
                       std::vector<std::pair<double, double>>& hits, Scratch& scratch) const;
};

}  // namespace deravirazev
