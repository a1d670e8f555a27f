#include "deravirazev/Coincidences.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Refusals.h"

namespace deravirazev::coincidences {

namespace {

using refusals::fail;
using refusals::number;

// Below this many hits a bucket is insertion-sorted; above, std::sort bounds the worst case
// (many equal times in one bucket).
constexpr std::size_t insertion_limit = 32;

// Histograms and count tables beyond this many cells would not fit in memory anyway; refused
// before their size overflows.
constexpr double max_cells = 1e12;

}  // namespace

void check_window(double window) {
    if (!std::isfinite(window) || window <= 0.0) {
        fail("window must be finite and > 0 (got " + number(window) + ").");
    }
}

void Coincidences::sort(std::span<const std::int32_t> channels, std::span<const double> times,
                        std::int32_t pmts_per_module) {
    if (channels.size() != times.size()) {
        fail("channels and times differ in length (" + std::to_string(channels.size()) + " and " +
             std::to_string(times.size()) + ").");
    }
    if (pmts_per_module < 1) {
        fail("pmts_per_module must be >= 1 (got " + std::to_string(pmts_per_module) + ").");
    }
    const std::size_t n = channels.size();
    const auto per_module = static_cast<std::size_t>(pmts_per_module);
    std::int32_t top = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (channels[i] < 0) {
            fail("channels[" + std::to_string(i) + "] is " + std::to_string(channels[i]) + "; channels must be >= 0.");
        }
        if (!std::isfinite(times[i])) {
            fail("times[" + std::to_string(i) + "] is " + number(times[i]) + "; times must be finite.");
        }
        top = std::max(top, channels[i]);
    }
    const std::size_t modules = top < 0 ? 0 : static_cast<std::size_t>(top) / per_module + 1;

    // Counting sort by module, keeping the input order within a module.
    module_offsets_.assign(modules + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        ++module_offsets_[static_cast<std::size_t>(channels[i]) / per_module + 1];
    }
    for (std::size_t m = 0; m < modules; ++m) {
        module_offsets_[m + 1] += module_offsets_[m];
    }
    hits_.resize(n);
    next_.assign(module_offsets_.begin(), module_offsets_.end());
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(channels[i]);
        hits_[next_[c / per_module]++] = {times[i], static_cast<std::int32_t>(c % per_module)};
    }

    const auto before = [](const Hit& a, const Hit& b) { return a.time < b.time || (a.time == b.time && a.pmt < b.pmt); };
    for (std::size_t m = 0; m < modules; ++m) {
        Hit* first = hits_.data() + module_offsets_[m];
        const std::size_t count = module_offsets_[m + 1] - module_offsets_[m];
        bool sorted = true;
        double lo = count > 0 ? first[0].time : 0.0;
        double hi = lo;
        for (std::size_t i = 1; i < count; ++i) {
            sorted = sorted && !before(first[i], first[i - 1]);
            lo = std::min(lo, first[i].time);
            hi = std::max(hi, first[i].time);
        }
        if (sorted) {
            continue;
        }
        if (!(hi - lo > 0.0) || !std::isfinite(hi - lo)) {
            std::sort(first, first + count, before);
            continue;
        }
        // Equal buckets over [lo, hi]: most hold a hit or two, placed in bucket order, then
        // sorted within their bucket.
        buckets_.assign(count + 1, 0);
        scratch_.resize(count);
        const double scale = static_cast<double>(count) / (hi - lo);
        const std::size_t last = count - 1;
        const auto bucket_of = [=](double t) { return std::min(static_cast<std::size_t>((t - lo) * scale), last); };
        for (std::size_t i = 0; i < count; ++i) {
            ++buckets_[bucket_of(first[i].time) + 1];
        }
        for (std::size_t b = 0; b < count; ++b) {
            buckets_[b + 1] += buckets_[b];
        }
        for (std::size_t i = 0; i < count; ++i) {
            scratch_[buckets_[bucket_of(first[i].time)]++] = first[i];
        }
        // Each bucket's end is now where the next one started.
        std::size_t begin = 0;
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t end = buckets_[b];
            Hit* bucket = scratch_.data() + begin;
            const std::size_t size = end - begin;
            if (size > insertion_limit) {
                std::sort(bucket, bucket + size, before);
            } else {
                for (std::size_t i = 1; i < size; ++i) {
                    const Hit value = bucket[i];
                    std::size_t j = i;
                    for (; j > 0 && before(value, bucket[j - 1]); --j) {
                        bucket[j] = bucket[j - 1];
                    }
                    bucket[j] = value;
                }
            }
            begin = end;
        }
        std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(count), first);
    }
}

