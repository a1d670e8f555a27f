#include "CameraScan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "deravirazev/Interrupt.h"

namespace deravirazev::detail {

namespace {

template <typename T>
std::size_t bytes_of(const std::vector<T>& buffer) {
    return buffer.capacity() * sizeof(T);
}

// Trigger indices are compared in 128 bits, as in the pixel trigger: placements and offsets
// near the ends of the 64-bit range must not overflow.
__extension__ typedef __int128 wide_index;

}  // namespace

void CameraSamples::clear() {
    pixel_.clear();
    first_run_.assign(1, 0);
    runs_.clear();
    values_.clear();
}

void CameraSamples::add(std::int32_t pixel, const SparseWaveform<unsigned short>& adc) {
    if (adc.samples.empty()) return;
    for (std::size_t n = 0; n < adc.samples.size(); ++n) {
        const auto [q, v] = adc.samples[n];
        if (n == 0 || q != adc.samples[n - 1].first + 1) runs_.push_back(Run{q, values_.size(), 0});
        ++runs_.back().size;
        values_.push_back(v);
    }
    pixel_.push_back(pixel);
    first_run_.push_back(runs_.size());
}

std::size_t CameraSamples::slot_of(std::int32_t pixel) const {
    const auto it = std::lower_bound(pixel_.begin(), pixel_.end(), pixel);
    return it != pixel_.end() && *it == pixel ? static_cast<std::size_t>(it - pixel_.begin()) : pixel_.size();
}

std::size_t CameraSamples::bytes() const {
    return bytes_of(pixel_) + bytes_of(first_run_) + bytes_of(runs_) + bytes_of(values_);
}

void CameraSamples::release_above(std::size_t cap) {
    if (bytes() <= cap) return;
    *this = CameraSamples();
}

std::size_t CameraTriggerScratch::bytes() const {
    return bytes_of(pieces) + bytes_of(order) + bytes_of(clusters) + bytes_of(sums) + bytes_of(taps) +
           bytes_of(crossings) + bytes_of(active);
}

void CameraTriggerScratch::release_above(std::size_t cap) {
    if (bytes() <= cap) return;
    *this = CameraTriggerScratch();
}

namespace {

// One patch: its pixels' runs, grouped into clusters whose filtered sums touch or overlap,
// each summed densely over its span only; the runs of indices where the filtered sum,
// divided by the norm, exceeds the threshold are appended to `crossings`.
void scan_patch(const CameraSamples& samples, std::span<const std::int32_t> patch, std::int32_t number,
                std::span<const double> baselines, const PatchTrigger& trigger, const CameraTriggerSettings& settings,
                CameraTriggerScratch& s, PollCounter& poll) {
    const auto taps = static_cast<std::int64_t>(s.taps.size());
    s.pieces.clear();
    for (const std::int32_t pixel : patch) {
        const std::size_t slot = samples.slot_of(pixel);
        if (slot == samples.pixels()) continue;  // no samples: its signal is 0 throughout
        for (const CameraSamples::Run& run : samples.runs(slot)) {
            s.pieces.push_back({run.first, run.first + static_cast<std::int64_t>(run.size) - 1, samples.values(run),
                                baselines[slot], 0});
        }
    }
    if (s.pieces.empty()) return;

    // Clusters in time order: a piece joins the cluster before it when the filter's reach
    // from that cluster (K - 1 samples past its last sum) meets or overlaps the piece, so
    // that each cluster's filtered sum is one stretch of indices, its support.
    s.order.resize(s.pieces.size());
    for (std::size_t n = 0; n < s.order.size(); ++n) s.order[n] = n;
    std::sort(s.order.begin(), s.order.end(),
              [&](std::size_t a, std::size_t b) { return s.pieces[a].first < s.pieces[b].first; });
    s.clusters.clear();
    for (const std::size_t n : s.order) {
        CameraTriggerScratch::Piece& piece = s.pieces[n];
        if (s.clusters.empty() || piece.first > s.clusters.back().last + taps) {
            s.clusters.push_back({piece.first, piece.last, 0});
        } else {
            s.clusters.back().last = std::max(s.clusters.back().last, piece.last);
        }
        piece.cluster = s.clusters.size() - 1;
    }
    // Each cluster's sums with K - 1 zeros before and after, so that the filter reads zeros
    // off the ends of the stretch, as the sum is there.
    const auto pad = static_cast<std::size_t>(taps - 1);
    std::size_t offset = 0;
    for (CameraTriggerScratch::Cluster& cluster : s.clusters) {
        cluster.offset = offset + pad;
        offset = cluster.offset + static_cast<std::size_t>(cluster.last - cluster.first) + 1 + pad;
    }
    s.sums.assign(offset, 0.0);

    // The pixels' signals added in the order the patch lists the pixels, starting from 0.
    const double clip = trigger.pixel_clip();
    for (const CameraTriggerScratch::Piece& piece : s.pieces) {
        const CameraTriggerScratch::Cluster& cluster = s.clusters[piece.cluster];
        double* sum = s.sums.data() + cluster.offset + static_cast<std::size_t>(piece.first - cluster.first);
        const auto n = static_cast<std::size_t>(piece.last - piece.first) + 1;
        for (std::size_t i = 0; i < n; ++i) {
            double signal = static_cast<double>(piece.values[i]) - piece.baseline;
            if (signal > clip) signal = clip;
            sum[i] += signal;
        }
        poll.tick(static_cast<unsigned>(std::min<std::size_t>(n, 1u << 20)));
    }

    // f[j] = sum_k sums[j - k] * kernel[k] for j over the support, then f / norm.
    const double norm = static_cast<double>(settings.norm);
    const double threshold = trigger.threshold();
    const double* tap = s.taps.data();
    for (const CameraTriggerScratch::Cluster& cluster : s.clusters) {
        const std::int64_t end = cluster.last + taps;  // one past the last filtered index
        const double* sum = s.sums.data() + cluster.offset;
        bool open = false;
        for (std::int64_t j = cluster.first; j < end; ++j) {
            const double* at = sum + (j - cluster.first);
            double f = 0.0;
            for (std::int64_t k = 0; k < taps; ++k) f += at[-k] * tap[k];
            const bool above = f / norm > threshold;
            if (above && !open) {
                s.crossings.push_back({j, j, number});
                open = true;
            } else if (above) {
                s.crossings.back().last = j;
            } else {
                open = false;
            }
        }
        poll.tick(static_cast<unsigned>(std::min<std::int64_t>(end - cluster.first, 1 << 20)));
    }
}

}  // namespace

void find_camera_triggers(const CameraSamples& samples, const PatchTrigger& trigger, std::span<const double> baselines,
                          const CameraTriggerSettings& settings, CameraTriggerScratch& scratch,
                          std::vector<CameraTrigger>& triggers) {
    triggers.clear();
    CameraTriggerScratch& s = scratch;
    s.crossings.clear();
    if (settings.kernel.empty()) return;  // the filtered sums have no support
    s.taps.assign(settings.kernel.begin(), settings.kernel.end());
    PollCounter poll;
    const auto& patches = trigger.patches();
    for (std::size_t p = 0; p < patches.size(); ++p) {
        scan_patch(samples, patches[p], static_cast<std::int32_t>(p), baselines, trigger, settings, s, poll);
    }
    if (s.crossings.empty()) return;

    // The candidates are the indices that some crossing covers, each with the first patch
    // that covers it. Sweep in time: the crossings that started at or before the index sit in
    // a heap by patch number, and those that ended before it are dropped as they surface.
    std::sort(s.crossings.begin(), s.crossings.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto later_patch = [&](std::size_t a, std::size_t b) { return s.crossings[a].patch > s.crossings[b].patch; };
    s.active.clear();
    std::size_t next = 0;
    // The first candidate always passes and is placed at its own index: a virtual previous
    // trigger far enough before it.
    bool first = true;
    wide_index last = 0;
    wide_index target = s.crossings.front().first;
    for (;;) {
        poll.tick();
        while (next < s.crossings.size() && s.crossings[next].first <= target) {
            s.active.push_back(next++);
            std::push_heap(s.active.begin(), s.active.end(), later_patch);
        }
        while (!s.active.empty() && s.crossings[s.active.front()].last < target) {
            std::pop_heap(s.active.begin(), s.active.end(), later_patch);
            s.active.pop_back();
        }
        if (s.active.empty()) {
            if (next == s.crossings.size()) break;
            target = s.crossings[next].first;  // nothing covers the indices before it
            continue;
        }
        // target is the next candidate that the retrigger rule lets pass.
        const auto j = static_cast<std::int64_t>(target);
        const wide_index d = target - last;
        if (first || d >= settings.waveform_samples) {
            last = target;
        } else {
            last += settings.waveform_samples;
        }
        first = false;
        triggers.push_back({static_cast<double>(last) * settings.adc_step, s.crossings[s.active.front()].patch});
        // Later candidates pass when they lie retrigger_offset or more after the placement.
        target = std::max(wide_index{j} + 1, last + settings.retrigger_offset);
        if (target > wide_index{std::numeric_limits<std::int64_t>::max()}) break;
    }
}

}  // namespace deravirazev::detail
