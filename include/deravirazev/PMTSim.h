#pragma once
// PMT response: each photo-electron becomes one impulse of random amplitude at a randomly
// delayed time on the PMT grid.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "deravirazev/SparseWaveform.h"

namespace deravirazev {

template <typename T, typename TimeDistribution, typename AmplitudeDistribution>
struct PMTSim {
    TimeDistribution time_distribution;
    AmplitudeDistribution amplitude_distribution;
    double time_step;

    // Per PE, in list order: a time offset, then an amplitude; PEs on the same grid index
    // add up in that order. Times are checked before the first draw, so a bad PE time
    // throws std::invalid_argument and leaves the engine untouched.
    template <typename Engine>
    SparseWaveform<T> simulate(const std::vector<double>& pe_times, Engine& engine) const {
        SparseWaveform<T> result(time_step);
        if (pe_times.empty()) {
            return result;
        }
        check_times(pe_times);

        // Drawing is a non-const operation: call-local copies keep this object immutable
        // (the standard piecewise-linear distribution keeps no state between draws).
        TimeDistribution time_draw = time_distribution;
        AmplitudeDistribution amplitude_draw = amplitude_distribution;

        // Impulses are collected in draw order and sorted by index once: unsorted PE times
        // would otherwise shift the stored tail for every PE. The stable sort keeps the draw
        // order within an index, so the sums are the ones sample-by-sample insertion gives.
        auto& samples = result.samples;
        samples.reserve(pe_times.size());
        for (const double t : pe_times) {
            const double d = time_draw(engine);
            const double a = amplitude_draw(engine);
            samples.emplace_back(result.time_to_index(t + d), static_cast<T>(a));
        }
        const auto by_index = [](const auto& x, const auto& y) { return x.first < y.first; };
        if (!std::is_sorted(samples.begin(), samples.end(), by_index)) {
            std::stable_sort(samples.begin(), samples.end(), by_index);
        }
        std::size_t kept = 0;
        for (std::size_t n = 0; n < samples.size(); ++n) {
            if (kept > 0 && samples[kept - 1].first == samples[n].first) {
                detail::accumulate(samples[kept - 1].second, samples[n].second);
            } else {
                samples[kept++] = samples[n];
            }
        }
        samples.resize(kept);
        return result;
    }

private:
    // A delayed time t + d lies between t + first and t + last boundary of the time
    // spectrum, and the grid rule is monotonic, so checking the ends covers every draw.
    void check_times(const std::vector<double>& pe_times) const {
        if constexpr (requires { time_distribution.intervals(); }) {
            const auto boundaries = time_distribution.intervals();
            for (const double b : boundaries) {
                deravirazev::time_to_index(pe_times.front() + b, time_step);  // throws unless finite
            }
            const double lowest = *std::min_element(boundaries.begin(), boundaries.end());
            const double highest = *std::max_element(boundaries.begin(), boundaries.end());
            for (const double t : pe_times) {
                deravirazev::time_to_index(t, time_step);
                deravirazev::time_to_index(t + lowest, time_step);
                deravirazev::time_to_index(t + highest, time_step);
            }
        } else {
            for (const double t : pe_times) {
                deravirazev::time_to_index(t, time_step);
            }
        }
    }
};

using PMTModel = PMTSim<double, std::piecewise_linear_distribution<double>, std::piecewise_linear_distribution<double>>;

}  // namespace deravirazev