const std::vector<Coincidence>& Coincidences::find(std::span<const std::int32_t> channels,
                                                   std::span<const double> times, std::int32_t pmts_per_module,
                                                   double window) {
    check_window(window);
    sort(channels, times, pmts_per_module);
    found_.clear();
    stamps_.assign(static_cast<std::size_t>(pmts_per_module), 0);
    std::uint32_t run = 0;
    for (std::size_t m = 0; m < modules(); ++m) {
        const Hit* hits = hits_.data();
        const std::size_t end = module_offsets_[m + 1];
        std::size_t i = module_offsets_[m];
        while (i < end) {
            const double first = hits[i].time;
            const double limit = first + window;
            if (++run == 0) {  // the stamps wrapped: start them again
                std::fill(stamps_.begin(), stamps_.end(), 0);
                run = 1;
            }
            std::int32_t distinct = 0;
            std::size_t j = i;
            for (; j < end && hits[j].time <= limit; ++j) {
                std::uint32_t& stamp = stamps_[static_cast<std::size_t>(hits[j].pmt)];
                distinct += stamp != run;
                stamp = run;
            }
            if (distinct >= 2) {
                found_.push_back({static_cast<std::int32_t>(m), first, distinct});
            }
            i = j;
        }
    }
    return found_;
}

void Coincidences::pair_time_differences(std::int32_t pmts_per_module, double window, std::size_t bins,
                                         std::int64_t* counts, double* edges) const {
    check_window(window);
    if (bins < 1) {
        fail("bins must be >= 1 (got 0).");
    }
    const auto n = static_cast<std::size_t>(pmts_per_module);
    const std::size_t pairs = n * (n - 1) / 2;
    const double cells = static_cast<double>(modules()) * static_cast<double>(pairs) * static_cast<double>(bins);
    if (cells > max_cells) {
        fail("the histograms would have " + number(cells) + " cells; use fewer bins or PMTs per module.");
    }
    const double width = 2.0 * window / static_cast<double>(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        edges[k] = -window + static_cast<double>(k) * width;
    }
    edges[bins] = window;
    std::fill_n(counts, modules() * pairs * bins, std::int64_t{0});
    const double scale = static_cast<double>(bins) / (2.0 * window);
    // The bin whose [edge, next edge) holds dt, the last one closed, as numpy.histogram takes it.
    const auto bin_of = [&](double dt) {
        std::size_t k = std::min(static_cast<std::size_t>(std::max((dt + window) * scale, 0.0)), bins - 1);
        if (dt < edges[k] && k > 0) {
            --k;
        } else if (k + 1 < bins && dt >= edges[k + 1]) {
            ++k;
        }
        return k;
    };
    for (std::size_t m = 0; m < modules(); ++m) {
        const std::size_t end = module_offsets_[m + 1];
        std::int64_t* module_counts = counts + m * pairs * bins;
        for (std::size_t i = module_offsets_[m]; i < end; ++i) {
            const Hit& a = hits_[i];
            for (std::size_t j = i + 1; j < end && hits_[j].time - a.time <= window; ++j) {
                const Hit& b = hits_[j];
                if (a.pmt == b.pmt) {
                    continue;
                }
                const bool ordered = a.pmt < b.pmt;
                const Hit& low = ordered ? a : b;
                const Hit& high = ordered ? b : a;
                const std::size_t pair = pair_index(static_cast<std::size_t>(low.pmt),
                                                    static_cast<std::size_t>(high.pmt), n);
                ++module_counts[pair * bins + bin_of(high.time - low.time)];
            }
        }
    }
}

