#include "deravirazev/ADCSim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Draws.h"
#include "RingSize.h"
#include "deravirazev/Interrupt.h"

namespace deravirazev {

namespace {

// Waveform steps per ADC step, by the grid rule. A ratio below 1 would make the phase
// range and the modulo empty; a phase drawn as an int must fit its range.
std::int64_t sampling_ratio(double adc_step, double waveform_step, bool random_phase) {
    const double u = detail::grid_position(adc_step, waveform_step);
    if (!std::isfinite(u)) {
        throw std::invalid_argument("ADCSim: adc_step and the waveform time step give no finite sampling ratio.");
    }
    if (u < 1) {
        throw std::invalid_argument("ADCSim: adc_step is smaller than the waveform time step.");
    }
    if (u >= 9223372036854775808.0 ||
        (random_phase && u >= static_cast<double>(std::numeric_limits<int>::max()) + 2.0)) {
        throw std::invalid_argument("ADCSim: adc_step spans too many waveform time steps.");
    }
    return static_cast<std::int64_t>(u);
}

// Rounds half away from zero into a 16-bit sample. The value is already clipped at 0;
// values from 65535 up saturate and NaN reads as 0, so no cast is out of range. Below
// 65535 truncation plus the exact remainder gives std::round without a library call.
unsigned short to_lsb(double y) {
    if (!(y >= 0)) {
        return 0;
    }
    if (y >= 65535.0) {
        return 65535;
    }
    const auto whole = static_cast<unsigned short>(y);
    return static_cast<unsigned short>(whole + (y - whole >= 0.5 ? 1 : 0));
}

}  // namespace

ADCSim::ADCSim(double adc_step, SparseConvolution<double> pulse_shape, int jitter, double gain, double offset,
               double preamp_clip, double noise, double clip)
    : adc_step(adc_step),
      pulse_shape(std::move(pulse_shape)),
      jitter(jitter),
      gain(gain),
      offset(offset),
      preamp_clip(preamp_clip),
      noise(noise),
      clip(clip) {
    sampling_ratio(adc_step, this->pulse_shape.time_step, jitter < 0);
    if (!(noise >= 0)) {
        throw std::invalid_argument("ADCSim: noise must be a non-negative number.");
    }
}

namespace {

// ADCSim::sample_down into `result`, at the phase `setting` (drawn when negative, as for
// jitter).
void sample_down_into(const ADCSim& adc, const SparseWaveform<double>& waveform, Engine& engine,
                      SparseWaveform<double>& result, int setting) {
    result.time_step = adc.adc_step;
    result.samples.clear();
    const std::int64_t ratio = sampling_ratio(adc.adc_step, waveform.time_step, setting < 0);
    std::int64_t phase = setting;
    if (setting < 0) {
        UniformIntDistribution<int> phase_distribution(0, static_cast<int>(ratio - 1));
        phase = phase_distribution(engine);
    }
    if (phase >= ratio) {
        return;
    }
    result.samples.reserve(waveform.samples.size() / static_cast<std::size_t>(ratio) + 1);
    detail::PollCounter poll;
    for (const auto& [i, v] : waveform.samples) {
        poll.tick();
        std::int64_t m = i % ratio;
        std::int64_t q = i / ratio;
        if (m < 0) {  // floor division for negative indices
            m += ratio;
            --q;
        }
        if (m == phase) {
            result.add_sample(static_cast<double>(q) * adc.adc_step, v);
        }
    }
}

}  // namespace

SparseWaveform<double> ADCSim::sample_down(const SparseWaveform<double>& waveform, Engine& engine) const {
    SparseWaveform<double> result(adc_step);
    sample_down_into(*this, waveform, engine, result, jitter);
    return result;
}

namespace {

// Pre-amplifier bound, the noise value, digitiser bound and rounding of the level x.
unsigned short digitise_level(const ADCSim& adc, double x, double z) {
    double p = x >= 0 ? x : 0;
    if (adc.preamp_clip < p) {
        p = adc.preamp_clip;
    }
    // z * noise + 0 is the value a normal distribution with that deviation returns.
    double y = p + (z * adc.noise + 0.0);
    if (y < 0) {
        y = 0;
    }
    if (adc.clip < y) {
        y = adc.clip;
    }
    return to_lsb(y);
}

// Gain and offset, then the rest.
unsigned short digitise(const ADCSim& adc, double v, double z) {
    return digitise_level(adc, v * adc.gain + adc.offset, z);
}

std::int64_t floor_mod(std::int64_t i, std::int64_t ratio) {
    const std::int64_t m = i % ratio;
    return m < 0 ? m + ratio : m;
}

// With consecutive taps (see detail::taps_are_consecutive) the shaped waveform is needed
// only at the sampled indices j = q*R + P. Here each input adds its products to the sampled
// indices it reaches, in ascending input order, into accumulators that start at -0.0: the
// same additions in the same order as the full convolution makes, giving the same doubles
// (zero inputs aside, see below), at a fraction of the cost. A sampled index is final, and
// digitised, once the inputs have passed it, so a small ring of accumulators suffices. The
// taps that reach sampled indices from an input at phase offset o are kernel[o],
// kernel[o + R], ..., kept contiguous per offset. With an ADC step in the exact range the
// grid rule maps q * adc_step back to q, so samples go to `store(q, value)` directly, in
// ascending q. The phase is `setting`, drawn when negative.
template <typename Store>
void simulate_sampled_shaping(const ADCSim& adc, const SparseWaveform<double>& waveform, std::int64_t ratio,
                              Engine& engine, ADCSim::Scratch& scratch, int setting, Store&& store) {
    std::int64_t phase = setting;
    if (setting < 0) {
        UniformIntDistribution<int> phase_distribution(0, static_cast<int>(ratio - 1));
        phase = phase_distribution(engine);
    }
    const auto& in = waveform.samples;
    const std::vector<double>& kernel = adc.pulse_shape.kernel;
    const auto taps = static_cast<std::int64_t>(kernel.size());
    if (phase >= ratio || taps == 0 || in.empty()) {
        return;
    }

    // Polyphase kernel: for each offset o < min(R, K), the taps o, o + R, ... from
    // polyphase[begin[o]] on, count[o] of them.
    const auto offsets = static_cast<std::size_t>(std::min(ratio, taps));
    std::vector<double>& polyphase = scratch.polyphase;
    polyphase.clear();
    polyphase.reserve(kernel.size());
    std::vector<std::size_t>& begin = scratch.begin;
    std::vector<std::size_t>& count = scratch.count;
    begin.assign(offsets, 0);
    count.assign(offsets, 0);
    for (std::size_t o = 0; o < offsets; ++o) {
        begin[o] = polyphase.size();
        for (auto k = static_cast<std::int64_t>(o); k < taps; k += ratio) {
            polyphase.push_back(kernel[static_cast<std::size_t>(k)]);
        }
        count[o] = polyphase.size() - begin[o];
    }
    // The sampled indices pending when an input adds to them lie within the reach of its
    // taps: at most count[0] = ceil(K / R) of them.
    const std::size_t slots = detail::ring_size(count[0], detail::min_accumulator_ring);
    const std::size_t mask = slots - 1;
    std::vector<double>& ring = scratch.ring;
    ring.assign(slots, -0.0);

    // A zero input (such as the forced samples of externally triggered readout) can at most
    // flip the sign of a zero sum, which gain, offset, noise and rounding never show, so it
    // is skipped; it still extends the stretch of sampled indices.
    bool finite_kernel = true;
    for (const double tap : kernel) {
        finite_kernel = finite_kernel && std::isfinite(tap);
    }
    NormalDistribution standard_normal(0.0, 1.0);

    std::int64_t j0 = 0;      // first sampled index of the stretch
    std::int64_t q0 = 0;      // its ADC index
    std::int64_t last = 0;    // last input index of the stretch
    std::int64_t target = 0;  // the first sampled index at or after the current input ...
    std::size_t m = 0;        // ... and its position in the stretch
    std::size_t done = 0;     // sampled indices of the stretch already digitised
    detail::PollCounter poll;
    // Nothing else draws between the noise values of the samples, so a run of them is drawn
    // at once.
    const auto digitise_until = [&](std::size_t end) {
        if (done >= end) {
            return;
        }
        detail::for_each_standard_normal(standard_normal, engine, end - done, [&](double z) {
            poll.tick();
            double& shaped = ring[done & mask];
            store(q0 + static_cast<std::int64_t>(done), digitise(adc, shaped, z));
            shaped = -0.0;
            ++done;
        });
    };
    // Digitises the rest of the stretch, up to its last shaped index.
    const auto close = [&]() {
        const std::int64_t reach = last + (taps - 1);
        if (j0 <= reach) {
            digitise_until(static_cast<std::size_t>((reach - j0) / ratio + 1));
        }
    };
    for (std::size_t n = 0; n < in.size(); ++n) {
        poll.tick();
        const auto [i, x] = in[n];
        if (n == 0 || i > last + taps) {
            if (n > 0) {
                close();
            }
            j0 = i + floor_mod(phase - i, ratio);
            q0 = (j0 - phase) / ratio;  // exact: j0 = q0 * R + P
            target = j0;
            m = 0;
            done = 0;
        }
        last = i;
        if (x == 0.0 && finite_kernel) {
            continue;  // adds only zeros (see above)
        }
        while (target < i) {
            target += ratio;
            ++m;
        }
        digitise_until(m);  // no later input reaches below i
        const auto o = static_cast<std::size_t>(target - i);
        if (o >= offsets) {
            continue;  // beyond the kernel: reaches no sampled index
        }
        const double* __restrict tap = polyphase.data() + begin[o];
        const std::size_t start = m & mask;
        const std::size_t first_part = std::min(count[o], slots - start);
        double* __restrict head = ring.data() + start;
        for (std::size_t t = 0; t < first_part; ++t) {
            head[t] += x * tap[t];
        }
        for (std::size_t t = first_part; t < count[o]; ++t) {
            ring[t - first_part] += x * tap[t];
        }
    }
    close();
}

}  // namespace

SparseWaveform<unsigned short> ADCSim::simulate(const SparseWaveform<double>& waveform, Engine& engine) const {
    SparseWaveform<unsigned short> result(adc_step);
    Scratch scratch;
    simulate_into(waveform, engine, result, scratch);
    return result;
}

void ADCSim::simulate_into(const SparseWaveform<double>& waveform, Engine& engine,
                           SparseWaveform<unsigned short>& result, Scratch& scratch) const {
    simulate_with(waveform, jitter, engine, result, scratch);
}

void ADCSim::simulate_at_phase(const SparseWaveform<double>& waveform, int phase, Engine& engine,
                               SparseWaveform<unsigned short>& result, Scratch& scratch) const {
    if (phase < 0) throw std::invalid_argument("ADCSim: the sampling phase must not be negative.");
    simulate_with(waveform, phase, engine, result, scratch);
}

int ADCSim::draw_phase(double waveform_step, Engine& engine) const {
    const std::int64_t ratio = sampling_ratio(adc_step, waveform_step, jitter < 0);
    if (jitter >= 0) return jitter;
    UniformIntDistribution<int> phase_distribution(0, static_cast<int>(ratio - 1));
    return phase_distribution(engine);
}

unsigned short ADCSim::digitise_baseline(double z) const { return digitise_level(*this, offset, z); }

namespace {

// The sampling ratio where simulate_sampled_shaping applies, 0 where the general path must
// run. Ratios are bounded like indices, so that stepping by them cannot overflow.
std::int64_t sampled_shaping_ratio(const ADCSim& adc, const SparseWaveform<double>& waveform, int setting) {
    if (!detail::taps_are_consecutive(adc.pulse_shape.time_step, adc.pulse_shape.kernel.size(), waveform) ||
        !detail::exact_step(adc.adc_step)) {
        return 0;
    }
    const std::int64_t ratio = sampling_ratio(adc.adc_step, waveform.time_step, setting < 0);
    return ratio <= detail::max_exact_index ? ratio : 0;
}

}  // namespace

void ADCSim::simulate_with(const SparseWaveform<double>& waveform, int setting, Engine& engine,
                           SparseWaveform<unsigned short>& result, Scratch& scratch) const {
    if (const std::int64_t ratio = sampled_shaping_ratio(*this, waveform, setting); ratio > 0) {
        result.time_step = adc_step;
        result.samples.clear();
        const auto& in = waveform.samples;
        const auto span = static_cast<std::uint64_t>(in.back().first - in.front().first) + pulse_shape.kernel.size();
        const auto per_input = pulse_shape.kernel.size() / static_cast<std::size_t>(ratio) + 1;
        result.samples.reserve(std::min<std::uint64_t>(span / static_cast<std::uint64_t>(ratio) + 1,
                                                       std::uint64_t{in.size()} * per_input));
        simulate_sampled_shaping(
            *this, waveform, ratio, engine, scratch, setting,
            [&result](std::int64_t q, unsigned short value) { result.samples.emplace_back(q, value); });
        return;
    }
    SparseWaveform<double>& shaped = scratch.shaped;
    SparseWaveform<double>& sampled = scratch.sampled;
    pulse_shape.convolve_into(waveform, shaped, scratch.wide);
    sample_down_into(*this, shaped, engine, sampled, setting);
    result.time_step = adc_step;
    result.samples.clear();
    result.samples.reserve(sampled.samples.size());
    detail::PollCounter poll;
    // A standard normal scaled by noise gives the values and engine use of a distribution
    // with that deviation, and stays valid for noise 0, which the library may assert on.
    NormalDistribution standard_normal(0.0, 1.0);
    const auto* sample = sampled.samples.data();
    detail::for_each_standard_normal(standard_normal, engine, sampled.samples.size(), [&](double z) {
        poll.tick();
        result.add_sample(static_cast<double>(sample->first) * adc_step, digitise(*this, sample->second, z));
        ++sample;
    });
}

void ADCSim::sample_at(const SparseWaveform<double>& waveform, Engine& engine, std::span<const std::int64_t> wanted,
                       std::vector<unsigned short>& values, Scratch& scratch) const {
    values.assign(wanted.size(), 0);
    if (const std::int64_t ratio = sampled_shaping_ratio(*this, waveform, jitter); ratio > 0) {
        // Both sequences ascend, so one merge pass finds every wanted sample.
        std::size_t next = 0;
        simulate_sampled_shaping(*this, waveform, ratio, engine, scratch, jitter,
                                 [&](std::int64_t q, unsigned short value) {
                                     while (next < wanted.size() && wanted[next] < q) ++next;
                                     while (next < wanted.size() && wanted[next] == q) values[next++] = value;
                                 });
        return;
    }
    SparseWaveform<unsigned short>& digitised = scratch.digitised;
    simulate_with(waveform, jitter, engine, digitised, scratch);
    for (std::size_t n = 0; n < wanted.size(); ++n) {
        const auto it = detail::lower_bound_index(digitised.samples, wanted[n]);
        if (it != digitised.samples.end() && it->first == wanted[n]) values[n] = it->second;
    }
}

}  // namespace deravirazev
