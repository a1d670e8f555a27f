#pragma once
// Camera layouts: trigger patches from pixel positions.

#include <cstdint>
#include <span>
#include <vector>

namespace deravirazev {

// One patch per pixel, for pixels on any grid (hexagonal, square, or irregular): the pixel
// first, then its direct neighbours in increasing pixel order. Direct neighbours are the
// pixels closer than 1.5 times the smallest distance between two pixels (distances as
// std::hypot gives them): the six around a pixel of a hexagonal grid, the eight (diagonals
// included) of a square one. Expected linear time in the number of pixels.
// Throws std::invalid_argument when the lengths differ, for fewer than 2 pixels, for a
// coordinate that is not finite, for two pixels at the same position, and for layouts that
// span more than 2^30 times their smallest distance.
std::vector<std::vector<std::int32_t>> neighbour_patches(std::span<const double> x, std::span<const double> y);

// The smallest distance between two of the pixels, with the same checks.
double smallest_pixel_distance(std::span<const double> x, std::span<const double> y);

}  // namespace deravirazev
