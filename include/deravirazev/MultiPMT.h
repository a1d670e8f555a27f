#pragma once
// Time-over-threshold readout: PMT response, ToT discriminator and one ADC sample per hit,
// in one object with its own random engine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "deravirazev/Batch.h"
#include "deravirazev/CameraState.h"
#include "deravirazev/Response.h"
#include "deravirazev/TriggerRecords.h"

namespace deravirazev {

class MultiPMT {
public:
    MultiPMT(const std::filesystem::path& time_spectrum, const std::filesystem::path& amplitude_spectrum,
             double pmt_time_step, double tot_step, const std::filesystem::path& tot_pulse_shape, double tot_threshold,
             double tot_dead_time, double tot_noise, double tot_jitter, double adc_step,
             const std::filesystem::path& adc_pulse_shape, int adc_jitter, double adc_gain, double adc_offset,
             double adc_noise, double adc_clip, double sample_delay, int seed);

    MultiPMT(const MultiPMT& other);
    MultiPMT& operator=(const MultiPMT& other);
    MultiPMT(MultiPMT&& other) noexcept;
    MultiPMT& operator=(MultiPMT&& other) noexcept;
    ~MultiPMT();

    std::vector<MultiPMTTrigger> simulate(const std::vector<double>& pe_times, int channel);

    // Mean delay (s) between a PE burst at time 0 and the ToT start time.
    double calibrate_delay(std::size_t num_pes, std::size_t num_sim);

    // The entries that `next` hands over, simulated in that order under one hold of the
    // camera's lock: the records of simulate called entry by entry, concatenated.
    std::vector<MultiPMTTrigger> simulate_batch(const NextEntry& next);

    // A PE list as one channel and one time per PE: the records of simulate_batch over one
    // entry per distinct channel, in order of first appearance, each holding that channel's
    // times in array order. `weights`, empty or one per PE, multiply the drawn amplitudes
    // (see PMTSim); the draws are the same whatever they are, and all ones give the records
    // of no weights. Lengths that differ, times that the PMT model refuses and weights that
    // are negative, NaN or infinite throw std::invalid_argument before any draw.
    std::vector<MultiPMTTrigger> simulate_pe_arrays(std::span<const std::int32_t> channels,
                                                    std::span<const double> times,
                                                    std::span<const double> weights = {});

    // The constructor's arguments as given.
    struct Settings {
        std::filesystem::path time_spectrum;
        std::filesystem::path amplitude_spectrum;
        double pmt_time_step;
        double tot_step;
        std::filesystem::path tot_pulse_shape;
        double tot_threshold;
        double tot_dead_time;
        double tot_noise;
        double tot_jitter;
        double adc_step;
        std::filesystem::path adc_pulse_shape;
        int adc_jitter;
        double adc_gain;
        double adc_offset;
        double adc_noise;
        double adc_clip;
        double sample_delay;
        int seed;
    };
    const Settings& settings() const;

    // What the settings imply on average for the ADC (see Response); draws nothing.
    Response response() const;

    struct Impl;

private:
    detail::CameraState<Impl> impl;
};

}  // namespace deravirazev
