#include "deravirazev/MultiPMT.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "CameraLock.h"
#include "CameraSupport.h"
#include "Spectrum.h"
#include "Workspace.h"
#include "deravirazev/ADCSim.h"
#include "deravirazev/Interrupt.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/Random.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"
#include "deravirazev/ToTSim.h"

namespace deravirazev {

struct MultiPMT::Impl {
    PMTModel pmt_sim;
    ADCSim adc_sim;
    ToTSim tot_sim;
    Engine rng;
    double sample_delay;
    Settings settings;
    detail::CameraLock lock;

    // One channel, with the lock held by the caller.
    void simulate(std::span<const double> pe_times, int channel, detail::Workspace& workspace,
                  std::vector<MultiPMTTrigger>& records, std::span<const double> weights = {});
    // The ADC sample of each hit into workspace.hit_values, drawing the whole ADC.
    void read_adc(const SparseWaveform<double>& analogue, const std::vector<std::pair<double, double>>& hits,
                  detail::Workspace& workspace);
};

MultiPMT::MultiPMT(const std::filesystem::path& time_spectrum, const std::filesystem::path& amplitude_spectrum,
                   double pmt_time_step, double tot_step, const std::filesystem::path& tot_pulse_shape,
                   double tot_threshold, double tot_dead_time, double tot_noise, double tot_jitter, double adc_step,
                   const std::filesystem::path& adc_pulse_shape, int adc_jitter, double adc_gain, double adc_offset,
                   double adc_noise, double adc_clip, double sample_delay, int seed) {
    Settings settings{time_spectrum, amplitude_spectrum, pmt_time_step, tot_step, tot_pulse_shape, tot_threshold,
                      tot_dead_time, tot_noise,          tot_jitter,    adc_step, adc_pulse_shape, adc_jitter,
                      adc_gain,      adc_offset,         adc_noise,     adc_clip, sample_delay,    seed};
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
    // After the ADC's own checks, which keep their messages for steps below one PMT step.
    detail::check_whole_steps("adc_step", adc_step, pmt_time_step);

    auto tot_shape =
        detail::read_pulse_shape(tot_pulse_shape, tot_step, "ToT pulse shape time step does not match ToT step.");
    ToTSim tot_sim(tot_step, SparseConvolution<double>{tot_step, std::move(tot_shape.kernel)}, tot_threshold,
                   tot_dead_time, tot_noise, tot_jitter);
    // The ToT pulse shape is placed on the PMT grid tap by tap (see check_whole_steps).
    detail::check_whole_steps("tot_step", tot_step, pmt_time_step);

    Engine rng(static_cast<std::uint32_t>(seed));

    impl = detail::CameraState<Impl>(
        std::make_unique<Impl>(Impl{std::move(pmt_sim), std::move(adc_sim), std::move(tot_sim), rng, sample_delay,
                                    std::move(settings), detail::CameraLock()}));
}

MultiPMT::MultiPMT(const MultiPMT& other) = default;
MultiPMT& MultiPMT::operator=(const MultiPMT& other) = default;
MultiPMT::MultiPMT(MultiPMT&& other) noexcept = default;
MultiPMT& MultiPMT::operator=(MultiPMT&& other) noexcept = default;
MultiPMT::~MultiPMT() = default;

// Fixed at construction, so read without the lock.
const MultiPMT::Settings& MultiPMT::settings() const { return impl.get("MultiPMT").settings; }

Response MultiPMT::response() const {
    const Impl& s = impl.get("MultiPMT");
    return Response{spectrum_moments(s.pmt_sim.time_distribution),
                    spectrum_moments(s.pmt_sim.amplitude_distribution),
                    s.adc_sim.pulse_shape.kernel,
                    s.settings.pmt_time_step,
                    s.settings.adc_step,
                    s.settings.adc_gain,
                    s.settings.adc_offset,
                    s.settings.adc_noise,
                    {},
                    1};
}

void MultiPMT::Impl::simulate(std::span<const double> pe_times, int channel, detail::Workspace& workspace,
                              std::vector<MultiPMTTrigger>& records, std::span<const double> weights) {
    SparseWaveform<double>& analogue = workspace.analogue;
    std::vector<std::pair<double, double>>& hits = workspace.hits;
    // Draw order: PMT, then ToT, then ADC, all from the one engine.
    pmt_sim.simulate_into(pe_times, weights, rng, analogue, workspace.sort);
    tot_sim.simulate_into(analogue, rng, hits, workspace.tot_scratch);
    read_adc(analogue, hits, workspace);

    if (records.empty()) records.reserve(hits.size());
    detail::PollCounter poll;
    for (std::size_t n = 0; n < hits.size(); ++n) {
        poll.tick();
        const auto [start, end] = hits[n];
        records.push_back({start, channel, end - start, workspace.hit_values[n]});
    }
}

void MultiPMT::Impl::read_adc(const SparseWaveform<double>& analogue,
                              const std::vector<std::pair<double, double>>& hits, detail::Workspace& workspace) {
    // Each hit reads the ADC sample at its start plus sample_delay, on the ADC grid; only
    // those samples are kept, whatever the length of the waveform. A read time off the grid
    // throws as the grid rule does, but only after the ADC's draws, where reading a stored
    // waveform would throw.
    auto& reads = workspace.reads;
    reads.clear();
    const double* off_grid = nullptr;
    for (std::size_t n = 0; n < hits.size(); ++n) {
        const double time = hits[n].first + sample_delay;
        const double u = detail::grid_position(time, adc_sim.adc_step);
        if (!detail::position_fits(u)) {
            off_grid = off_grid != nullptr ? off_grid : &hits[n].first;
            reads.emplace_back(0, n);
            continue;
        }
        reads.emplace_back(static_cast<std::int64_t>(u), n);
    }
    // Hits close in time order; only jitter can swap the starts of neighbours.
    if (!std::is_sorted(reads.begin(), reads.end())) std::sort(reads.begin(), reads.end());
    auto& indices = workspace.read_indices;
    indices.clear();
    for (const auto& read : reads) indices.push_back(read.first);
    adc_sim.sample_at(analogue, rng, indices, workspace.read_values, workspace.adc_scratch);
    if (off_grid != nullptr) time_to_index(*off_grid + sample_delay, adc_sim.adc_step);
    workspace.hit_values.resize(hits.size());
    for (std::size_t k = 0; k < reads.size(); ++k) workspace.hit_values[reads[k].second] = workspace.read_values[k];
}

std::vector<MultiPMTTrigger> MultiPMT::simulate(const std::vector<double>& pe_times, int channel) {
    Impl& s = impl.get("MultiPMT");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    std::vector<MultiPMTTrigger> records;
    s.simulate(pe_times, channel, workspace.get(), records);
    return records;
}

std::vector<MultiPMTTrigger> MultiPMT::simulate_batch(const NextEntry& next) {
    Impl& s = impl.get("MultiPMT");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    return detail::simulate_batch<MultiPMTTrigger>(
        next, workspace.get(), [&](std::span<const double> times, int channel, std::vector<MultiPMTTrigger>& out) {
            s.simulate(times, channel, workspace.get(), out);
        });
}

std::vector<MultiPMTTrigger> MultiPMT::simulate_pe_arrays(std::span<const std::int32_t> channels,
                                                          std::span<const double> times,
                                                          std::span<const double> weights) {
    Impl& s = impl.get("MultiPMT");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    return detail::simulate_pe_arrays<MultiPMTTrigger>(
        channels, times, weights, workspace.get(), [&](std::span<const double> all) { s.pmt_sim.check_times(all); },
        [&](std::span<const double> group, std::span<const double> group_weights, int channel,
            std::vector<MultiPMTTrigger>& out) { s.simulate(group, channel, workspace.get(), out, group_weights); });
}

double MultiPMT::calibrate_delay(std::size_t num_pes, std::size_t num_sim) {
    Impl& s = impl.get("MultiPMT");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    return detail::calibrate_delay<MultiPMTTrigger>(
        num_pes, num_sim,
        [&](std::span<const double> burst, int channel, std::vector<MultiPMTTrigger>& out) {
            s.simulate(burst, channel, workspace.get(), out);
        },
        [](const MultiPMTTrigger& record) { return record.time; });
}

}  // namespace deravirazev
