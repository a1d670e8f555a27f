#pragma once
// PMT response: each photo-electron becomes one impulse of random amplitude at a randomly
// delayed time on the PMT grid.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "deravirazev/Interrupt.h"
#include "deravirazev/Random.h"
#include "deravirazev/SparseWaveform.h"

namespace deravirazev {

// A PE time that the time grid cannot take (NaN, infinite or too far from 0), named by its
// position in the times handed over and, within a PE list, by its entry.
class PETimeError : public std::invalid_argument {
public:
    PETimeError(double time, std::size_t position)
        : std::invalid_argument(detail::off_grid_message + detail::time_text(time) + " at position " +
                                std::to_string(position) + "."),
          time_(time),
          position_(position) {}

    PETimeError(const PETimeError& error, std::size_t entry)
        : std::invalid_argument(detail::off_grid_message + detail::time_text(error.time()) + " at position " +
                                std::to_string(error.position()) + " of entry " + std::to_string(entry) + "."),
          time_(error.time()),
          position_(error.position()) {}

    double time() const { return time_; }
    std::size_t position() const { return position_; }

private:
    double time_;
    std::size_t position_;
};

// Drawing is a non-const operation of a distribution. The piecewise-linear distribution
// keeps no state between draws, so the members are mutable and simulate stays observably
// const without copying the spectra on every call.
template <typename T, typename TimeDistribution, typename AmplitudeDistribution>
struct PMTSim {
    mutable TimeDistribution time_distribution;
    mutable AmplitudeDistribution amplitude_distribution;
    double time_step;

    // Per PE, in list order: a time offset, then an amplitude; PEs on the same grid index
    // add up in that order. Times are checked before the first draw, so a bad PE time
    // throws std::invalid_argument and leaves the engine untouched.
    template <typename Engine>
    SparseWaveform<T> simulate(const std::vector<double>& pe_times, Engine& engine) const {
        SparseWaveform<T> result(time_step);
        detail::SortScratch<T> scratch;
        simulate_into(pe_times, engine, result, scratch);
        return result;
    }

    // The same into `result`, whose samples are replaced (their storage is reused), with
    // the sort's working memory in `scratch`.
    template <typename Engine>
    void simulate_into(std::span<const double> pe_times, Engine& engine, SparseWaveform<T>& result,
                       detail::SortScratch<T>& scratch) const {
        simulate_into(pe_times, {}, engine, result, scratch);
    }

    // The same with one weight per PE that multiplies its drawn amplitude (a relative gain,
    // a prepulse's reduced charge); empty weights leave the amplitudes as drawn. The draws do
    // not depend on the weights, which the caller has checked to be finite and not negative.
    template <typename Engine>
    void simulate_into(std::span<const double> pe_times, std::span<const double> weights, Engine& engine,
                       SparseWaveform<T>& result, detail::SortScratch<T>& scratch) const {
        result.time_step = time_step;
        auto& samples = result.samples;
        samples.clear();
        if (pe_times.empty()) {
            return;
        }
        check_times(pe_times);

        // Impulses are collected in draw order and sorted by index once: unsorted PE times
        // would otherwise shift the stored tail for every PE. The stable sort keeps the draw
        // order within an index, so the sums are the ones sample-by-sample insertion gives.
        samples.reserve(pe_times.size());
        // Two loops rather than a test per PE, so that unweighted calls run as before.
        const bool sorted = weights.empty() ? draw_impulses<false>(pe_times, weights, engine, result)
                                            : draw_impulses<true>(pe_times, weights, engine, result);
        if (!sorted) {
            detail::stable_sort_by_index(samples, scratch);
        }
        detail::PollCounter poll;
        std::size_t kept = 0;
        for (std::size_t n = 0; n < samples.size(); ++n) {
            poll.tick();
            if (kept > 0 && samples[kept - 1].first == samples[n].first) {
                detail::accumulate(samples[kept - 1].second, samples[n].second);
            } else {
                samples[kept++] = samples[n];
            }
        }
        samples.resize(kept);
    }

    // A delayed time t + d lies between t + min() and t + max() of the time distribution
    // and the grid rule is monotonic, so checking the two ends covers every draw. The
    // times that the grid accepts form one interval, so the smallest and the largest PE
    // time decide for all of them; only when that fails (or a time is NaN) are the PEs
    // checked one by one, which reports the first offending one. Throws PETimeError; an
    // empty list passes.
    void check_times(std::span<const double> pe_times) const {
        if (pe_times.empty()) {
            return;
        }
        const double lowest = time_distribution.min();
        const double highest = time_distribution.max();
        double first = pe_times.front();
        double last = pe_times.front();
        bool nan = false;
        for (const double t : pe_times) {
            first = t < first ? t : first;
            last = t > last ? t : last;
            nan = nan || t != t;
        }
        if (!nan && detail::fits_grid(first + lowest, time_step) && detail::fits_grid(last + highest, time_step)) {
            return;
        }
        for (std::size_t n = 0; n < pe_times.size(); ++n) {
            const double t = pe_times[n];
            if (!detail::fits_grid(t + lowest, time_step) || !detail::fits_grid(t + highest, time_step)) {
                throw PETimeError(t, n);
            }
        }
    }

private:
    // Per PE a time offset, then an amplitude; whether the indices came out in order.
    template <bool Weighted, typename Engine>
    bool draw_impulses(std::span<const double> pe_times, std::span<const double> weights, Engine& engine,
                       SparseWaveform<T>& result) const {
        auto& samples = result.samples;
        bool sorted = true;
        detail::PollCounter poll;
        const auto add = [&](std::size_t i, double d, double a) {
            if constexpr (Weighted) {
                a *= weights[i];
            }
            const std::int64_t n = result.time_to_index(pe_times[i] + d);
            sorted = sorted && (samples.empty() || samples.back().first <= n);
            samples.emplace_back(n, static_cast<T>(a));
            poll.tick();
        };
        if constexpr (std::is_same_v<TimeDistribution, PiecewiseLinearDistribution> &&
                      std::is_same_v<AmplitudeDistribution, PiecewiseLinearDistribution>) {
            // The draws of a run of PEs at once.
            constexpr std::size_t batch = 128;
            double delays[batch];
            double amplitudes[batch];
            for (std::size_t from = 0; from < pe_times.size(); from += batch) {
                const std::size_t count = std::min(batch, pe_times.size() - from);
                fill_alternating(time_distribution, amplitude_distribution, engine, delays, amplitudes, count);
                for (std::size_t k = 0; k < count; ++k) add(from + k, delays[k], amplitudes[k]);
            }
        } else {
            for (std::size_t i = 0; i < pe_times.size(); ++i) {
                const double d = time_distribution(engine);
                add(i, d, amplitude_distribution(engine));
            }
        }
        return sorted;
    }
};

using PMTModel = PMTSim<double, PiecewiseLinearDistribution, PiecewiseLinearDistribution>;

}  // namespace deravirazev
