#pragma once
// Time-over-threshold readout: PMT response, ToT discriminator and one ADC sample per hit,
// in one object with its own random engine.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "deravirazev/CameraState.h"
#include "deravirazev/TriggerRecords.h"

namespace deravirazev {

class MultiPMT {
public:
    MultiPMT(const std::filesystem::path& time_spectrum, const std::filesystem::path& amplitude_spectrum,
             double pmt_time_step, double tot_step, const std::filesystem::path& tot_pulse_shape,
             double tot_threshold, double tot_dead_time, double tot_noise, double tot_jitter,
             double adc_step, const std::filesystem::path& adc_pulse_shape, int adc_jitter,
             double adc_gain, double adc_offset, double adc_noise, double adc_clip,
             double sample_delay, int seed);

    MultiPMT(const MultiPMT& other);
    MultiPMT& operator=(const MultiPMT& other);
    MultiPMT(MultiPMT&& other) noexcept;
    MultiPMT& operator=(MultiPMT&& other) noexcept;
    ~MultiPMT();

    std::vector<chargereco::MultiPMTTrigger> simulate(const std::vector<double>& pe_times, int channel);

    // Mean delay (s) between a PE burst at time 0 and the ToT start time.
    double calibrate_delay(std::size_t num_pes, std::size_t num_sim);

    struct Impl;

private:
    detail::CameraState<Impl> impl;
};

}  // namespace deravirazev
