/*
 * Finds coincidences of PMT hits within modules. Hits come as parallel channel and time arrays and
 * are checked first. Each module is pmts_per_module consecutive channels. Its hits are taken in
 * time order and cut into greedy windows, and a window is kept when at least two distinct PMTs
 * fall in it. find chooses one of three paths from the order that check reports: a merge straight
 * from channel-sorted input, one streaming pass over time-sorted input, or a counting sort into
 * hits_ followed by a bucket sort per module. gather and sort_module leave the grouped hits in
 * hits_ and module_offsets_, which pair_time_differences reads. The free functions size and fill
 * tables of counts per module, slice and multiplicity, refusing through fail any table beyond
 * max_cells.
 */
#include "deravirazev/Coincidences.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Refusals.h"

namespace deravirazev::coincidences {

namespace {

using refusals::fail;
using refusals::number;

// By time, ties by PMT.
template <typename Hit>
bool before(const Hit& a, const Hit& b) {
    // Strict order used by every sort here, so equal times still sort in one fixed way.
    return a.time < b.time || (a.time == b.time && a.pmt < b.pmt);
}

// With twice as many buckets as hits, the insertion sort after the bucket pass mispredicts a
// branch for few hits (its branches cost more than the larger table of buckets).
constexpr std::size_t buckets_per_hit = 2;

// Division of channels by the PMTs per module through a multiplication: an integer division
// per hit would cost more than the rest of the pass that needs it.
class Divider {
public:
    // For a divisor d > 1 the multiplier is UINT64_MAX / d + 1; for d = 4 that is 2^62, and 10 *
    // 2^62 >> 64 gives 2. Divisor 1 would give a multiplier that wraps, so it takes the path below
    // instead; check refuses 0.
    explicit Divider(std::size_t divisor) : divisor_(divisor), magic_(divisor > 1 ? UINT64_MAX / divisor + 1 : 0) {}
    // Exact for every 32-bit dividend.
    std::size_t operator()(std::uint32_t value) const {
        if (divisor_ == 1) {
            return value;
        }
        __extension__ using Wide = unsigned __int128;
        // The high 64 bits of the 128-bit product are the quotient.
        return static_cast<std::size_t>((static_cast<Wide>(magic_) * value) >> 64);
    }

private:
    std::size_t divisor_;
    std::uint64_t magic_;
};

// Histograms and count tables beyond this many cells would not fit in memory anyway; refused
// before their size overflows.
constexpr double max_cells = 1e12;

}  // namespace

void check_window(double window) {
    if (!std::isfinite(window) || window <= 0.0) {
        fail("window must be finite and > 0 (got " + number(window) + ").");
    }
}

// Refuses mismatched lengths, pmts_per_module below 1, negative channels and non-finite times, all
// through fail. It returns the highest channel in `top`, or -1 when the input is empty. It also
// says whether the input is ascending by channel with times ascending within a channel, or
// ascending by time with ties by channel. Empty input counts as by_channel.
Coincidences::Order Coincidences::check(std::span<const std::int32_t> channels, std::span<const double> times,
                                        std::int32_t pmts_per_module, std::int32_t& top) {
    if (channels.size() != times.size()) {
        fail("channels and times differ in length (" + std::to_string(channels.size()) + " and " +
             std::to_string(times.size()) + ").");
    }
    if (pmts_per_module < 1) {
        fail("pmts_per_module must be >= 1 (got " + std::to_string(pmts_per_module) + ").");
    }
    const std::size_t n = channels.size();
    top = -1;
    bool by_channel = true;
    bool by_time = true;
    // Starting from the first element makes the first comparison hold trivially.
    std::int32_t previous_channel = n > 0 ? channels[0] : 0;
    double previous_time = n > 0 ? times[0] : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t c = channels[i];
        const double t = times[i];
        if (c < 0) {
            fail("channels[" + std::to_string(i) + "] is " + std::to_string(c) + "; channels must be >= 0.");
        }
        if (!std::isfinite(t)) {
            fail("times[" + std::to_string(i) + "] is " + number(t) + "; times must be finite.");
        }
        top = std::max(top, c);
        // Both flags are kept through the whole loop, so every entry is checked for sign and
        // finiteness whichever order wins.
        by_channel &= c > previous_channel || (c == previous_channel && t >= previous_time);
        by_time &= t > previous_time || (t == previous_time && c >= previous_channel);
        previous_channel = c;
        previous_time = t;
    }
    // Input that is both channel- and time-sorted takes the channel path.
    return by_channel ? Order::by_channel : by_time ? Order::by_time : Order::none;
}