void check_layout(const SliceLayout& layout) {
    if (!std::isfinite(layout.slice_length) || layout.slice_length <= 0.0) {
        fail("slice_length must be finite and > 0 (got " + number(layout.slice_length) + ").");
    }
    if (!std::isfinite(layout.start)) {
        fail("start must be finite (got " + number(layout.start) + ").");
    }
    if (layout.min_multiplicity < 2 || layout.max_multiplicity < layout.min_multiplicity) {
        fail("multiplicities must satisfy 2 <= min_multiplicity <= max_multiplicity (got " +
             std::to_string(layout.min_multiplicity) + " and " + std::to_string(layout.max_multiplicity) + ").");
    }
    const double cells = static_cast<double>(layout.num_modules) * static_cast<double>(layout.num_slices) *
                         static_cast<double>(layout.multiplicities());
    if (cells > max_cells) {
        fail("the counts would have " + number(cells) + " cells (" + std::to_string(layout.num_modules) +
             " modules x " + std::to_string(layout.num_slices) + " slices x " +
             std::to_string(layout.multiplicities()) + " multiplicities); use longer slices or fewer modules.");
    }
}

std::size_t slices_reaching(std::span<const double> times, double start, double slice_length) {
    double latest = -1.0;
    for (const double t : times) {
        if (t >= start && std::isfinite(t)) {
            latest = std::max(latest, std::floor((t - start) / slice_length));
        }
    }
    if (latest + 1.0 > max_cells) {
        fail("the coincidences span " + number(latest + 1.0) + " slices of " + number(slice_length) +
             " s; use longer slices.");
    }
    return static_cast<std::size_t>(latest + 1.0);
}

std::size_t modules_reaching(std::span<const std::int64_t> modules) {
    std::int64_t top = -1;
    for (const std::int64_t m : modules) {
        if (m < 0) {
            fail("modules must be >= 0 (got " + std::to_string(m) + ").");
        }
        top = std::max(top, m);
    }
    if (static_cast<double>(top) + 1.0 > max_cells) {
        fail("module " + std::to_string(top) + " is beyond any table of counts.");
    }
    return static_cast<std::size_t>(top + 1);
}

void slice_counts(std::span<const std::int64_t> modules, std::span<const double> times,
                  std::span<const std::int32_t> multiplicities, const SliceLayout& layout, std::int64_t* counts) {
    check_layout(layout);
    if (modules.size() != times.size() || multiplicities.size() != times.size()) {
        fail("module, time and multiplicity differ in length.");
    }
    const std::size_t columns = layout.multiplicities();
    std::fill_n(counts, layout.num_modules * layout.num_slices * columns, std::int64_t{0});
    const auto slices = static_cast<double>(layout.num_slices);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::int64_t m = modules[i];
        const std::int32_t k = multiplicities[i];
        const double slice = std::floor((times[i] - layout.start) / layout.slice_length);
        if (m < 0 || static_cast<std::uint64_t>(m) >= layout.num_modules || k < layout.min_multiplicity ||
            k > layout.max_multiplicity || !(slice >= 0.0 && slice < slices)) {
            continue;
        }
        const std::size_t cell = (static_cast<std::size_t>(m) * layout.num_slices + static_cast<std::size_t>(slice)) *
                                     columns +
                                 static_cast<std::size_t>(k - layout.min_multiplicity);
        ++counts[cell];
    }
}

}  // namespace deravirazev::coincidences
