#pragma once
// Sampling readout with a digital trigger: PMT response, ADC, trigger and readout windows
// in one object with its own random engine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "deravirazev/Batch.h"
#include "deravirazev/CameraState.h"
#include "deravirazev/PatchTrigger.h"
#include "deravirazev/Response.h"
#include "deravirazev/TriggerRecords.h"

namespace deravirazev {

class FlashCam {
public:
    // What to do with a self-triggered readout window that starts before time 0.
    enum class EarlyHandling : int { IGNORE = 0, ZERO = 1, WARN = 2, THROW = 3 };

    FlashCam(const std::filesystem::path& time_spectrum, const std::filesystem::path& amplitude_spectrum,
             double pmt_time_step, double adc_step, const std::filesystem::path& pulse_shape, int jitter, double gain,
             double offset, double preamp_clip, double noise, double clip, int waveform_samples, int retrigger_offset,
             std::vector<int> trigger_kernel, int adc_threshold, int trigger_norm, int trigger_offset, int seed,
             EarlyHandling early_handling);

    FlashCam(const FlashCam& other);
    FlashCam& operator=(const FlashCam& other);
    FlashCam(FlashCam&& other) noexcept;
    FlashCam& operator=(FlashCam&& other) noexcept;
    ~FlashCam();

    // Two-column numeric text file: first and second column in file order.
    static std::pair<std::vector<double>, std::vector<double>> read_spectrum(const std::filesystem::path& path);

    std::vector<FlashCamTrigger> simulate(const std::vector<double>& pe_times, int channel);

    std::vector<FlashCamTrigger> simulate_external_trigger(const std::vector<double>& pe_times,
                                                           const std::vector<double>& trigger_times,
                                                           double readout_window, int channel);

    // Mean delay (s) between a PE burst at time 0 and the record time.
    double calibrate_delay(std::size_t num_pes, std::size_t num_sim);

    // The entries that `next` hands over, simulated in that order under one hold of the
    // camera's lock: the records of simulate called entry by entry, concatenated.
    std::vector<FlashCamTrigger> simulate_batch(const NextEntry& next);

    // A PE list as one channel and one time per PE: the records of simulate_batch over one
    // entry per distinct channel, in order of first appearance, each holding that channel's
    // times in array order. `weights`, empty or one per PE, multiply the drawn amplitudes
    // (see PMTSim); the draws are the same whatever they are, and all ones give the records
    // of no weights. Lengths that differ, times that the PMT model refuses and weights that
    // are negative, NaN or infinite throw std::invalid_argument before any draw.
    std::vector<FlashCamTrigger> simulate_pe_arrays(std::span<const std::int32_t> channels,
                                                    std::span<const double> times,
                                                    std::span<const double> weights = {});

    // What simulate_events hands back: the records of every pixel for each camera trigger
    // (trigger by trigger, pixels in order), and the camera triggers themselves, each with the
    // index of its first record (-1 where the early handling dropped its window).
    struct Events {
        std::vector<FlashCamTrigger> records;
        std::vector<CameraTrigger> triggers;
    };

    // A whole camera of num_pixels pixels from a PE list given as one channel (pixel) and one
    // time per PE: one sampling clock for all pixels (one phase draw when jitter < 0), the
    // patch-sum trigger over the pixels' ADC samples, and for each camera trigger one record
    // per pixel over the same window, grid points without an ADC sample read as the ADC
    // reads a grid point without signal (offset plus a noise draw). Draws: the phase, then
    // per pixel with PEs in pixel order the PMT's and the ADC's draws, then per camera
    // trigger in time order, per pixel in pixel order, one normal value per filled window
    // sample. Windows that the early handling drops draw nothing. Lengths that differ, times
    // that the PMT model refuses, channels or patch pixels outside 0 to num_pixels - 1, a
    // negative num_pixels, a per-pixel baseline of another length and weights as
    // simulate_pe_arrays refuses them throw std::invalid_argument before any draw. `weights`
    // as for simulate_pe_arrays. A readout beyond the machine's physical memory
    // throws MemoryLimitError (a std::bad_alloc): one camera trigger's before any draw, all
    // of them together before their records are allocated.
    Events simulate_events(std::span<const std::int32_t> channels, std::span<const double> times,
                           const PatchTrigger& trigger, int num_pixels, std::span<const double> weights = {});

    // The constructor's arguments as given.
    struct Settings {
        std::filesystem::path time_spectrum;
        std::filesystem::path amplitude_spectrum;
        double pmt_time_step;
        double adc_step;
        std::filesystem::path pulse_shape;
        int jitter;
        double gain;
        double offset;
        double preamp_clip;
        double noise;
        double clip;
        int waveform_samples;
        int retrigger_offset;
        std::vector<int> trigger_kernel;
        int adc_threshold;
        int trigger_norm;
        int trigger_offset;
        int seed;
        EarlyHandling early_handling;
    };
    const Settings& settings() const;

    // What the settings imply on average (see Response); needs no lock and draws nothing.
    Response response() const;

    struct Impl;

private:
    detail::CameraState<Impl> impl;
};

}  // namespace deravirazev
