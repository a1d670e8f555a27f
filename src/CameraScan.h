#pragma once
// The ADC samples of a whole camera and the search for camera triggers (patch sums) over
// them. Private to the core library.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "deravirazev/PatchTrigger.h"
#include "deravirazev/SparseWaveform.h"

namespace deravirazev::detail {

// The ADC samples of the pixels that have any, in ascending pixel order, kept as runs of
// consecutive sample indices: in night-sky background a pixel's samples form a few long
// runs, which this stores at two bytes a sample instead of sixteen for (index, value) pairs.
class CameraSamples {
public:
    struct Run {
        std::int64_t first;  // sample index of values[begin]
        std::size_t begin;
        std::size_t size;
    };

    void clear();

    // Appends a pixel above all pixels added so far; one without samples is left out.
    void add(std::int32_t pixel, const SparseWaveform<unsigned short>& adc);

    std::size_t pixels() const { return pixel_.size(); }
    std::int32_t pixel(std::size_t slot) const { return pixel_[slot]; }

    // The slot of a pixel, or pixels() when it has no samples.
    std::size_t slot_of(std::int32_t pixel) const;

    std::span<const Run> runs(std::size_t slot) const {
        return std::span<const Run>(runs_).subspan(first_run_[slot], first_run_[slot + 1] - first_run_[slot]);
    }
    const unsigned short* values(const Run& run) const { return values_.data() + run.begin; }

    std::size_t bytes() const;
    void release_above(std::size_t cap);

private:
    std::vector<std::int32_t> pixel_;
    std::vector<std::size_t> first_run_{0};  // per slot, then the end
    std::vector<Run> runs_;
    std::vector<unsigned short> values_;
};

// What the scan needs of the camera: the trigger filter and its normalisation, and the
// retrigger and placement rule of the pixel trigger.
struct CameraTriggerSettings {
    std::span<const int> kernel;
    int norm;
    int waveform_samples;
    int retrigger_offset;
    double adc_step;
};

// Working memory of find_camera_triggers, kept from call to call.
struct CameraTriggerScratch {
    struct Piece {
        std::int64_t first;
        std::int64_t last;
        const unsigned short* values;
        double baseline;
        std::size_t cluster;
    };
    struct Cluster {
        std::int64_t first;
        std::int64_t last;
        std::size_t offset;  // of its first sum in `sums`, after K - 1 leading zeros
    };
    struct Crossing {
        std::int64_t first;
        std::int64_t last;
        std::int32_t patch;
    };
    std::vector<Piece> pieces;
    std::vector<std::size_t> order;
    std::vector<Cluster> clusters;
    std::vector<double> sums;
    std::vector<double> taps;
    std::vector<Crossing> crossings;
    std::vector<std::size_t> active;  // heap of crossings by patch

    std::size_t bytes() const;
    void release_above(std::size_t cap);
};

// The camera triggers, ascending in time, into `triggers` (cleared first). `baselines` holds
// the trigger's baseline for each slot of `samples`. Deterministic.
void find_camera_triggers(const CameraSamples& samples, const PatchTrigger& trigger, std::span<const double> baselines,
                          const CameraTriggerSettings& settings, CameraTriggerScratch& scratch,
                          std::vector<CameraTrigger>& triggers);

}  // namespace deravirazev::detail
