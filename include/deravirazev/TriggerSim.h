#pragma once
// Digital trigger: integer-kernel filter, normalisation, threshold and retrigger spacing.

#include <cstdint>
#include <utility>
#include <vector>

#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"

namespace deravirazev {

struct TriggerSim {
    double adc_step;            // s
    int waveform_samples;       // samples per readout, minimum trigger spacing
    int retrigger_offset;       // minimum distance to the previous trigger
    int kernel_offset;          // -ceil(K / 2)
    std::uint64_t kernel_size;  // K
    SparseConvolution<int> trigger_convolution;
    int adc_threshold;  // LSB, exclusive
    int trigger_norm;

    // Throws std::invalid_argument when trigger_norm is 0 (the division is undefined).
    // waveform_samples is not checked: 0 gives empty windows downstream.
    TriggerSim(double adc_step, int waveform_samples, int retrigger_offset, std::vector<int> trigger_kernel,
               int adc_threshold, int trigger_norm);

    // Trigger times in seconds, ascending. Deterministic.
    std::vector<double> simulate(const SparseWaveform<unsigned short>& waveform) const;

    // Working memory of simulate_into, kept by callers that trigger again and again.
    struct Scratch {
        std::vector<std::int64_t> recent;
        SparseWaveform<int> signal{0.0};
        std::vector<std::pair<std::int64_t, std::int64_t>> wide;
    };

    // The same into `triggers`, which is cleared first (its storage is reused).
    void simulate_into(const SparseWaveform<unsigned short>& waveform, std::vector<double>& triggers,
                       Scratch& scratch) const;
};

}  // namespace deravirazev