// Counting sort of the hits into modules, keeping input order within each module.
// module_offsets_[m] to module_offsets_[m + 1] bounds module m in hits_, and each hit keeps its
// PMT index within the module. `modules` must exceed every channel's module.
void Coincidences::gather(std::span<const std::int32_t> channels, std::span<const double> times, std::size_t per_module,
                          std::size_t modules) {
    const std::size_t n = channels.size();
    const Divider module_of(per_module);
    module_offsets_.assign(modules + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Counts land one slot ahead so that the prefix sum below turns them into start offsets.
        ++module_offsets_[module_of(static_cast<std::uint32_t>(channels[i])) + 1];
    }
    for (std::size_t m = 0; m < modules; ++m) {
        module_offsets_[m + 1] += module_offsets_[m];
    }
    hits_.resize(n);
    // next_ is a running write cursor per module, copied from the offsets so that the offsets
    // survive.
    next_.assign(module_offsets_.begin(), module_offsets_.end());
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint32_t>(channels[i]);
        const std::size_t m = module_of(c);
        hits_[next_[m]++] = {times[i], static_cast<std::int32_t>(c - m * per_module)};
    }
}

// Sorts `count` hits drawn through `hit(i)` into scratch_ and returns a pointer to them. lo and hi
// must bound their times. The result lives in scratch_ and is overwritten by the next call.
template <typename HitAt>
const Coincidences::Hit* Coincidences::bucketed(std::size_t count, HitAt hit, double lo, double hi) {
    if (scratch_.size() < count) {
        scratch_.resize(count);
    }
    Hit* out = scratch_.data();
    const std::size_t buckets = buckets_per_hit * count;
    const double scale = static_cast<double>(buckets) / (hi - lo);
    // A zero span, or one so narrow that the scale overflows, cannot spread hits over buckets, so
    // a plain sort is used; the negated test also catches NaN.
    if (!(hi - lo > 0.0) || !std::isfinite(scale)) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = hit(i);
        }
        std::sort(out, out + count, before<Hit>);
        return out;
    }
    // Equal buckets over [lo, hi]: most hold no hit or one, so that placed in bucket order the
    // hits need an insertion sort that rarely moves one.
    buckets_.assign(buckets + 1, 0);
    const std::size_t last = buckets - 1;
    // t == hi maps to exactly `buckets` and is clamped into the last bucket. For 3 hits, 6
    // buckets, lo 0 and hi 3, the scale is 2: t = 1.2 goes to bucket 2 and t = 3 to bucket 5.
    const auto bucket_of = [=](double t) { return std::min(static_cast<std::size_t>((t - lo) * scale), last); };
    for (std::size_t i = 0; i < count; ++i) {
        ++buckets_[bucket_of(hit(i).time) + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) {
        buckets_[b + 1] += buckets_[b];
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Hit h = hit(i);
        // After the prefix sum each bucket's counter is its next free output position.
        out[buckets_[bucket_of(h.time)]++] = h;
    }
    // Many equal times in one bucket would make the insertion sort quadratic: past a few moves
    // per hit, a general sort takes over.
    std::size_t moves = 0;
    // Allows about 8 moves per hit plus a fixed slack before giving up on insertion.
    const std::size_t budget = 8 * count + 64;
    for (std::size_t i = 1; i < count; ++i) {
        const Hit value = out[i];
        std::size_t j = i;
        for (; j > 0 && before(value, out[j - 1]); --j) {
            out[j] = out[j - 1];
        }
        out[j] = value;
        moves += i - j;
        if (moves > budget) {
            std::sort(out, out + count, before<Hit>);
            break;
        }
    }
    return out;
}

