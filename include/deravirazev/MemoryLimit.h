#pragma once
// Results that could not fit into the machine's memory are refused before anything is
// allocated for them, instead of driving the machine into swap.

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace deravirazev {

// A std::bad_alloc that says what would not fit (Python sees a MemoryError with the message).
class MemoryLimitError : public std::bad_alloc {
public:
    explicit MemoryLimitError(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // holds the text and copies without throwing
};

// The machine's physical memory in bytes, or 0 when the system does not tell.
double physical_memory_bytes();

// About how many bytes the readout of one camera trigger takes: a record for each of
// num_pixels pixels and its waveform of waveform_samples samples, each waveform with what
// the allocator adds to a block. Negative counts count as 0.
double camera_readout_bytes(std::int64_t num_pixels, std::int64_t waveform_samples);

// Throws MemoryLimitError when the readout of `triggers` camera triggers would take more than
// `memory` bytes; a `memory` of 0 (unknown) lets everything pass.
void check_camera_readout(std::size_t triggers, std::int64_t num_pixels, std::int64_t waveform_samples, double memory);

}  // namespace deravirazev
