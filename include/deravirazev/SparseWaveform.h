#pragma once
// A waveform on a uniform grid with its origin at time 0 that stores only written samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "deravirazev/Interrupt.h"

namespace deravirazev {

// Puts a time on a grid: nudged away from zero by a thousandth of a step, divided by the
// step and truncated toward zero. A result that is not finite or does not fit in a signed
// 64-bit index (NaN or infinite time, zero step, far-away time) would make the cast
// undefined, so it is reported instead.
namespace detail {

inline double grid_position(double time, double time_step) {
    const double epsilon = 0.001 * time_step;
    return time >= 0 ? (time + epsilon) / time_step : (time - epsilon) / time_step;
}

// Truncation is defined for -2^63 - 1 < u < 2^63; no double lies strictly between
// -2^63 - 1 and -2^63. NaN fails both comparisons.
inline bool position_fits(double u) { return u >= -9223372036854775808.0 && u < 9223372036854775808.0; }

// Whether time_to_index accepts the time.
inline bool fits_grid(double time, double time_step) { return position_fits(grid_position(time, time_step)); }

// A time in a message: six decimals and "s" as elsewhere, but nan, inf and -inf as Python
// writes them (std::to_string would give "nans" or "-nans").
inline std::string time_text(double time) {
    if (std::isnan(time)) return "nan";
    if (std::isinf(time)) return time > 0 ? "inf" : "-inf";
    return std::to_string(time) + "s";
}

inline constexpr const char* off_grid_message = "Time is not finite or too large for the time grid: ";

}  // namespace detail

inline std::int64_t time_to_index(double time, double time_step) {
    const double u = detail::grid_position(time, time_step);
    if (!detail::position_fits(u)) {
        throw std::invalid_argument(detail::off_grid_message + detail::time_text(time) + ".");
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
        target =
            static_cast<T>(std::clamp<std::int64_t>(sum, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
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

// Storage for values that are only ever written before they are read: unlike a vector's
// resize, growing it writes nothing, so that its pages are first touched by the loop that
// fills them (which polls for interrupts) rather than all at once.
template <typename T>
class RawBuffer {
    // Allocation creates such values implicitly: no constructor needs to run.
    static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    RawBuffer() = default;
    RawBuffer(const RawBuffer&) = delete;
    RawBuffer& operator=(const RawBuffer&) = delete;
    ~RawBuffer() { release(); }

    // Room for n values, with unspecified contents.
    T* room(std::size_t n) {
        if (n > capacity_) {
            release();
            data_ = std::allocator<T>().allocate(n);
            capacity_ = n;
        }
        return data_;
    }

    std::size_t capacity() const { return capacity_; }

    void release() {
        if (data_ != nullptr) {
            std::allocator<T>().deallocate(data_, capacity_);
        }
        data_ = nullptr;
        capacity_ = 0;
    }

private:
    T* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// Working memory of the radix sort below, kept by callers that sort again and again.
template <typename T>
struct SortScratch {
    RawBuffer<std::pair<std::int64_t, T>> samples;
    std::vector<std::size_t> offsets;
};

// Sorts (index, value) pairs by index, keeping the order of equal indices. Nearly sorted
// input (PE times in order, disordered only by the spread of the delays) is sorted by
// insertion, at a cost proportional to the displacements. When the moves run ahead of a
// small multiple of the pairs seen, an LSD radix sort on the index relative to the
// smallest one takes over, linear in the number of pairs for the spans that waveforms
// cover (a comparison sort for tiny inputs and enormous spans); insertion never reorders
// equal indices, so the result stays stable.
template <typename T>
void stable_sort_by_index(std::vector<std::pair<std::int64_t, T>>& samples, SortScratch<T>& scratch) {
    using Sample = std::pair<std::int64_t, T>;
    const auto by_index = [](const auto& x, const auto& y) { return x.first < y.first; };
    const std::size_t n = samples.size();
    std::size_t moves = 0;
    bool sorted = true;
    PollCounter poll;
    for (std::size_t k = 1; k < n && sorted; ++k) {
        poll.tick();
        if (samples[k - 1].first <= samples[k].first) {
            continue;
        }
        const Sample moving = samples[k];
        std::size_t m = k;
        for (; m > 0 && samples[m - 1].first > moving.first; --m) {
            samples[m] = samples[m - 1];
        }
        samples[m] = moving;
        moves += k - m;
        sorted = moves <= 2 * k + 64;
    }
    if (sorted) {
        return;
    }
    if (n < 256) {
        std::stable_sort(samples.begin(), samples.end(), by_index);
        return;
    }
    std::int64_t lowest = samples.front().first;
    std::int64_t highest = lowest;
    for (const auto& sample : samples) {
        lowest = sample.first < lowest ? sample.first : lowest;
        highest = sample.first > highest ? sample.first : highest;
    }
    const std::uint64_t span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
    int bits = 0;
    while (bits < 64 && (span >> bits) != 0) {
        ++bits;
    }
    if (bits == 0) {
        return;  // one index throughout
    }
    constexpr int max_digit_bits = 11;
    constexpr int max_passes = 4;
    const int passes = (bits + max_digit_bits - 1) / max_digit_bits;
    if (passes > max_passes) {
        std::stable_sort(samples.begin(), samples.end(), by_index);
        return;
    }
    const int digit_bits = (bits + passes - 1) / passes;
    const std::uint64_t mask = (std::uint64_t{1} << digit_bits) - 1;
    const std::size_t buckets = std::size_t{1} << digit_bits;
    const auto key = [lowest](const Sample& s) {
        return static_cast<std::uint64_t>(s.first) - static_cast<std::uint64_t>(lowest);
    };
    // The counts of every pass from one reading.
    std::vector<std::size_t>& offsets = scratch.offsets;
    offsets.assign(buckets * static_cast<std::size_t>(passes), 0);
    for (const auto& sample : samples) {
        const std::uint64_t k = key(sample);
        for (int pass = 0; pass < passes; ++pass) {
            ++offsets[buckets * static_cast<std::size_t>(pass) + ((k >> (pass * digit_bits)) & mask)];
        }
        poll.tick();
    }
    Sample* from = samples.data();
    Sample* to = scratch.samples.room(n);
    for (int pass = 0; pass < passes; ++pass) {
        std::size_t* offset = offsets.data() + buckets * static_cast<std::size_t>(pass);
        std::size_t total = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t count = offset[b];
            offset[b] = total;
            total += count;
        }
        const int shift = pass * digit_bits;
        for (std::size_t i = 0; i < n; ++i) {
            to[offset[(key(from[i]) >> shift) & mask]++] = from[i];
            poll.tick();
        }
        std::swap(from, to);
    }
    if (from != samples.data()) {
        std::copy(from, from + n, samples.data());
    }
}

template <typename T>
void stable_sort_by_index(std::vector<std::pair<std::int64_t, T>>& samples) {
    SortScratch<T> scratch;
    stable_sort_by_index(samples, scratch);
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
    std::vector<T> get_samples(double start, double end) const { return get_samples(start, end, T{}); }

    // The same, with absent samples reading `absent`.
    std::vector<T> get_samples(double start, double end, T absent) const {
        if (start > end) {
            throw std::invalid_argument("End time must be greater than start time.");
        }
        const std::int64_t i0 = time_to_index(start);
        const std::int64_t i1 = time_to_index(end);
        // The grid rule is monotonic, so i1 >= i0; the unsigned difference cannot overflow.
        // A count beyond max_size() makes the vector throw std::length_error.
        const std::uint64_t count = static_cast<std::uint64_t>(i1) - static_cast<std::uint64_t>(i0);
        std::vector<T> result(static_cast<std::size_t>(count), absent);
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