// Checks the input, groups it by module and sorts every module by time, leaving the result in
// hits_ for pair_time_differences.
void Coincidences::sort(std::span<const std::int32_t> channels, std::span<const double> times,
                        std::int32_t pmts_per_module) {
    std::int32_t top = -1;
    check(channels, times, pmts_per_module, top);
    const auto per_module = static_cast<std::size_t>(pmts_per_module);
    // The module count is top / pmts_per_module + 1, so channel 9 with 4 PMTs per module gives 3
    // modules; no hits gives 0.
    gather(channels, times, per_module, top < 0 ? 0 : static_cast<std::size_t>(top) / per_module + 1);
    for (std::size_t m = 0; m < modules(); ++m) {
        sort_module(m);
    }
}

// Sorts module m in place in hits_ and returns its first hit. One pass finds its time range and
// skips the sort when the hits are already in order.
const Coincidences::Hit* Coincidences::sort_module(std::size_t m) {
    Hit* first = hits_.data() + module_offsets_[m];
    const std::size_t count = module_offsets_[m + 1] - module_offsets_[m];
    if (count == 0) {
        return first;
    }
    double lo = first[0].time;
    double hi = lo;
    bool in_order = true;
    for (std::size_t i = 1; i < count; ++i) {
        in_order = in_order && !before(first[i], first[i - 1]);
        lo = std::min(lo, first[i].time);
        hi = std::max(hi, first[i].time);
    }
    if (!in_order) {
        const Hit* done = bucketed(count, [first](std::size_t i) { return first[i]; }, lo, hi);
        // bucketed wrote into scratch_, so the result is copied back into the module's slice.
        std::copy(done, done + count, first);
    }
    return first;
}

// Greedy windows over one module's time-sorted hits. A window starts at the earliest hit not yet
// used and takes every hit up to its time plus `window`, counting distinct PMTs by stamping each
// with the window's number. For times 0, 1, 2, 5 on PMTs 0, 1, 0, 2 and window 2, the first window
// holds 2 distinct PMTs and is kept. The window at 5 holds 1 and is dropped.
void Coincidences::runs(std::int32_t module, const Hit* hits, std::size_t count, double window) {
    std::size_t i = 0;
    while (i < count) {
        const double first = hits[i].time;
        const double limit = first + window;
        // Stamps from an earlier window could equal a reused number, so they are cleared when the
        // counter wraps to 0.
        if (++run_ == 0) {  // the stamps wrapped: start them again
            std::fill(stamps_.begin(), stamps_.end(), 0);
            run_ = 1;
        }
        std::int32_t distinct = 0;
        std::size_t j = i;
        for (; j < count && hits[j].time <= limit; ++j) {
            std::uint32_t& stamp = stamps_[static_cast<std::size_t>(hits[j].pmt)];
            distinct += stamp != run_;
            stamp = run_;
        }
        if (distinct >= 2) {
            found_.push_back({module, first, distinct});
        }
        // The next window starts at the first hit past this one's limit; no hit is shared between
        // windows.
        i = j;
    }
}

void Coincidences::find_by_channel(std::span<const std::int32_t> channels, std::span<const double> times,
                                   std::int32_t pmts_per_module, double window) {
    // A module's channels are contiguous, each one's hits sorted: its hits are merged straight
    // from the input, module by module.
    const std::size_t n = channels.size();
    std::size_t begin = 0;
    while (begin < n) {
        const std::int32_t module = channels[begin] / pmts_per_module;
        const std::int32_t base = module * pmts_per_module;
        const std::int64_t next_module = std::int64_t{base} + pmts_per_module;
        // Channels ascend here, so the module's hits end where channels first reach the next
        // module.
        const std::size_t end = static_cast<std::size_t>(
            std::partition_point(channels.begin() + static_cast<std::ptrdiff_t>(begin), channels.end(),
                                 [next_module](std::int32_t c) { return c < next_module; }) -
            channels.begin());
        const std::int32_t* c = channels.data() + begin;
        const double* t = times.data() + begin;
        const std::size_t count = end - begin;
        // In channel order, equal first and last channels mean the module holds only one PMT.
        if (c[0] == c[count - 1]) {  // one PMT: no coincidence
            begin = end;
            continue;
        }
        // Each channel's first and last hit bound the module's times.
        double lo = t[0];
        double hi = t[0];
        // Each channel's hits are time-sorted, so only its first and last hits can set lo or hi.
        for (std::size_t i = 0; i < count;) {
            const std::int32_t channel = c[i];
            const std::size_t last = static_cast<std::size_t>(
                std::partition_point(c + i, c + count, [channel](std::int32_t x) { return x == channel; }) - c - 1);
            lo = std::min(lo, t[i]);
            hi = std::max(hi, t[last]);
            i = last + 1;
        }
        // Hits are read straight from the input with PMT indices made module-relative, so no
        // gather is needed.
        const auto hit = [c, t, base](std::size_t i) { return Hit{t[i], c[i] - base}; };
        runs(module, bucketed(count, hit, lo, hi), count, window);
        begin = end;
    }
}

