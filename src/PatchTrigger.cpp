/*
 * Validates a PatchTrigger's settings at construction and resolves each pixel's baseline level.
 * The constructor checks every patch for emptiness, negative pixel numbers and repeated pixel
 * numbers, and keeps the largest pixel number it sees. It then checks that pixel_clip is positive
 * and finite and that the threshold and baseline levels are finite. Any failure throws
 * std::invalid_argument naming the patch or pixel. baseline_of then reads the baseline variant:
 * one level for every pixel, a per-pixel list, or, for any other alternative, the offset its
 * caller passes.
 */
#include "deravirazev/PatchTrigger.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace deravirazev {

PatchTrigger::PatchTrigger(std::vector<std::vector<std::int32_t>> patches, double pixel_clip, double threshold,
                           Baseline baseline)
    : patches_(std::move(patches)), pixel_clip_(pixel_clip), threshold_(threshold), baseline_(std::move(baseline)) {
    if (patches_.empty()) throw std::invalid_argument("PatchTrigger: patches must not be empty.");
    std::vector<std::int32_t> sorted;
    for (std::size_t k = 0; k < patches_.size(); ++k) {
        const std::vector<std::int32_t>& patch = patches_[k];
        const std::string name = "PatchTrigger: patch " + std::to_string(k);
        if (patch.empty()) throw std::invalid_argument(name + " is empty.");
        // A sorted copy makes both checks cheap: the smallest number sits at the front, and a
        // repeat sits next to its twin, so patch {5, 2, 5} sorts to {2, 5, 5} and adjacent_find
        // stops at 5.
        sorted.assign(patch.begin(), patch.end());
        std::sort(sorted.begin(), sorted.end());
        if (sorted.front() < 0) {
            throw std::invalid_argument(name + " lists a negative pixel number (" + std::to_string(sorted.front()) +
                                        ").");
        }
        const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
        if (twice != sorted.end()) {
            throw std::invalid_argument(name + " lists pixel " + std::to_string(*twice) + " twice.");
        }
        // sorted.back() is this patch's largest pixel number.
        largest_pixel_ = std::max(largest_pixel_, sorted.back());
    }
    // Written as !(x > 0) so that a NaN clip fails too.
    if (!(pixel_clip_ > 0.0) || !std::isfinite(pixel_clip_)) {
        throw std::invalid_argument("PatchTrigger: pixel_clip must be a positive, finite number.");
    }
    if (!std::isfinite(threshold_)) throw std::invalid_argument("PatchTrigger: threshold must be finite.");
    if (const double* level = std::get_if<double>(&baseline_); level != nullptr && !std::isfinite(*level)) {
        throw std::invalid_argument("PatchTrigger: baseline must be finite.");
    }
    if (const auto* levels = std::get_if<std::vector<double>>(&baseline_)) {
        for (std::size_t p = 0; p < levels->size(); ++p) {
            if (!std::isfinite((*levels)[p])) {
                throw std::invalid_argument("PatchTrigger: the baseline of pixel " + std::to_string(p) +
                                            " is not finite.");
            }
        }
    }
}

double PatchTrigger::baseline_of(std::int32_t pixel, double offset) const {
    if (const double* level = std::get_if<double>(&baseline_)) return *level;
    if (const auto* levels = std::get_if<std::vector<double>>(&baseline_)) {
        // at() throws std::out_of_range for a pixel past the list; a negative pixel becomes a huge
        // size_t and throws the same way.
        return levels->at(static_cast<std::size_t>(pixel));
    }
    // Any other Baseline alternative takes the caller's offset.
    return offset;
}

}  // namespace deravirazev
