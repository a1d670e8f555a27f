#include "deravirazev/TriggerSim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "RingSize.h"
#include "deravirazev/Interrupt.h"

namespace deravirazev {

namespace {

// Trigger indices are tracked in 128 bits: far-away times or extreme waveform_samples
// and retrigger_offset values must not overflow the 64-bit index arithmetic. Results are
// unchanged wherever 64 bits suffice.
__extension__ typedef __int128 wide_index;

// s / norm (truncating) > threshold, decided without a division per sample. With
// m = threshold + 1 and n = |norm|, sign(norm) * s / n truncates to at least m exactly when
// sign(norm) * s >= m * n (m > 0) or sign(norm) * s > (m - 1) * n (m <= 0). In 64 bits
// every term is exact, including the smallest int divided by -1.
struct ThresholdTest {
    std::int64_t bound;
    bool negate;

    ThresholdTest(int threshold, int norm) : negate(norm < 0) {
        const std::int64_t m = std::int64_t{threshold} + 1;
        const std::int64_t n = norm < 0 ? -std::int64_t{norm} : std::int64_t{norm};
        bound = m > 0 ? m * n : (m - 1) * n + 1;
    }

    bool passes(int s) const { return (negate ? -std::int64_t{s} : std::int64_t{s}) >= bound; }
};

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

namespace {

// The scan over the trigger signal: run counter, threshold, retrigger and placement.
class Scan {
public:
    Scan(const TriggerSim& trigger, std::int64_t first_index)
        : trigger_(trigger),
          above_threshold_(trigger.adc_threshold, trigger.trigger_norm),
          // A virtual trigger one readout before the first sample, so the first trigger is never deferred.
          last_(wide_index{first_index} +
                (std::int64_t{trigger.kernel_offset} - std::int64_t{trigger.waveform_samples})) {}