// Results come out grouped by module in ascending order, each module's runs in time order, as the
// other two paths give them.
void Coincidences::find_by_time(std::span<const std::int32_t> channels, std::span<const double> times,
                                std::int32_t pmts_per_module, std::size_t modules, double window) {
    // Every module's runs at once, each with its run open until a hit beyond its limit closes
    // it. A run is named by the position of its first hit, so the PMTs' marks never wrap.
    const auto per_module = static_cast<std::size_t>(pmts_per_module);
    const Divider module_of(per_module);
    // A limit of minus infinity makes the first hit of each module open a real run. Closing this
    // empty placeholder records nothing, since its distinct count is 0.
    open_.assign(modules, {0.0, -std::numeric_limits<double>::infinity(), 0, 0});
    seen_.assign(modules * per_module, 0);
    closed_.clear();
    next_.assign(modules + 1, 0);
    // Counts each module's kept runs one slot ahead in next_, for the placement by module below.
    const auto close = [this](std::size_t m, const Open& run) {
        if (run.distinct >= 2) {
            closed_.push_back({static_cast<std::int32_t>(m), run.first, run.distinct});
            ++next_[m + 1];
        }
    };
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto c = static_cast<std::size_t>(channels[i]);
        const double t = times[i];
        const std::size_t m = module_of(static_cast<std::uint32_t>(c));
        Open& run = open_[m];
        // Times ascend across the input, so a hit past the limit closes the module's run for good.
        if (t > run.limit) {
            close(m, run);
            // The run number is i + 1, which is never 0, so it cannot match the zeros seen_ starts
            // with.
            run = {t, t + window, i + 1, 0};
        }
        std::uint64_t& seen = seen_[c];
        // A PMT counts once per run: its mark is compared with the current run number and then set
        // to it.
        run.distinct += seen != run.run;
        seen = run.run;
    }
    for (std::size_t m = 0; m < modules; ++m) {
        close(m, open_[m]);
    }
    // Closed in time order within each module: placed by module, keeping that order.
    for (std::size_t m = 0; m < modules; ++m) {
        next_[m + 1] += next_[m];
    }
    found_.resize(closed_.size());
    // Counting placement: closed_ is in time order, and this pass is stable, so each module's runs
    // keep that order.
    for (const Coincidence& c : closed_) {
        found_[next_[static_cast<std::size_t>(c.module)]++] = c;
    }
}

const std::vector<Coincidence>& Coincidences::find(std::span<const std::int32_t> channels,
                                                   std::span<const double> times, std::int32_t pmts_per_module,
                                                   double window) {
    check_window(window);
    std::int32_t top = -1;
    const Order order = check(channels, times, pmts_per_module, top);
    found_.clear();
    // Only the unsorted path through runs uses the stamps, so they are reset for each call,
    // together with their counter.
    stamps_.assign(static_cast<std::size_t>(pmts_per_module), 0);
    run_ = 0;
    const auto per_module = static_cast<std::size_t>(pmts_per_module);
    const std::size_t modules = top < 0 ? 0 : static_cast<std::size_t>(top) / per_module + 1;
    if (order == Order::by_channel) {
        find_by_channel(channels, times, pmts_per_module, window);
    } else if (order == Order::by_time) {
        find_by_time(channels, times, pmts_per_module, modules, window);
    } else {
        gather(channels, times, per_module, modules);
        for (std::size_t m = 0; m < modules; ++m) {
            runs(static_cast<std::int32_t>(m), sort_module(m), module_offsets_[m + 1] - module_offsets_[m], window);
        }
    }
    return found_;
}

