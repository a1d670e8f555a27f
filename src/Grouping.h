#pragma once
// A PE list given as one channel and one time per PE, grouped into entries: one per
// distinct channel in order of first appearance, each holding that channel's times in
// array order. Private to the core library.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "deravirazev/SparseWaveform.h"

namespace deravirazev::detail {

// Buffers are reused from one grouping to the next.
class PEGroups {
public:
    // Throws std::invalid_argument when the lengths differ, or when a weight is negative,
    // NaN or infinite (naming its position). Empty weights: none.
    void group(std::span<const std::int32_t> channels, std::span<const double> times,
               std::span<const double> weights = {});

    std::size_t size() const { return channel_.size(); }
    std::int32_t channel(std::size_t g) const { return channel_[g]; }
    std::span<const double> times(std::size_t g) const {
        return std::span<const double>(grouped_, begin_[g + 1]).subspan(begin_[g]);
    }
    // The weights of a group in the order of its times; empty when none were given.
    std::span<const double> weights(std::size_t g) const {
        if (grouped_weights_ == nullptr) return {};
        return std::span<const double>(grouped_weights_, begin_[g + 1]).subspan(begin_[g]);
    }

    // Drops buffers above `cap` bytes.
    void release_above(std::size_t cap);

private:
    std::uint32_t number(std::int32_t channel);
    void rehash(std::size_t slots);

    std::vector<std::int32_t> channel_;  // per group
    std::vector<std::size_t> begin_;     // per group, then the end
    RawBuffer<std::uint32_t> group_of_;  // per PE
    RawBuffer<double> grouped_buffer_;
    const double* grouped_ = nullptr;  // the times, group after group
    RawBuffer<double> weights_buffer_;
    const double* grouped_weights_ = nullptr;  // the weights in the same order, or none
    std::vector<std::uint32_t> slots_;         // open addressing: group + 1, 0 when free
    int shift_ = 64;
};

}  // namespace deravirazev::detail
