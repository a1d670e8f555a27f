#pragma once
// Sizing of the rings that the fast convolution paths index with a mask. Private to the
// core library.

#include <algorithm>
#include <bit>
#include <cstddef>

namespace deravirazev::detail {

// Rings of accumulators that an input adds a run of products to: much longer than the
// run, they rarely split it at their end.
inline constexpr std::size_t min_accumulator_ring = 1024;

// The smallest power of two that holds `needed` slots and is at least `minimum` (itself a
// power of two).
inline std::size_t ring_size(std::size_t needed, std::size_t minimum = 1) {
    return std::bit_ceil(std::max(needed, minimum));
}

}  // namespace deravirazev::detail
