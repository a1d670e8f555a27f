#include "deravirazev/TriggerSim.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace deravirazev {

namespace {

// Trigger indices are tracked in 128 bits: far-away times or extreme waveform_samples
// and retrigger_offset values must not overflow the 64-bit index arithmetic. Results are
// unchanged wherever 64 bits suffice.
__extension__ typedef __int128 wide_index;

}  // namespace

TriggerSim::TriggerSim(double adc_step, int waveform_samples, int retrigger_offset, std::vector<int> trigger_kernel,
                       int adc_threshold, int trigger_norm)
    : adc_step(adc_step),
      waveform_samples(waveform_samples),
      retrigger_offset(retrigger_offset),
      kernel_offset(0),
      kernel_size(trigger_kernel.size()),
      trigger_convolution{adc_step, std::move(trigger_kernel)},
      adc_threshold(adc_threshold),
      trigger_norm(trigger_norm) {
    if (trigger_norm == 0) {
        throw std::invalid_argument("TriggerSim: trigger_norm must not be 0.");
    }
    const std::uint64_t half = kernel_size / 2 + kernel_size % 2;
    if (half > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("TriggerSim: trigger_kernel is too long.");
    }
    kernel_offset = -static_cast<int>(half);
}

std::vector<double> TriggerSim::simulate(const SparseWaveform<unsigned short>& waveform) const {
    if (std::abs(waveform.time_step - adc_step) > 0.001 * adc_step) {
        throw std::runtime_error("TriggerSim::simulate: waveform time step does not match adc_step");
    }
    const SparseWaveform<int> signal = trigger_convolution.convolve(waveform);
    std::vector<double> triggers;
    if (signal.samples.empty()) {
        return triggers;
    }
    const std::int64_t first = signal.samples.front().first;
    // A virtual trigger one readout before the first sample, so the first trigger is never deferred.
    wide_index last = wide_index{first} + (std::int64_t{kernel_offset} - std::int64_t{waveform_samples});
    std::uint64_t run = 0;
    std::int64_t previous = first;
    bool at_first = true;
    for (const auto& [j, s] : signal.samples) {
        // Indices ascend strictly, so previous + 1 cannot overflow after the first sample.
        const bool consecutive = !at_first && j == previous + 1;
        at_first = false;
        previous = j;
        if (!consecutive) {
            run = 0;
            continue;
        }
        ++run;
        if (run < kernel_size) {
            continue;
        }
        // 64-bit division: the smallest int divided by -1 is defined there.
        if (std::int64_t{s} / std::int64_t{trigger_norm} <= std::int64_t{adc_threshold}) {
            continue;
        }
        const wide_index d = wide_index{j} - last;
        if (d < retrigger_offset) {
            continue;
        }
        last = d >= waveform_samples ? wide_index{j} : last + waveform_samples;
        triggers.push_back(static_cast<double>(last) * adc_step);
    }
    return triggers;
}

}  // namespace deravirazev
