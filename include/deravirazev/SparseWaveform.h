#pragma once
// A waveform on a uniform grid with its origin at time 0 that stores only written samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace deravirazev {

// Puts a time on a grid: nudged away from zero by a thousandth of a step, divided by the
// step and truncated toward zero. A result that is not finite or does not fit in a signed
// 64-bit index (NaN or infinite time, zero step, far-away time) would make the cast
// undefined, so it is reported instead.
inline std::int64_t time_to_index(double time, double time_step) {
    const double epsilon = 0.001 * time_step;
    const double u = time >= 0 ? (time + epsilon) / time_step : (time - epsilon) / time_step;
    // Truncation is defined for -2^63 - 1 < u < 2^63; no double lies strictly between
    // -2^63 - 1 and -2^63. NaN fails both comparisons.
    if (!(u >= -9223372036854775808.0 && u < 9223372036854775808.0)) {
        throw std::invalid_argument("Time is not finite or too large for the time grid: " +
                                    std::to_string(time) + "s.");
    }
    return static_cast<std::int64_t>(u);
}

namespace detail {

// Adds into a stored sample. Unsigned samples wrap (16-bit ADC words add modulo 65536);
// signed integers saturate instead of overflowing.
template <typename T>
inline void accumulate(T& target, T value) {
    if constexpr (std::is_floating_point_v<T>) {
        target += value;
    } else if constexpr (std::is_unsigned_v<T>) {
        target = static_cast<T>(target + value);
    } else {
        static_assert(std::is_signed_v<T> && sizeof(T) <= 4, "unsupported sample type");
        const std::int64_t sum = static_cast<std::int64_t>(target) + static_cast<std::int64_t>(value);
        target = static_cast<T>(std::clamp<std::int64_t>(sum, std::numeric_limits<T>::min(),
                                                         std::numeric_limits<T>::max()));
    }
}

template <typename T>
inline auto lower_bound_index(std::vector<std::pair<std::int64_t, T>>& samples, std::int64_t index) {
    return std::lower_bound(samples.begin(), samples.end(), index,
                            [](const std::pair<std::int64_t, T>& s, std::int64_t n) { return s.first < n; });
}

template <typename T>
inline auto lower_bound_index(const std::vector<std::pair<std::int64_t, T>>& samples, std::int64_t index) {
    return std::lower_bound(samples.begin(), samples.end(), index,
                            [](const std::pair<std::int64_t, T>& s, std::int64_t n) { return s.first < n; });
}

}  // namespace detail

template <typename T>
struct SparseWaveform {
    double time_step;
    std::vector<std::pair<std::int64_t, T>> samples;  // strictly ascending index

    explicit SparseWaveform(double time_step) : time_step(time_step) {}

    std::int64_t time_to_index(double time) const { return deravirazev::time_to_index(time, time_step); }

    // Writes in ascending time order append without a search.
    void add_sample(double time, T value) {
        const std::int64_t n = time_to_index(time);
        if (samples.empty() || samples.back().first < n) {
            samples.emplace_back(n, value);
            return;
        }
        auto it = detail::lower_bound_index(samples, n);
        if (it->first == n) {
            detail::accumulate(it->second, value);
        } else {
            samples.emplace(it, n, value);
        }
    }

    // Samples from start (inclusive) to end (exclusive); absent samples read as 0.
    std::vector<T> get_samples(double start, double end) const {
        if (start > end) {
            throw std::invalid_argument("End time must be greater than start time.");
        }
        const std::int64_t i0 = time_to_index(start);
        const std::int64_t i1 = time_to_index(end);
        // The grid rule is monotonic, so i1 >= i0; the unsigned difference cannot overflow.
        // A count beyond max_size() makes the vector throw std::length_error.
        const std::uint64_t count = static_cast<std::uint64_t>(i1) - static_cast<std::uint64_t>(i0);
        std::vector<T> result(static_cast<std::size_t>(count), T{});
        for (auto it = detail::lower_bound_index(samples, i0); it != samples.end() && it->first < i1; ++it) {
            result[static_cast<std::size_t>(it->first - i0)] = it->second;
        }
        return result;
    }

    T get_sample(double time) const {
        const std::int64_t n = time_to_index(time);
        auto it = detail::lower_bound_index(samples, n);
        return it != samples.end() && it->first == n ? it->second : T{};
    }
};

}  // namespace deravirazev
