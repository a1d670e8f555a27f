#pragma once
// Coincidences between the PMTs of multi-PMT modules: hits grouped into runs per module, their
// counts per time slice, and the hit-time differences of every PMT pair. A hit's channel is
// module * pmts_per_module + PMT. Hits may come in any order; they are sorted per module by
// time (ties by channel) into buffers that a Coincidences object keeps from call to call.
// Input sorted by channel then time (as the sources give it) is merged module by module, and
// input sorted by time then channel is read once, without sorting.
// Invalid inputs throw std::invalid_argument with a message that names the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace deravirazev::coincidences {

struct Coincidence {
    std::int32_t module;
    double time;                // of the run's first hit
    std::int32_t multiplicity;  // distinct PMTs in the run
};

// Index of the pair (a, b), a < b, among the n (n - 1) / 2 pairs of n PMTs in lexicographic
// order: (0, 1), (0, 2), ..., (0, n - 1), (1, 2), ...
inline std::size_t pair_index(std::size_t a, std::size_t b, std::size_t n) {
    return a * (2 * n - a - 1) / 2 + b - a - 1;
}

class Coincidences {
public:
    // Per module, hits sorted by time (ties by channel): a run starts at the first hit not in a
    // run yet and takes every hit up to and including its time + window; the next starts at the
    // first hit beyond. Runs of at least two distinct PMTs, sorted by module then time.
    // window finite and > 0, pmts_per_module >= 1, channels >= 0.
    const std::vector<Coincidence>& find(std::span<const std::int32_t> channels, std::span<const double> times,
                                         std::int32_t pmts_per_module, double window);

    // Number of modules (largest channel / pmts_per_module + 1) of the last call to sort().
    std::size_t modules() const { return module_offsets_.empty() ? 0 : module_offsets_.size() - 1; }

    // The histograms of t_b - t_a of every pair of hits of PMTs a < b of one module with
    // |t_b - t_a| <= window, in `bins` equal bins over [-window, window] (the last one closed).
    // Writes modules() x pairs x bins counts into `counts` (zeroed first) and bins + 1 edges;
    // call sort() first. Hits of one PMT are not paired.
    void pair_time_differences(std::int32_t pmts_per_module, double window, std::size_t bins, std::int64_t* counts,
                               double* edges) const;

    // Checks the inputs and sorts the hits per module, for pair_time_differences().
    void sort(std::span<const std::int32_t> channels, std::span<const double> times, std::int32_t pmts_per_module);

private:
    struct Hit {
        double time;
        std::int32_t pmt;
    };
    enum class Order { by_channel, by_time, none };
    // Checks the inputs; returns their order and the largest channel (-1 when empty).
    static Order check(std::span<const std::int32_t> channels, std::span<const double> times,
                       std::int32_t pmts_per_module, std::int32_t& top);
    // Counting sort by module into hits_, keeping the input order within a module.
    void gather(std::span<const std::int32_t> channels, std::span<const double> times, std::size_t per_module,
                std::size_t modules);
    // The `count` (>= 1) hits hit(0), hit(1), ..., their times within [lo, hi], sorted by time
    // then PMT into scratch_.
    template <typename HitAt>
    const Hit* bucketed(std::size_t count, HitAt hit, double lo, double hi);
    // Sorts module m's hits in hits_ and returns them.
    const Hit* sort_module(std::size_t m);
    // The runs of one module's sorted hits, appended to found_.
    void runs(std::int32_t module, const Hit* hits, std::size_t count, double window);
    void find_by_channel(std::span<const std::int32_t> channels, std::span<const double> times,
                         std::int32_t pmts_per_module, double window);
    void find_by_time(std::span<const std::int32_t> channels, std::span<const double> times,
                      std::int32_t pmts_per_module, std::size_t modules, double window);

    std::vector<Hit> hits_;                    // per module, sorted by time then PMT
    std::vector<std::size_t> module_offsets_;  // module m: hits_[offsets[m], offsets[m + 1])
    std::vector<std::size_t> next_;
    std::vector<Hit> scratch_;
    std::vector<std::uint32_t> buckets_;
    std::vector<std::uint32_t> stamps_;
    std::uint32_t run_ = 0;
    struct Open {
        double first;
        double limit;
        std::uint64_t run;
        std::int32_t distinct;
    };
    std::vector<Open> open_;
    std::vector<std::uint64_t> seen_;
    std::vector<Coincidence> closed_;
    std::vector<Coincidence> found_;
};

// Throws std::invalid_argument unless window is finite and > 0.
void check_window(double window);

// Where counts go in slice_counts: module, slice and multiplicity of a coincidence, or no slot.
struct SliceLayout {
    double slice_length;
    double start;
    std::int32_t min_multiplicity;
    std::int32_t max_multiplicity;
    std::size_t num_modules;
    std::size_t num_slices;
    std::size_t multiplicities() const { return static_cast<std::size_t>(max_multiplicity - min_multiplicity + 1); }
};

// The number of slices that reaches the latest time at or after `start` (0 when there is none)
// and of modules that holds the largest module (0 when empty), for a layout without them.
std::size_t slices_reaching(std::span<const double> times, double start, double slice_length);
std::size_t modules_reaching(std::span<const std::int64_t> modules);

// Counts per module, slice (floor((time - start) / slice_length)) and multiplicity
// (min..max): num_modules x num_slices x multiplicities int64 into `counts`, zeroed first.
// Coincidences outside the layout are left out.
void slice_counts(std::span<const std::int64_t> modules, std::span<const double> times,
                  std::span<const std::int32_t> multiplicities, const SliceLayout& layout, std::int64_t* counts);

// Throws std::invalid_argument unless the layout is usable.
void check_layout(const SliceLayout& layout);

}  // namespace deravirazev::coincidences
