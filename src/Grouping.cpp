#include "Grouping.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "CameraSupport.h"
#include "Workspace.h"
#include "deravirazev/Interrupt.h"

namespace deravirazev::detail {

namespace {

constexpr std::size_t min_slots = 64;

}  // namespace

// Fibonacci hashing of the channel into the top bits: consecutive channels spread over the
// table.
std::uint32_t PEGroups::number(std::int32_t channel) {
    const std::uint64_t key = static_cast<std::uint32_t>(channel);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);;
         slot = (slot + 1) & mask) {
        const std::uint32_t entry = slots_[slot];
        if (entry == 0) {
            const auto group = static_cast<std::uint32_t>(channel_.size());
            channel_.push_back(channel);
            slots_[slot] = group + 1;
            // Below half full, probes stay short.
            if (2 * channel_.size() > slots_.size()) rehash(2 * slots_.size());
            return group;
        }
        if (channel_[entry - 1] == channel) return entry - 1;
    }
}

void PEGroups::rehash(std::size_t slots) {
    slots_.assign(slots, 0);
    shift_ = 64 - std::countr_zero(slots);
    const std::size_t mask = slots - 1;
    for (std::size_t group = 0; group < channel_.size(); ++group) {
        const std::uint64_t key = static_cast<std::uint32_t>(channel_[group]);
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(group + 1);
    }
}

void PEGroups::group(std::span<const std::int32_t> channels, std::span<const double> times,
                     std::span<const double> weights) {
    if (channels.size() != times.size()) {
        throw std::invalid_argument("channels and times must have the same length (got " +
                                    std::to_string(channels.size()) + " and " + std::to_string(times.size()) + ").");
    }
    check_weights(weights, times.size());
    channel_.clear();
    rehash(min_slots);
    const std::size_t n = channels.size();
    // Numbering in order of first appearance, then a count per group, then one scatter.
    std::uint32_t* group_of = group_of_.room(n);
    PollCounter poll;
    for (std::size_t i = 0; i < n; ++i) {
        poll.tick();
        group_of[i] = number(channels[i]);
    }
    begin_.assign(channel_.size() + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        poll.tick();
        ++begin_[group_of[i] + 1];
    }
    for (std::size_t g = 1; g < begin_.size(); ++g) begin_[g] += begin_[g - 1];
    // The starts serve as write cursors; afterwards each holds the end of its group, which
    // is the start of the next one.
    double* grouped = grouped_buffer_.room(n);
    for (std::size_t i = 0; i < n; ++i) {
        poll.tick();
        grouped[begin_[group_of[i]]++] = times[i];
    }
    // The starts are ends now; the weights follow them down to the starts again.
    grouped_weights_ = nullptr;
    if (!weights.empty()) {
        double* grouped_weights = weights_buffer_.room(n);
        for (std::size_t i = n; i-- > 0;) {
            poll.tick();
            grouped_weights[--begin_[group_of[i]]] = weights[i];
        }
        grouped_weights_ = grouped_weights;
    } else {
        for (std::size_t g = begin_.size() - 1; g > 0; --g) begin_[g] = begin_[g - 1];
        begin_[0] = 0;
    }
    grouped_ = grouped;
}

void PEGroups::release_above(std::size_t cap) {
    detail::release_above(channel_, cap);
    detail::release_above(begin_, cap);
    detail::release_above(group_of_, cap);
    detail::release_above(grouped_buffer_, cap);
    if (grouped_buffer_.capacity() == 0) grouped_ = nullptr;
    detail::release_above(weights_buffer_, cap);
    if (weights_buffer_.capacity() == 0) grouped_weights_ = nullptr;
    detail::release_above(slots_, cap);
}

}  // namespace deravirazev::detail
