#include "deravirazev/ADCSim.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace deravirazev {

namespace {

// Waveform steps per ADC step, by the grid rule. A ratio below 1 would make the phase
// range and the modulo empty; a phase drawn as an int must fit its range.
std::int64_t sampling_ratio(double adc_step, double waveform_step, bool random_phase) {
    const double u = adc_step >= 0 ? (adc_step + 0.001 * waveform_step) / waveform_step
                                   : (adc_step - 0.001 * waveform_step) / waveform_step;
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
// values above 65535 saturate and NaN reads as 0, so no cast is out of range.
unsigned short to_lsb(double y) {
    if (!(y >= 0)) {
        return 0;
    }
    const double r = std::round(y);
    return r >= 65535.0 ? static_cast<unsigned short>(65535) : static_cast<unsigned short>(r);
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

SparseWaveform<double> ADCSim::sample_down(const SparseWaveform<double>& waveform, std::mt19937& engine) const {
    SparseWaveform<double> result(adc_step);
    const std::int64_t ratio = sampling_ratio(adc_step, waveform.time_step, jitter < 0);
    std::int64_t phase = jitter;
    if (jitter < 0) {
        std::uniform_int_distribution<int> phase_distribution(0, static_cast<int>(ratio - 1));
        phase = phase_distribution(engine);
    }
    if (phase >= ratio) {
        return result;
    }
    result.samples.reserve(waveform.samples.size() / static_cast<std::size_t>(ratio) + 1);
    for (const auto& [i, v] : waveform.samples) {
        std::int64_t m = i % ratio;
        std::int64_t q = i / ratio;
        if (m < 0) {  // floor division for negative indices
            m += ratio;
            --q;
        }
        if (m == phase) {
            result.add_sample(static_cast<double>(q) * adc_step, v);
        }
    }
    return result;
}

SparseWaveform<unsigned short> ADCSim::simulate(const SparseWaveform<double>& waveform, std::mt19937& engine) const {
    const SparseWaveform<double> shaped = pulse_shape.convolve(waveform);
    const SparseWaveform<double> sampled = sample_down(shaped, engine);
    SparseWaveform<unsigned short> result(adc_step);
    result.samples.reserve(sampled.samples.size());
    // A standard normal scaled by noise gives the values and engine use of a distribution
    // with that deviation, and stays valid for noise 0, which the library may assert on.
    std::normal_distribution<double> standard_normal(0.0, 1.0);
    for (const auto& [n, v] : sampled.samples) {
        const double x = v * gain + offset;
        double p = x >= 0 ? x : 0;
        if (preamp_clip < p) {
            p = preamp_clip;
        }
        double y = p + (standard_normal(engine) * noise + 0.0);
        if (y < 0) {
            y = 0;
        }
        if (clip < y) {
            y = clip;
        }
        result.add_sample(static_cast<double>(n) * adc_step, to_lsb(y));
    }
    return result;
}

}  // namespace deravirazev
