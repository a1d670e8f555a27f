/*
 * Estimates how much memory a camera readout needs and throws MemoryLimitError when the estimate
 * exceeds a given memory figure. check_camera_readout multiplies the per-trigger estimate from
 * camera_readout_bytes by the trigger count and compares it with that figure, such as the one
 * physical_memory_bytes returns. A figure of zero or less turns the check off.
 */
#include "deravirazev/MemoryLimit.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "deravirazev/TriggerRecords.h"

namespace deravirazev {

namespace {

// Bytes with one decimal in GB (10^9 bytes).
std::string gigabytes(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

}  // namespace

double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf reports a failure as a non-positive value, so 0 here means the memory is unknown,
    // and check_camera_readout then skips its check.
    if (pages <= 0 || page_size <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

// Negative counts count as zero. Each pixel costs one FlashCamTrigger plus its waveform's heap
// block: 100 samples take 100*2+8 = 208 bytes, already a multiple of 16, so 208; 1 sample takes
// 10, which rounds up to 16 and then to the 32 minimum.
double camera_readout_bytes(std::int64_t num_pixels, std::int64_t waveform_samples) {
    const double pixels = static_cast<double>(std::max<std::int64_t>(num_pixels, 0));
    const double samples = static_cast<double>(std::max<std::int64_t>(waveform_samples, 0));
    // A heap block carries 8 bytes of bookkeeping and is a multiple of 16 bytes, at least
    // 32; an empty waveform allocates nothing.
    const double block =
        samples == 0.0 ? 0.0 : std::max(32.0, 16.0 * std::ceil((samples * sizeof(unsigned short) + 8.0) / 16.0));
    return pixels * (static_cast<double>(sizeof(FlashCamTrigger)) + block);
}

void check_camera_readout(std::size_t triggers, std::int64_t num_pixels, std::int64_t waveform_samples, double memory) {
    const double bytes = static_cast<double>(triggers) * camera_readout_bytes(num_pixels, waveform_samples);
    if (memory <= 0.0 || bytes <= memory) return;
    const std::string pixels = std::to_string(num_pixels) + " pixels";
    // Singular and plural wording, so one trigger reads "one camera trigger reads out N pixels".
    const std::string what = triggers == 1 ? "one camera trigger reads out " + pixels
                                           : std::to_string(triggers) + " camera triggers read out " + pixels + " each";
    throw MemoryLimitError("simulate_events: " + what + ", about " + gigabytes(bytes) + ", more than this machine's " +
                           gigabytes(memory) + " of memory.");
}

}  // namespace deravirazev
