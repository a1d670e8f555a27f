#include "deravirazev/FlashCam.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CameraSupport.h"
#include "deravirazev/ADCSim.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"
#include "deravirazev/TriggerSim.h"

namespace deravirazev {

struct FlashCam::Impl {
    PMTModel pmt_sim;
    ADCSim adc_sim;
    TriggerSim trigger_sim;
    std::mt19937 rng;
    std::int32_t waveform_samples;
    std::int32_t trigger_offset;
    double offset;
    double pulse_shape_length;
    EarlyHandling early_handling;
};

namespace {

using chargereco::FlashCamTrigger;

// First value that no longer fits the unsigned 32-bit seconds field.
constexpr double SECONDS_FIELD_LIMIT = 4294967296.0;

FlashCam::Impl& state(const std::unique_ptr<FlashCam::Impl>& impl) {
    if (!impl) throw std::logic_error("FlashCam: the object has been moved from.");
    return *impl;
}

// Whole seconds and 4 ns ticks, both truncated. Converting a double of 2^32 or more to a
// 32-bit unsigned integer is undefined, so such times are refused instead of wrapped.
void stamp(FlashCamTrigger& record, double start) {
    if (!(start < SECONDS_FIELD_LIMIT)) {
        throw std::overflow_error("Readout start time does not fit the 32-bit seconds field: " +
                                  std::to_string(start) + "s.");
    }
    record.trigger_time_s = static_cast<unsigned int>(start);
    record.trigger_time_ticks = static_cast<unsigned int>(
        (start - static_cast<double>(record.trigger_time_s)) / FlashCamTrigger::SECONDS_PER_TICK);
}

void fill_charge(FlashCamTrigger& record, double offset) {
    record.baseline = static_cast<float>(offset);
    float intsum = 0.0f;
    for (unsigned short sample : record.waveform) intsum += static_cast<float>(sample) - record.baseline;
    record.intsum = intsum;
}

// Offset truncated toward zero for the trailing fill; offsets beyond the 16-bit range
// saturate, since converting them directly is undefined. Offsets that are not positive
// (or NaN) never fill, and must not reach the conversion either.
unsigned short fill_value(double offset) {
    if (!(offset > 0.0)) return 0;
    if (offset >= 65535.0) return 65535;
    return static_cast<unsigned short>(offset);
}

// The forced zero samples merged into the waveform in one pass, as adding 0.0 at each of
// their indices would leave it: a stored sample keeps its value (plus 0.0), a new index
// holds 0.0. Inserting them one by one would shift the stored tail for each.
void force_zeros(SparseWaveform<double>& waveform, std::vector<std::pair<std::int64_t, double>>& zeros) {
    if (zeros.empty()) return;
    detail::stable_sort_by_index(zeros);
    const auto& stored = waveform.samples;
    std::vector<std::pair<std::int64_t, double>> merged;
    merged.reserve(stored.size() + zeros.size());
    std::size_t a = 0;
    for (std::size_t z = 0; z < zeros.size(); ++z) {
        const std::int64_t n = zeros[z].first;
        if (z > 0 && zeros[z - 1].first == n) continue;
        while (a < stored.size() && stored[a].first < n) merged.push_back(stored[a++]);
        if (a < stored.size() && stored[a].first == n) {
            merged.emplace_back(n, stored[a++].second + 0.0);
        } else {
            merged.emplace_back(n, 0.0);
        }
    }
    merged.insert(merged.end(), stored.begin() + static_cast<std::ptrdiff_t>(a), stored.end());
    waveform.samples = std::move(merged);
}

}  // namespace

FlashCam::FlashCam(const std::filesystem::path& time_spectrum, const std::filesystem::path& amplitude_spectrum,
                   double pmt_time_step, double adc_step, const std::filesystem::path& pulse_shape, int jitter,
                   double gain, double offset, double preamp_clip, double noise, double clip,
                   int waveform_samples, int retrigger_offset, std::vector<int> trigger_kernel,
                   int adc_threshold, int trigger_norm, int trigger_offset, int seed, EarlyHandling early_handling) {
    // Only the four named policies have a meaning; anything else would be silently
    // treated as one of them.
    const int policy = static_cast<int>(early_handling);
    if (policy < 0 || policy > 3) {
        throw std::invalid_argument("Invalid early-trigger handling: " + std::to_string(policy) +
                                    " (expected 0 to 3).");
    }

    auto time_distribution = detail::make_distribution(time_spectrum);
    auto amplitude_distribution = detail::make_distribution(amplitude_spectrum);
    PMTModel pmt_sim{std::move(time_distribution), std::move(amplitude_distribution), pmt_time_step};

    auto shape = detail::read_pulse_shape(pulse_shape, pmt_time_step, "Pulse shape time step does not match PMT step.");
    // Externally triggered readout places forced samples every half pulse-shape length;
    // a zero length (all times equal, possible only with a zero PMT step) never advances.
    if (!(shape.length > 0.0)) {
        throw std::invalid_argument("Pulse shape must span a positive time (pmt_time_step must be greater than 0).");
    }
    const double pulse_shape_length = shape.length;

    ADCSim adc_sim(adc_step, SparseConvolution<double>{pmt_time_step, std::move(shape.kernel)}, jitter, gain,
                   offset, preamp_clip, noise, clip);
    TriggerSim trigger_sim(adc_step, waveform_samples, retrigger_offset, std::move(trigger_kernel), adc_threshold,
                           trigger_norm);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));

    impl = std::make_unique<Impl>(Impl{std::move(pmt_sim), std::move(adc_sim), std::move(trigger_sim), rng,
                                       waveform_samples, trigger_offset, offset, pulse_shape_length,
                                       early_handling});
}