    // A signal sample that follows at least K consecutive samples.
    void test(std::int64_t j, int s, std::vector<double>& triggers) {
        if (!above_threshold_.passes(s)) {
            return;
        }
        const wide_index d = wide_index{j} - last_;
        if (d < trigger_.retrigger_offset) {
            return;
        }
        last_ = d >= trigger_.waveform_samples ? wide_index{j} : last_ + trigger_.waveform_samples;
        triggers.push_back(static_cast<double>(last_) * trigger_.adc_step);
    }

private:
    const TriggerSim& trigger_;
    ThresholdTest above_threshold_;
    wide_index last_;
};

int clamp_to_int(std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// With consecutive kernel taps (see detail::taps_are_consecutive) the signal is stored in
// stretches of consecutive indices, so the sample at offset r from a stretch start follows
// r consecutive samples. Only samples with r >= K are tested, so only those are computed,
// summed as the convolution sums them (ascending ADC index, 64-bit, saturated to the int
// range), without storing the signal.
void scan_consecutive(const TriggerSim& trigger, const SparseWaveform<unsigned short>& waveform,
                      std::vector<double>& triggers, std::vector<std::int64_t>& recent) {
    const auto& in = waveform.samples;
    const std::vector<int>& kernel = trigger.trigger_convolution.kernel;
    const auto span = static_cast<std::int64_t>(kernel.size());
    Scan scan(trigger, in.front().first);
    // Each signal sample sums at most one product per tap, so 65535 * sum|tap| bounds
    // every partial sum; far below 2^63 (as for any practical kernel) no saturation can occur.
    double taps = 0;
    for (const int tap : kernel) {
        taps += std::abs(static_cast<double>(tap));
    }
    const bool exact = 65535.0 * taps < 4e18;
    // The first sample of a stretch is never tested, even with a kernel_size of 0.
    const std::uint64_t untested = std::max<std::uint64_t>(trigger.kernel_size, 1);
    const std::size_t size = detail::ring_size(kernel.size());
    const std::size_t mask = size - 1;
    recent.assign(size, 0);
    std::size_t lo = 0;
    std::size_t hi = 0;
    detail::PollCounter poll;
    for (std::size_t begin = 0; begin < in.size();) {
        std::size_t end = begin + 1;
        while (end < in.size() && in[end].first <= in[end - 1].first + span) {
            ++end;
        }
        poll.tick(static_cast<unsigned>(std::min<std::size_t>(end - begin, detail::PollCounter::stride)));
        const std::size_t begin_of_stretch = begin;
        const std::int64_t first = in[begin].first;
        const std::int64_t stop = in[end - 1].first + span - 1;
        begin = end;
        if (untested > static_cast<std::uint64_t>(stop - first)) {
            continue;
        }
        const auto length = static_cast<std::size_t>(stop - first + 1);
        if (exact && length <= 4 * (end - begin_of_stretch) + 2 * kernel.size()) {
            // The last K samples of the stretch, absent ones as 0, in a ring that the FIR
            // reads: absent samples add 0 to an exact sum, so it gives the same values.
            std::fill(recent.begin(), recent.end(), 0);
            std::size_t next = begin_of_stretch;
            const std::int64_t tested = first + static_cast<std::int64_t>(untested);
            for (std::int64_t j = first; j <= stop; ++j) {
                poll.tick();
                std::int64_t value = 0;
                if (next < end && in[next].first == j) {
                    value = in[next++].second;
                }
                recent[static_cast<std::size_t>(j) & mask] = value;
                if (j < tested) {
                    continue;
                }
                std::int64_t sum = 0;
                for (std::size_t k = 0; k < kernel.size(); ++k) {
                    sum += recent[static_cast<std::size_t>(j - static_cast<std::int64_t>(k)) & mask] * kernel[k];
                }
                scan.test(j, clamp_to_int(sum), triggers);
            }
            continue;
        }
        for (std::int64_t j = first + static_cast<std::int64_t>(untested); j <= stop; ++j) {
            poll.tick();
            while (in[lo].first < j - span + 1) {
                ++lo;
            }
            while (hi < end && in[hi].first <= j) {
                ++hi;
            }
            std::int64_t sum = std::int64_t{in[lo].second} * kernel[static_cast<std::size_t>(j - in[lo].first)];
            if (exact) {
                for (std::size_t n = lo + 1; n < hi; ++n) {
                    sum += std::int64_t{in[n].second} * kernel[static_cast<std::size_t>(j - in[n].first)];
                }
            } else {
                for (std::size_t n = lo + 1; n < hi; ++n) {
                    detail::accumulate_wide(
                        sum, std::int64_t{in[n].second} * kernel[static_cast<std::size_t>(j - in[n].first)]);
                }
            }
            scan.test(j, clamp_to_int(sum), triggers);
        }
    }
}

}  // namespace

std::vector<double> TriggerSim::simulate(const SparseWaveform<unsigned short>& waveform) const {
    std::vector<double> triggers;
    Scratch scratch;
    simulate_into(waveform, triggers, scratch);
    return triggers;
}

void TriggerSim::simulate_into(const SparseWaveform<unsigned short>& waveform, std::vector<double>& triggers,
                               Scratch& scratch) const {
    if (std::abs(waveform.time_step - adc_step) > 0.001 * adc_step) {
        throw std::runtime_error("TriggerSim::simulate: waveform time step does not match adc_step");
    }
    triggers.clear();
    if (trigger_convolution.kernel.empty() || waveform.samples.empty()) {
        return;
    }
    if (detail::taps_are_consecutive(trigger_convolution.time_step, trigger_convolution.kernel.size(), waveform)) {
        scan_consecutive(*this, waveform, triggers, scratch.recent);
        return;
    }
    SparseWaveform<int>& signal = scratch.signal;
    trigger_convolution.convolve_into(waveform, signal, scratch.wide);
    if (signal.samples.empty()) {
        return;
    }
    Scan scan(*this, signal.samples.front().first);
    std::uint64_t run = 0;
    std::int64_t previous = signal.samples.front().first;
    bool at_first = true;
    detail::PollCounter poll;
    for (const auto& [j, s] : signal.samples) {
        poll.tick();
        // Indices ascend strictly, so previous + 1 cannot overflow after the first sample.
        const bool consecutive = !at_first && j == previous + 1;
        at_first = false;
        previous = j;
        if (!consecutive) {
            run = 0;
            continue;
        }
        ++run;
        if (run >= kernel_size) {
            scan.test(j, s, triggers);
        }
    }
}

}  // namespace deravirazev
