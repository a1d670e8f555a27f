#pragma once
// Digitisation of an analogue PMT waveform: pulse shaping, sampling with a phase, gain,
// offset, pre-amplifier clipping, gaussian noise, digitiser clipping and rounding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "deravirazev/Random.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"

namespace deravirazev {

struct ADCSim {
    double adc_step;                        // s, grid of the output
    SparseConvolution<double> pulse_shape;  // step = waveform step
    int jitter;                             // sampling phase in waveform steps; negative: random per call
    double gain;                            // LSB per amplitude unit
    double offset;                          // LSB
    double preamp_clip;                     // LSB, upper bound before the noise
    double noise;                           // LSB, standard deviation
    double clip;                            // LSB, upper bound after the noise

    // Throws std::invalid_argument when adc_step is below the pulse-shape (waveform) step,
    // when the sampling ratio is not finite or too large for a random phase, and when
    // noise is negative or NaN.
    ADCSim(double adc_step, SparseConvolution<double> pulse_shape, int jitter, double gain, double offset,
           double preamp_clip, double noise, double clip);

    // Draws the random phase (if jitter < 0), then one normal value per ADC sample, also
    // for noise 0. Values are rounded half away from zero; above 65535 they saturate and a
    // NaN (say from a NaN gain) reads as 0.
    SparseWaveform<unsigned short> simulate(const SparseWaveform<double>& waveform, Engine& engine) const;

    // Working memory of simulate_into, kept by callers that digitise again and again.
    struct Scratch {
        std::vector<double> polyphase;
        std::vector<std::size_t> begin;
        std::vector<std::size_t> count;
        std::vector<double> ring;
        SparseWaveform<double> shaped{0.0};
        SparseWaveform<double> sampled{0.0};
        std::vector<std::pair<std::int64_t, std::int64_t>> wide;
        SparseWaveform<unsigned short> digitised{0.0};
    };

    // The same into `result`, whose samples are replaced (their storage is reused).
    void simulate_into(const SparseWaveform<double>& waveform, Engine& engine, SparseWaveform<unsigned short>& result,
                       Scratch& scratch) const;

    // The samples that simulate_into stores at the ADC indices `wanted` (ascending, repeats
    // allowed), 0 where it stores none, into `values`, one per index: the same draws and
    // values, without holding the other samples where the shaping allows it. For readouts
    // that read a few samples of a long waveform.
    void sample_at(const SparseWaveform<double>& waveform, Engine& engine, std::span<const std::int64_t> wanted,
                   std::vector<unsigned short>& values, Scratch& scratch) const;

    // The sampling phase that simulate would use for a waveform of the given step: jitter, or
    // when jitter < 0 a uniform draw from 0 to R - 1 (one engine use, as in simulate). Throws
    // like the constructor when the step gives no usable ratio.
    int draw_phase(double waveform_step, Engine& engine) const;

    // simulate_into at the given phase (>= 0) instead of jitter, drawing no phase: for
    // waveforms sampled by one clock. Throws std::invalid_argument for a negative phase.
    void simulate_at_phase(const SparseWaveform<double>& waveform, int phase, Engine& engine,
                           SparseWaveform<unsigned short>& result, Scratch& scratch) const;

    // The sample of a grid point that no pulse reaches, for the standard normal value z: the
    // offset through the pre-amplifier bound, plus z * noise, through the digitiser bound,
    // rounded as in simulate.
    unsigned short digitise_baseline(double z) const;

    // Reads waveform index q*R + P as ADC index q, where R is the number of waveform steps
    // per ADC step and P the sampling phase; other samples are dropped. Throws like the
    // constructor when the waveform's step gives no usable ratio.
    SparseWaveform<double> sample_down(const SparseWaveform<double>& waveform, Engine& engine) const;

private:
    // The phase is `setting`, drawn when negative.
    void simulate_with(const SparseWaveform<double>& waveform, int setting, Engine& engine,
                       SparseWaveform<unsigned short>& result, Scratch& scratch) const;
};

}  // namespace deravirazev
