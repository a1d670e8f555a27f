#pragma once
// A causal sampled kernel applied to a sparse waveform.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "deravirazev/Interrupt.h"
#include "deravirazev/SparseWaveform.h"

namespace deravirazev {

namespace detail {

// Integer kernels accumulate full 64-bit products and sums; the total saturates at the
// 64-bit range here and at the int range when stored, so overflow never wraps or traps.
inline void accumulate_wide(std::int64_t& target, std::int64_t value) {
    if (__builtin_add_overflow(target, value, &target)) {
        target = value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
}

inline void accumulate_wide(double& target, double value) { target += value; }

// Only reached when every partial sum provably fits (see fits_in_int).
inline void accumulate_wide(int& target, int value) { target += value; }

// Where the grid rule is exact for whole multiples of a step: for steps in
// [min_exact_step, max_exact_step] and whole numbers with |i|, |k| <= max_exact_index, the
// products i * step and k * step and their sums are normal doubles (none subnormal, none
// overflowing), and time_to_index(k * step + i * step, step) == i + k. The roundings of the
// two products together, of their sum, of the nudge and of the division each move the
// position by at most 2^-53 of 2 * max_exact_index steps: 8 * 2^39 * 2^-53 = 2^-11 of a
// step in all, less than half the thousandth by which time_to_index nudges before
// truncating. At 1 ns that is 550 s of waveform, at 0.25 ns 137 s.
inline constexpr double min_exact_step = 1e-290;
inline constexpr double max_exact_step = 1e290;
inline constexpr std::int64_t max_exact_index = std::int64_t{1} << 39;

inline bool exact_step(double step) { return step >= min_exact_step && step <= max_exact_step; }

// "Consecutive taps": the kernel lies on the input's grid, and the input indices from
// lowest to highest and the tap count K are within max_exact_index. Tap k of input i sits
// at time k * step + i * step, which the grid rule then maps to i + k exactly (see above).
// The fast paths of the ADC, the ToT scan, the trigger and the forcing of external windows
// rest on what follows for the result of convolve:
// - it is stored exactly on the union of the spans [i, i + K - 1] of the inputs, in
//   stretches of consecutive indices wherever consecutive inputs lie at most K apart;
// - its value at j is the sum of x_i * kernel[j - i] over the inputs i in [j - K + 1, j],
//   added in ascending input order; starting from -0.0, the exact identity of addition,
//   gives the same double as starting from the first product;
// - with finite taps a zero input adds only products of +-0, which change no sum except
//   for the sign of a zero one, but still extends the span it covers.
inline bool taps_are_consecutive(double kernel_step, std::size_t taps, double step, std::int64_t lowest,
                                 std::int64_t highest) {
    return kernel_step == step && exact_step(step) && taps <= static_cast<std::size_t>(max_exact_index) &&
           lowest >= -max_exact_index && highest <= max_exact_index;
}

template <typename U>
inline bool taps_are_consecutive(double kernel_step, std::size_t taps, const SparseWaveform<U>& waveform) {
    return !waveform.samples.empty() &&
           taps_are_consecutive(kernel_step, taps, waveform.time_step, waveform.samples.front().first,
                                waveform.samples.back().first);
}

// Result samples stay sorted because each input adds only at or after its own index; the
// sum below is what the result holds when the kernel step equals the input step, and a
// bound otherwise (used only to reserve).
template <typename U>
inline std::size_t convolution_size_hint(const std::vector<std::pair<std::int64_t, U>>& input, std::size_t taps) {
    std::size_t size = taps;
    for (std::size_t n = 1; n < input.size(); ++n) {
        const std::uint64_t gap =
            static_cast<std::uint64_t>(input[n].first) - static_cast<std::uint64_t>(input[n - 1].first);
        size += gap < taps ? static_cast<std::size_t>(gap) : taps;
    }
    return size;
}

}  // namespace detail

// T = double convolves analogue waveforms, T = int the 16-bit ADC samples of the trigger.
// The result lies on the input's grid. Every tap stores or touches a result sample, even
// a zero one. A tap that lands between samples stored by earlier inputs (kernel step
// coarser than the input step) adds to the next stored sample instead of creating its own.
// Integer results are exact sums of full products (16-bit samples widened, never
// truncated); a sum beyond the int range saturates at INT_MIN or INT_MAX instead of
// overflowing.
template <typename T>
struct SparseConvolution {
    double time_step;
    std::vector<T> kernel;

    template <typename U>
    SparseWaveform<T> convolve(const SparseWaveform<U>& waveform) const {
        SparseWaveform<T> result(waveform.time_step);
        std::vector<std::pair<std::int64_t, std::int64_t>> wide;
        convolve_into(waveform, result, wide);
        return result;
    }

