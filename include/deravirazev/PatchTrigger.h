#pragma once
// The trigger of an imaging camera: pixel signals summed over patches of neighbouring pixels,
// each pixel's share bounded so that one bright pixel (or an afterpulse) cannot trigger the
// camera alone, and a threshold on the filtered patch sum.

#include <cstdint>
#include <variant>
#include <vector>

namespace deravirazev {

class PatchTrigger {
public:
    // What the trigger subtracts from each pixel's samples, in LSB: the camera's ADC offset
    // (std::monostate), one level for all pixels, or one per pixel.
    using Baseline = std::variant<std::monostate, double, std::vector<double>>;

    // Throws std::invalid_argument for an empty list of patches, an empty patch, a pixel
    // listed twice in one patch, a negative pixel number, a pixel_clip that is not positive
    // and finite, and a threshold or baseline that is not finite. Patches may overlap.
    PatchTrigger(std::vector<std::vector<std::int32_t>> patches, double pixel_clip, double threshold,
                 Baseline baseline = {});

    const std::vector<std::vector<std::int32_t>>& patches() const { return patches_; }
    double pixel_clip() const { return pixel_clip_; }
    double threshold() const { return threshold_; }
    const Baseline& baseline() const { return baseline_; }

    // The largest pixel number that a patch lists.
    std::int32_t largest_pixel() const { return largest_pixel_; }

    // The level subtracted from a pixel's samples, for a camera whose ADC offset is `offset`.
    // A per-pixel baseline must cover the pixel.
    double baseline_of(std::int32_t pixel, double offset) const;

private:
    std::vector<std::vector<std::int32_t>> patches_;
    double pixel_clip_;
    double threshold_;
    Baseline baseline_;
    std::int32_t largest_pixel_ = 0;
};

// A trigger of the whole camera: its time (s), the first patch, in list order, whose
// filtered sum crossed the threshold at the sample that triggered, and where its records
// start: the index of the first of its records (one per pixel, in pixel order) among those
// of the call, -1 where the early handling dropped its window.
struct CameraTrigger {
    double time;
    std::int32_t patch;
    std::int64_t first_record = -1;
};

}  // namespace deravirazev