FlashCam::FlashCam(const FlashCam& other)
    : impl(other.impl ? std::make_unique<Impl>(*other.impl) : nullptr) {}

FlashCam& FlashCam::operator=(const FlashCam& other) {
    if (this != &other) {
        // Build the copy first so a failure leaves this object as it was.
        auto copy = other.impl ? std::make_unique<Impl>(*other.impl) : nullptr;
        impl = std::move(copy);
    }
    return *this;
}

FlashCam::FlashCam(FlashCam&& other) noexcept = default;
FlashCam& FlashCam::operator=(FlashCam&& other) noexcept = default;
FlashCam::~FlashCam() = default;

std::pair<std::vector<double>, std::vector<double>> FlashCam::read_spectrum(const std::filesystem::path& path) {
    // A folder opens like a file here and then reads as empty; report it as unopenable,
    // which is what it is, rather than as a file without data.
    std::error_code ec;
    std::ifstream file;
    if (!std::filesystem::is_directory(path, ec)) file.open(path);
    if (!file.is_open()) throw detail::FileError("Failed to open spectrum file: " + path.string());
    std::vector<double> x;
    std::vector<double> y;
    double a = 0.0;
    double b = 0.0;
    // The data ends at the first extraction that fails; whatever follows is ignored.
    while (file >> a >> b) {
        x.push_back(a);
        y.push_back(b);
    }
    file.close();
    if (x.size() < 2) throw detail::FileError("Spectrum file must contain at least two data points.");
    return {std::move(x), std::move(y)};
}