    // The same into `result`, whose samples are replaced (their storage is reused); `wide`
    // is working memory for integer sums that may saturate.
    template <typename U>
    void convolve_into(const SparseWaveform<U>& waveform, SparseWaveform<T>& result,
                       std::vector<std::pair<std::int64_t, std::int64_t>>& wide) const {
        static_assert(std::is_floating_point_v<T> ||
                          (std::is_integral_v<T> && std::is_integral_v<U> && sizeof(T) <= 4 && sizeof(U) <= 4),
                      "unsupported convolution types");
        result.time_step = waveform.time_step;
        result.samples.clear();
        if (kernel.empty() || waveform.samples.empty()) {
            return;
        }
        if constexpr (std::is_floating_point_v<T>) {
            accumulate_into(waveform, result.samples);
        } else if (detail::taps_are_consecutive(time_step, kernel.size(), waveform) && fits_in_int<U>()) {
            accumulate_into(waveform, result.samples);
        } else {
            wide.clear();
            accumulate_into(waveform, wide);
            result.samples.reserve(wide.size());
            for (const auto& [index, value] : wide) {
                result.samples.emplace_back(
                    index, static_cast<T>(std::clamp<std::int64_t>(value, std::numeric_limits<T>::min(),
                                                                   std::numeric_limits<T>::max())));
            }
        }
    }

private:
    template <typename Acc, typename U>
    static Acc contribution(U x, T tap) {
        if constexpr (std::is_floating_point_v<T>) {
            return static_cast<Acc>(x * tap);
        } else {
            return static_cast<Acc>(static_cast<std::int64_t>(x) * static_cast<std::int64_t>(tap));
        }
    }

    // With consecutive taps every result sample receives at most one contribution per tap,
    // so the largest sample magnitude of U times sum|tap| bounds every partial sum; below
    // the int range (with margin for the rounding of the double sum) int arithmetic is exact.
    template <typename U>
    bool fits_in_int() const {
        const double largest = std::max(std::abs(static_cast<double>(std::numeric_limits<U>::min())),
                                        static_cast<double>(std::numeric_limits<U>::max()));
        double taps = 0;
        for (const T tap : kernel) {
            taps += std::abs(static_cast<double>(tap));
        }
        return largest * taps < 2e9;
    }

    template <typename U, typename Acc>
    void accumulate_into(const SparseWaveform<U>& waveform, std::vector<std::pair<std::int64_t, Acc>>& out) const {
        const std::size_t taps = kernel.size();
        out.reserve(detail::convolution_size_hint(waveform.samples, taps));
        // Work per input is its taps.
        const auto work = static_cast<unsigned>(std::min<std::size_t>(taps, detail::PollCounter::stride));
        detail::PollCounter poll;
        // Consecutive taps: the samples at or after i form one unbroken run, so tap k lands
        // at a fixed offset into it.
        if (detail::taps_are_consecutive(time_step, taps, waveform)) {
            for (const auto& [i, x] : waveform.samples) {
                poll.tick(work);
                std::size_t k = 0;
                if (!out.empty() && out.back().first >= i) {
                    const std::size_t stored = static_cast<std::size_t>(out.back().first - i) + 1;
                    const std::size_t first = out.size() - stored;
                    const std::size_t overlap = stored < taps ? stored : taps;
                    for (; k < overlap; ++k) {
                        detail::accumulate_wide(out[first + k].second, contribution<Acc>(x, kernel[k]));
                    }
                }
                for (; k < taps; ++k) {
                    out.emplace_back(i + static_cast<std::int64_t>(k), contribution<Acc>(x, kernel[k]));
                }
            }
            return;
        }
        for (const auto& [i, x] : waveform.samples) {
            poll.tick(work);
            const double t0 = static_cast<double>(i) * waveform.time_step;
            auto lower = detail::lower_bound_index(out, i);
            std::size_t cursor = static_cast<std::size_t>(lower - out.begin());
            bool active = cursor < out.size();
            for (std::size_t k = 0; k < taps; ++k) {
                const double t = static_cast<double>(k) * time_step + t0;
                const std::int64_t j = deravirazev::time_to_index(t, waveform.time_step);
                const Acc c = contribution<Acc>(x, kernel[k]);
                if (active) {
                    while (cursor < out.size() && out[cursor].first < j) {
                        ++cursor;
                    }
                    if (cursor < out.size()) {
                        detail::accumulate_wide(out[cursor].second, c);
                        continue;
                    }
                    active = false;
                }
                // ">=" rather than "==": a tap that maps before the last sample (a negative
                // kernel step, or rounding of indices beyond 2^53) joins it, keeping the order.
                if (!out.empty() && out.back().first >= j) {
                    detail::accumulate_wide(out.back().second, c);
                } else {
                    out.emplace_back(j, c);
                }
            }
        }
    }
};

}  // namespace deravirazev
