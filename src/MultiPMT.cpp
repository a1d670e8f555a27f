#include "deravirazev/MultiPMT.h"

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include "CameraSupport.h"
#include "deravirazev/ADCSim.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"
#include "deravirazev/ToTSim.h"

namespace deravirazev {

struct MultiPMT::Impl {
    PMTModel pmt_sim;
    ADCSim adc_sim;
    ToTSim tot_sim;
    std::mt19937 rng;
    double sample_delay;
};

MultiPMT::MultiPMT(const std::filesystem::path& time_spectrum, const std::filesystem::path& amplitude_spectrum,
                   double pmt_time_step, double tot_step, const std::filesystem::path& tot_pulse_shape,
                   double tot_threshold, double tot_dead_time, double tot_noise, double tot_jitter,
                   double adc_step, const std::filesystem::path& adc_pulse_shape, int adc_jitter,
                   double adc_gain, double adc_offset, double adc_noise, double adc_clip,
                   double sample_delay, int seed) {
    auto time_distribution = detail::make_distribution(time_spectrum);
    auto amplitude_distribution = detail::make_distribution(amplitude_spectrum);
    PMTModel pmt_sim{std::move(time_distribution), std::move(amplitude_distribution), pmt_time_step};

    // The ADC pulse shape is read and checked before the ToT one, whatever the order of
    // the parameters.
    auto adc_shape =
        detail::read_pulse_shape(adc_pulse_shape, pmt_time_step, "Pulse shape time step does not match PMT step.");
    // No separate pre-amplifier bound: adc_clip bounds the value before and after the noise.
    ADCSim adc_sim(adc_step, SparseConvolution<double>{pmt_time_step, std::move(adc_shape.kernel)}, adc_jitter,
                   adc_gain, adc_offset, adc_clip, adc_noise, adc_clip);

    auto tot_shape =
        detail::read_pulse_shape(tot_pulse_shape, tot_step, "ToT pulse shape time step does not match ToT step.");
    ToTSim tot_sim(tot_step, SparseConvolution<double>{tot_step, std::move(tot_shape.kernel)}, tot_threshold,
                   tot_dead_time, tot_noise, tot_jitter);

    std::mt19937 rng(static_cast<std::uint32_t>(seed));

    impl = detail::CameraState<Impl>(
        std::make_unique<Impl>(Impl{std::move(pmt_sim), std::move(adc_sim), std::move(tot_sim), rng, sample_delay}));
}

MultiPMT::MultiPMT(const MultiPMT& other) = default;
MultiPMT& MultiPMT::operator=(const MultiPMT& other) = default;
MultiPMT::MultiPMT(MultiPMT&& other) noexcept = default;
MultiPMT& MultiPMT::operator=(MultiPMT&& other) noexcept = default;
MultiPMT::~MultiPMT() = default;

std::vector<chargereco::MultiPMTTrigger> MultiPMT::simulate(const std::vector<double>& pe_times, int channel) {
    Impl& s = impl.get("MultiPMT");
    // Draw order: PMT, then ToT, then ADC, all from the one engine.
    const SparseWaveform<double> analogue = s.pmt_sim.simulate(pe_times, s.rng);
    const auto hits = s.tot_sim.simulate(analogue, s.rng);
    const SparseWaveform<unsigned short> adc = s.adc_sim.simulate(analogue, s.rng);

    std::vector<chargereco::MultiPMTTrigger> records;
    records.reserve(hits.size());
    for (const auto& [start, end] : hits) {
        records.push_back({start, channel, end - start, adc.get_sample(start + s.sample_delay)});
    }
    return records;
}

double MultiPMT::calibrate_delay(std::size_t num_pes, std::size_t num_sim) {
    return detail::calibrate_delay(
        num_pes, num_sim, [this](const std::vector<double>& burst) { return simulate(burst, 0); },
        [](const chargereco::MultiPMTTrigger& record) { return record.time; });
}

}  // namespace deravirazev