std::vector<chargereco::FlashCamTrigger> FlashCam::simulate(const std::vector<double>& pe_times, int channel) {
    Impl& s = state(impl);
    const SparseWaveform<double> analogue = s.pmt_sim.simulate(pe_times, s.rng);
    const SparseWaveform<unsigned short> adc = s.adc_sim.simulate(analogue, s.rng);
    const std::vector<double> trigger_times = s.trigger_sim.simulate(adc);

    const double dt = adc.time_step;
    const unsigned short fill = fill_value(s.offset);
    std::vector<FlashCamTrigger> records;
    records.reserve(trigger_times.size());
    for (double t : trigger_times) {
        const double start = t + s.trigger_offset * dt;
        const double end = start + s.waveform_samples * dt;
        FlashCamTrigger record{channel, 0, 0, 0.0f, 0.0f, adc.get_samples(start, end)};

        // Grid points past the simulated stretch read as 0; show them at the baseline.
        if (s.offset > 0.0) {
            for (auto it = record.waveform.rbegin(); it != record.waveform.rend() && *it == 0; ++it) *it = fill;
        }

        if (start < 0.0) {
            switch (s.early_handling) {
            case EarlyHandling::IGNORE:
                continue;
            case EarlyHandling::ZERO:
                break;
            case EarlyHandling::WARN:
                std::cerr << "[Warning] Ignoring early trigger at " << start << " s." << std::endl;
                continue;
            case EarlyHandling::THROW:
                throw std::runtime_error("Early trigger at " + std::to_string(start) + "s.");
            }
        } else {
            stamp(record, start);
        }
        fill_charge(record, s.offset);
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<chargereco::FlashCamTrigger> FlashCam::simulate_external_trigger(const std::vector<double>& pe_times,
                                                                             const std::vector<double>& trigger_times,
                                                                             double readout_window, int channel) {
    Impl& s = state(impl);
    // Refused before any draw, like non-finite PE times in the PMT model.
    if (!std::isfinite(readout_window)) throw std::invalid_argument("Readout window must be finite.");
    for (double T : trigger_times) {
        if (!std::isfinite(T)) throw std::invalid_argument("External trigger times must be finite.");
    }

    SparseWaveform<double> analogue = s.pmt_sim.simulate(pe_times, s.rng);

    // The trigger times are validated in full before forcing starts; as the forced samples
    // never leave this call, this reports the same first error as checking inside the loop.
    for (double T : trigger_times) {
        if (T < 0.0) {
            throw std::runtime_error("External trigger time cannot be negative: " + std::to_string(T) + "s.");
        }
        if (!(T < SECONDS_FIELD_LIMIT)) {
            throw std::overflow_error("External trigger time does not fit the 32-bit seconds field: " +
                                      std::to_string(T) + "s.");
        }
    }

    // Reserve the forced samples in one piece: an absurd window then fails at once with
    // std::length_error or std::bad_alloc instead of growing the waveform step by step
    // until memory runs out.
    const double h = 0.5 * s.pulse_shape_length;
    const double per_trigger = readout_window > -2.0 * h ? (readout_window + 2.0 * h) / h + 2.0 : 0.0;
    const double forced = per_trigger * static_cast<double>(trigger_times.size());
    const double room = static_cast<double>(analogue.samples.max_size() - analogue.samples.size());
    if (!(forced < room)) {
        throw std::length_error("Readout window too long: the forced samples exceed the largest possible waveform.");
    }
    std::vector<std::pair<std::int64_t, double>> zeros;
    zeros.reserve(static_cast<std::size_t>(forced));

    for (double T : trigger_times) {
        const double limit = T + readout_window + h;
        for (double t = T - h; t < limit;) {
            zeros.emplace_back(analogue.time_to_index(t), 0.0);
            const double next = t + h;
            // At large times h can fall below half an ulp of t; stop instead of spinning.
            if (!(next > t)) {
                throw std::invalid_argument("External trigger time too large for the forced-sample spacing: " +
                                            std::to_string(T) + "s.");
            }
            t = next;
        }
    }
    force_zeros(analogue, zeros);

    const SparseWaveform<unsigned short> adc = s.adc_sim.simulate(analogue, s.rng);

    std::vector<FlashCamTrigger> records;
    records.reserve(trigger_times.size());
    for (double T : trigger_times) {
        FlashCamTrigger record{channel, 0, 0, 0.0f, 0.0f, adc.get_samples(T, T + readout_window)};
        stamp(record, T);
        fill_charge(record, s.offset);
        records.push_back(std::move(record));
    }
    return records;
}

double FlashCam::calibrate_delay(std::size_t num_pes, std::size_t num_sim) {
    // Only the sub-second part of a record's time counts.
    return detail::calibrate_delay(
        num_pes, num_sim, [this](const std::vector<double>& burst) { return simulate(burst, 0); },
        [](const FlashCamTrigger& record) {
            return static_cast<double>(record.trigger_time_ticks) * FlashCamTrigger::SECONDS_PER_TICK;
        });
}

}  // namespace deravirazev
