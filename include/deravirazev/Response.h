#pragma once
// What a camera's settings imply for its records on average, computed from its spectra,
// pulse shape and electronics settings without a single draw: the numbers that a study
// converts with (charge per PE, background level, transit delay).

#include <vector>

#include "deravirazev/Random.h"

namespace deravirazev {

// Mean and variance of a piecewise-linear density, exact (closed form per segment).
struct Moments {
    double mean;
    double variance;
};

Moments spectrum_moments(const PiecewiseLinearDistribution& distribution);

struct Response {
    Moments delay;                    // s: the PMT transit delay spectrum
    Moments amplitude;                // amplitude units: the single-PE amplitude spectrum
    std::vector<double> pulse;        // ADC pulse shape on the PMT grid (dimensionless)
    double pmt_time_step;             // s
    double adc_step;                  // s
    double gain;                      // LSB per amplitude unit
    double offset;                    // LSB
    double noise;                     // LSB
    std::vector<int> trigger_kernel;  // empty without a digital trigger
    int trigger_norm = 1;

    // PMT steps per ADC step, by the grid rule the ADC samples with.
    double sampling_ratio() const;
    // Time integral of the pulse shape (s): its samples times the PMT step.
    double pulse_area() const;
    // Mean sum over the ADC samples of one PE's pulse above the baseline (LSB), over a
    // uniformly distributed sampling phase: gain x E[a] x pulse area / adc_step.
    double single_pe_charge() const;
    // E[a^2] / E[a]^2 of the single-PE amplitude: 1 + its relative variance.
    double excess_noise_factor() const;
    // Largest value of the normalised trigger filter's output for one PE of mean amplitude,
    // over all sampling phases (LSB above the filtered baseline).
    double trigger_peak() const;
    // Campbell's theorem for Poisson PEs at `rate` (Hz) on the PMT grid: the mean ADC level
    // (LSB) and the variance of a sample (LSB^2), the electronic noise and the rounding
    // (1/12 LSB^2) included. Clipping is not modelled.
    double baseline_mean(double rate) const;
    double baseline_variance(double rate) const;
    // Mean number of PEs at `rate` (Hz) within a window of `window` seconds.
    static double background_pes(double rate, double window) { return rate * window; }
};

}  // namespace deravirazev