// Histograms, per module and per unordered PMT pair, the time of the higher PMT's hit minus the
// lower one's, over [-window, window]. It reads hits_ and module_offsets_ and needs each module's
// hits sorted by time there. counts must hold modules() * pairs * bins cells, in module, pair, bin
// order, and edges must hold bins + 1 values.
void Coincidences::pair_time_differences(std::int32_t pmts_per_module, double window, std::size_t bins,
                                         std::int64_t* counts, double* edges) const {
    check_window(window);
    if (bins < 1) {
        fail("bins must be >= 1 (got 0).");
    }
    const auto n = static_cast<std::size_t>(pmts_per_module);
    // One PMT per module gives 0 pairs and an empty histogram.
    const std::size_t pairs = n * (n - 1) / 2;
    // Multiplied in double so that the size check itself cannot overflow.
    const double cells = static_cast<double>(modules()) * static_cast<double>(pairs) * static_cast<double>(bins);
    if (cells > max_cells) {
        fail("the histograms would have " + number(cells) + " cells; use fewer bins or PMTs per module.");
    }
    const double width = 2.0 * window / static_cast<double>(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        edges[k] = -window + static_cast<double>(k) * width;
    }
    // The last edge is set exactly, rather than summed, so the top bin ends at window itself.
    edges[bins] = window;
    std::fill_n(counts, modules() * pairs * bins, std::int64_t{0});
    const double scale = static_cast<double>(bins) / (2.0 * window);
    // The bin whose [edge, next edge) holds dt, the last one closed, as numpy.histogram takes it.
    const auto bin_of = [&](double dt) {
        // The estimate from the scale can be off by one through rounding, so it is corrected
        // against the stored edges. With window 1 and 4 bins the edges are -1, -0.5, 0, 0.5, 1,
        // and dt = 1 falls in bin 3.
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
            // Sorted times let the scan stop at the first later hit beyond the window.
            for (std::size_t j = i + 1; j < end && hits_[j].time - a.time <= window; ++j) {
                const Hit& b = hits_[j];
                if (a.pmt == b.pmt) {
                    continue;
                }
                const bool ordered = a.pmt < b.pmt;
                const Hit& low = ordered ? a : b;
                const Hit& high = ordered ? b : a;
                const std::size_t pair =
                    pair_index(static_cast<std::size_t>(low.pmt), static_cast<std::size_t>(high.pmt), n);
                ++module_counts[pair * bins + bin_of(high.time - low.time)];
            }
        }
    }
}

// Refuses a non-positive or non-finite slice length, a non-finite start, multiplicity bounds
// outside 2 <= min <= max, and tables beyond max_cells. The size is again computed in double.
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

// Number of slices from `start` needed to reach the latest finite time at or after it. With start
// 0 and length 10, t = 25 lies in slice 2, so 3 are needed. No such time gives 0.
std::size_t slices_reaching(std::span<const double> times, double start, double slice_length) {
    double latest = -1.0;
    for (const double t : times) {
        if (t >= start && std::isfinite(t)) {
            latest = std::max(latest, std::floor((t - start) / slice_length));
        }
    }
    // Checked while still a double, before the cast to size_t could overflow.
    if (latest + 1.0 > max_cells) {
        fail("the coincidences span " + number(latest + 1.0) + " slices of " + number(slice_length) +
             " s; use longer slices.");
    }
    return static_cast<std::size_t>(latest + 1.0);
}

// Number of modules needed to index the highest module given; an empty list gives 0, and a
// negative entry is refused.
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

// Fills counts with one cell per module, slice and multiplicity. Entries outside the layout's
// modules, slices or multiplicity range are skipped silently rather than refused.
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
        // The negated slice test also drops NaN slices.
        if (m < 0 || static_cast<std::uint64_t>(m) >= layout.num_modules || k < layout.min_multiplicity ||
            k > layout.max_multiplicity || !(slice >= 0.0 && slice < slices)) {
            continue;
        }
        // Row-major: module, then slice, then multiplicity counted from min_multiplicity, so
        // module 1, slice 2, 5 slices and 3 columns give (1 * 5 + 2) * 3 + (k - min).
        const std::size_t cell =
            (static_cast<std::size_t>(m) * layout.num_slices + static_cast<std::size_t>(slice)) * columns +
            static_cast<std::size_t>(k - layout.min_multiplicity);
        ++counts[cell];
    }
}

}  // namespace deravirazev::coincidences
