#include "deravirazev/Response.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "deravirazev/SparseWaveform.h"

namespace deravirazev {

// On a segment [a, b] with the density falling linearly from fa to fb, the integrals of
// x f and x^2 f are h (fa (2a + b) + fb (a + 2b)) / 6 and h (fa (3a^2 + 2ab + b^2) +
// fb (a^2 + 2ab + 3b^2)) / 12 with h = b - a. The variance is taken about the mean, so
// that a narrow spectrum far from 0 (a transit delay) keeps its digits.
Moments spectrum_moments(const PiecewiseLinearDistribution& distribution) {
    const std::vector<double> x = distribution.intervals();
    const std::vector<double> f = distribution.densities();
    double mass = 0.0;
    double first = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double a = x[i - 1];
        const double b = x[i];
        const double h = b - a;
        mass += h * (f[i - 1] + f[i]) / 2.0;
        first += h * (f[i - 1] * (2.0 * a + b) + f[i] * (a + 2.0 * b)) / 6.0;
    }
    const double mean = first / mass;
    double second = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double a = x[i - 1] - mean;
        const double b = x[i] - mean;
        const double h = b - a;
        second +=
            h * (f[i - 1] * (3.0 * a * a + 2.0 * a * b + b * b) + f[i] * (a * a + 2.0 * a * b + 3.0 * b * b)) / 12.0;
    }
    return Moments{mean, second / mass};
}

double Response::sampling_ratio() const { return static_cast<double>(time_to_index(adc_step, pmt_time_step)); }

double Response::pulse_area() const {
    double sum = 0.0;
    for (const double v : pulse) sum += v;
    return sum * pmt_time_step;
}

double Response::single_pe_charge() const { return gain * amplitude.mean * pulse_area() / adc_step; }

double Response::excess_noise_factor() const { return 1.0 + amplitude.variance / (amplitude.mean * amplitude.mean); }

// The filter reads ADC sample q as the sum over k of kernel[k] x sample[q - k]; one PE
// impulse x PMT steps before a sampling instant contributes pulse[x - k R] to it.
double Response::trigger_peak() const {
    if (trigger_kernel.empty() || pulse.empty()) return 0.0;
    const auto ratio = static_cast<std::size_t>(sampling_ratio());
    const std::size_t length = pulse.size() + (trigger_kernel.size() - 1) * ratio;
    std::vector<double> filtered(length, 0.0);
    for (std::size_t k = 0; k < trigger_kernel.size(); ++k) {
        for (std::size_t i = 0; i < pulse.size(); ++i) filtered[k * ratio + i] += trigger_kernel[k] * pulse[i];
    }
    const double peak = *std::max_element(filtered.begin(), filtered.end());
    return gain * amplitude.mean * peak / trigger_norm;
}

double Response::baseline_mean(double rate) const { return offset + gain * rate * amplitude.mean * pulse_area(); }

double Response::baseline_variance(double rate) const {
    double squares = 0.0;
    for (const double v : pulse) squares += v * v;
    const double second = amplitude.variance + amplitude.mean * amplitude.mean;
    return gain * gain * rate * pmt_time_step * second * squares + noise * noise + 1.0 / 12.0;
}

}  // namespace deravirazev
