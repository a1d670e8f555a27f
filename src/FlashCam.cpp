#include "deravirazev/FlashCam.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CameraLock.h"
#include "CameraScan.h"
#include "CameraSupport.h"
#include "Draws.h"
#include "Spectrum.h"
#include "Workspace.h"
#include "deravirazev/ADCSim.h"
#include "deravirazev/Interrupt.h"
#include "deravirazev/MemoryLimit.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/Random.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"
#include "deravirazev/TriggerSim.h"

namespace deravirazev {

struct FlashCam::Impl {
    PMTModel pmt_sim;
    ADCSim adc_sim;
    TriggerSim trigger_sim;
    Engine rng;
    std::int32_t waveform_samples;
    std::int32_t trigger_offset;
    double offset;
    double pulse_shape_length;
    EarlyHandling early_handling;
    Settings settings;
    detail::CameraLock lock;

    // The calls themselves, with the lock held by the caller.
    void simulate(std::span<const double> pe_times, int channel, detail::Workspace& workspace,
                  std::vector<FlashCamTrigger>& records, std::span<const double> weights = {});
    std::vector<FlashCamTrigger> simulate_external_trigger(const std::vector<double>& pe_times,
                                                           const std::vector<double>& trigger_times,
                                                           double readout_window, int channel,
                                                           detail::Workspace& workspace);
    Events simulate_events(std::span<const std::int32_t> channels, std::span<const double> times,
                           std::span<const double> weights, const PatchTrigger& trigger, int num_pixels,
                           detail::Workspace& workspace);
    // The records of every pixel for one camera trigger, appended to `records`; false where
    // the early handling dropped the window.
    bool read_camera(const CameraTrigger& trigger, int num_pixels, detail::CameraWorkspace& camera,
                     NormalDistribution& standard_normal, std::vector<FlashCamTrigger>& records);
};

namespace {

using detail::PollCounter;

// First value that no longer fits the unsigned 32-bit seconds field.
constexpr double SECONDS_FIELD_LIMIT = 4294967296.0;

// Whole seconds, then the rest on the tick grid by the grid rule of time_to_index (nudged
// up by a thousandth of a tick, then truncated): a start that is a whole number of ticks
// would otherwise often lose one, since (start - seconds) / tick lands just below it in
// binary arithmetic. A rest that reaches a full second carries into the seconds. Converting
// a double of 2^32 or more to a 32-bit unsigned integer is undefined, so such times are
// refused instead of wrapped, the carried second included.
void stamp(FlashCamTrigger& record, double start) {
    const auto refuse = [start] {
        throw std::overflow_error("Readout start time does not fit the 32-bit seconds field: " + std::to_string(start) +
                                  "s.");
    };
    if (!(start < SECONDS_FIELD_LIMIT)) refuse();
    constexpr double tick = FlashCamTrigger::SECONDS_PER_TICK;
    constexpr unsigned int ticks_per_second = 250000000;
    auto seconds = static_cast<std::uint64_t>(start);
    auto ticks = static_cast<unsigned int>(detail::grid_position(start - static_cast<double>(seconds), tick));
    if (ticks >= ticks_per_second) {
        ++seconds;
        ticks -= ticks_per_second;
        if (!(static_cast<double>(seconds) < SECONDS_FIELD_LIMIT)) refuse();
    }
    record.trigger_time_s = static_cast<unsigned int>(seconds);
    record.trigger_time_ticks = ticks;
}

// The single-precision sum of (sample - baseline) in window order. With a whole-number
// baseline every term and every partial sum is a whole number; below 2^24 in magnitude
// they are all exact in single precision, so an integer sum gives the same float.
void fill_charge(FlashCamTrigger& record, double offset) {
    record.baseline = static_cast<float>(offset);
    const float baseline = record.baseline;
    const double bound = static_cast<double>(record.waveform.size()) * (65535.0 + std::abs(double{baseline}));
    if (baseline == std::trunc(baseline) && bound < 16777216.0) {
        const auto whole = static_cast<std::int64_t>(baseline);
        std::int64_t sum = 0;
        for (unsigned short sample : record.waveform) sum += std::int64_t{sample} - whole;
        record.intsum = static_cast<float>(sum);
        return;
    }
    float intsum = 0.0f;
    for (unsigned short sample : record.waveform) intsum += static_cast<float>(sample) - baseline;
    record.intsum = intsum;
}

// Whether a window that starts before 0 s is read out, under the early-trigger policy:
// only ZERO keeps it (with a zero time stamp); WARN says so on stderr, THROW throws. Every
// policy has its case and none falls out of the switch (-Wswitch names a policy added
// without one).
bool keep_early_window(FlashCam::EarlyHandling policy, double start) {
    switch (policy) {
        case FlashCam::EarlyHandling::IGNORE: return false;
        case FlashCam::EarlyHandling::ZERO: return true;
        case FlashCam::EarlyHandling::WARN:
            std::cerr << "[Warning] Ignoring early trigger at " << start << " s." << std::endl;
            return false;
        case FlashCam::EarlyHandling::THROW:
            throw std::runtime_error("Early trigger at " + std::to_string(start) + "s.");
    }
    // Unreachable: the constructor refuses any other value.
    throw std::logic_error("Invalid early-trigger handling: " + std::to_string(static_cast<int>(policy)) + ".");
}

// Offset truncated toward zero: what a grid point without an ADC sample reads in a
// self-triggered window, and the trailing fill of stored zeros. Offsets beyond the 16-bit range
// saturate, since converting them directly is undefined. Offsets that are not positive
// (or NaN) never fill, and must not reach the conversion either.
unsigned short fill_value(double offset) {
    if (!(offset > 0.0)) return 0;
    if (offset >= 65535.0) return 65535;
    return static_cast<unsigned short>(offset);
}

// Whether the ADC result depends on zero samples only through the grid points that their
// pulse-shape spans cover: with consecutive taps over the whole index range and finite
// taps (see detail::taps_are_consecutive), a zero sample changes no shaped value except for
// the sign of a zero one, which digitising never shows.
bool zeros_only_cover(const SparseConvolution<double>& shape, double step, std::int64_t lowest, std::int64_t highest) {
    if (shape.kernel.empty() ||
        !detail::taps_are_consecutive(shape.time_step, shape.kernel.size(), step, lowest, highest)) {
        return false;
    }
    for (const double tap : shape.kernel) {
        if (!std::isfinite(tap)) return false;
    }
    return true;
}

// Which forced zero samples matter. When only coverage matters (see zeros_only_cover), a
// zero whose span [n, n + K - 1] lies inside one stretch of the stored samples' spans
// changes nothing and is left out; above the PE rate of a dense background that is nearly
// all of them. Decided before forcing from the bounds of the forced times, so that the
// left-out zeros are never stored.
class Coverage {
public:
    // `stretches` is working memory that the coverage keeps for its lifetime.
    Coverage(const SparseWaveform<double>& waveform, const SparseConvolution<double>& shape, double first_time,
             double last_time, std::vector<std::pair<std::int64_t, std::int64_t>>& stretches)
        : span_(static_cast<std::int64_t>(shape.kernel.size())), stretches_(stretches) {
        stretches_.clear();
        const double step = waveform.time_step;
        const auto& stored = waveform.samples;
        if (!detail::fits_grid(first_time, step) || !detail::fits_grid(last_time, step)) return;
        const std::int64_t first = time_to_index(first_time, step);
        const std::int64_t last = time_to_index(last_time, step);
        if (!zeros_only_cover(shape, step, stored.empty() ? first : std::min(first, stored.front().first),
                              stored.empty() ? last : std::max(last, stored.back().first))) {
            return;
        }
        active_ = true;
        PollCounter poll;
        for (std::size_t n = 0; n < stored.size(); ++n) {
            poll.tick();
            if (n == 0 || stored[n].first > stored[n - 1].first + span_) {
                stretches_.emplace_back(stored[n].first, 0);
            }
            stretches_.back().second = stored[n].first + (span_ - 1);
        }
    }

    bool active() const { return active_; }

    // Whether a zero at n changes nothing; a stored index always does. The forced points of
    // a window, and of sorted triggers, come in rising order: the stretch that starts last
    // at or before n is found by walking on from the one before, and by a search when n
    // falls back or lies far ahead.
    bool covers(std::int64_t n) {
        if (!active_ || stretches_.empty()) return false;
        constexpr std::size_t walk = 8;
        const std::size_t size = stretches_.size();
        std::size_t k = cursor_;
        if (n >= stretches_[k].first) {
            const std::size_t end = std::min(size, k + 1 + walk);
            while (k + 1 < end && stretches_[k + 1].first <= n) ++k;
        }
        if (n < stretches_[k].first || (k + 1 < size && stretches_[k + 1].first <= n)) {
            const auto stretch = std::upper_bound(stretches_.begin(), stretches_.end(), n,
                                                  [](std::int64_t x, const auto& s) { return x < s.first; });
            if (stretch == stretches_.begin()) return false;
            k = static_cast<std::size_t>(std::prev(stretch) - stretches_.begin());
        }
        cursor_ = k;
        return stretches_[k].second >= n + (span_ - 1);
    }

private:
    std::int64_t span_;
    bool active_ = false;
    std::size_t cursor_ = 0;                                         // the stretch of the last answer
    std::vector<std::pair<std::int64_t, std::int64_t>>& stretches_;  // [first index, last index + K - 1]
};

// Merges the zeros (sorted, distinct, none of them stored) into the stored samples, in
// place from the back.
void insert_zeros(std::vector<std::pair<std::int64_t, double>>& stored, const std::vector<std::int64_t>& zeros) {
    std::size_t a = stored.size();
    std::size_t z = zeros.size();
    stored.resize(stored.size() + zeros.size());
    for (std::size_t w = stored.size(); z > 0;) {
        if (a > 0 && stored[a - 1].first > zeros[z - 1]) {
            stored[--w] = stored[--a];
        } else {
            stored[--w] = {zeros[--z], 0.0};
        }
    }
}

// Merges the forced zero samples into the waveform as adding 0.0 at each of their indices
// would leave it: a stored sample keeps its value (plus 0.0), a new index holds 0.0.
// Inserting them one by one would shift the stored tail for each. With coverage active,
// the zeros are only the uncovered ones, which are never stored. Otherwise their indices
// are put in order by marking them in a bitmap over their span, or by sorting when the
// span is much wider than their number.
void force_zeros(SparseWaveform<double>& waveform, std::vector<std::int64_t>& zeros, const Coverage& coverage,
                 detail::Workspace& workspace) {
    if (zeros.empty()) return;
    auto& stored = waveform.samples;
    if (coverage.active()) {
        std::sort(zeros.begin(), zeros.end());
        zeros.erase(std::unique(zeros.begin(), zeros.end()), zeros.end());
        insert_zeros(stored, zeros);
        return;
    }
    const auto [lowest, highest] = std::minmax_element(zeros.begin(), zeros.end());
    const std::int64_t origin = *lowest;
    std::vector<std::int64_t>& ordered = workspace.ordered;
    ordered.clear();
    ordered.reserve(zeros.size());
    PollCounter poll;
    const std::uint64_t width = static_cast<std::uint64_t>(*highest) - static_cast<std::uint64_t>(origin);
    if (width / 64 < 4 * zeros.size()) {
        std::vector<std::uint64_t>& marked = workspace.marked;
        marked.assign(static_cast<std::size_t>(width / 64) + 1, 0);
        for (const std::int64_t n : zeros) {
            poll.tick();
            const std::uint64_t d = static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(origin);
            marked[static_cast<std::size_t>(d / 64)] |= std::uint64_t{1} << (d % 64);
        }
        for (std::size_t w = 0; w < marked.size(); ++w) {
            poll.tick();
            for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
                const std::uint64_t d = std::uint64_t{64} * w + static_cast<std::uint64_t>(std::countr_zero(bits));
                ordered.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(origin) + d));
            }
        }
    } else {
        ordered.assign(zeros.begin(), zeros.end());
        std::sort(ordered.begin(), ordered.end());
        ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    }
    std::vector<std::int64_t>& fresh = workspace.fresh;
    fresh.clear();
    auto a = stored.begin();
    for (const std::int64_t n : ordered) {
        poll.tick();
        a = std::lower_bound(a, stored.end(), n, [](const auto& x, std::int64_t m) { return x.first < m; });
        if (a != stored.end() && a->first == n) {
            a->second += 0.0;
        } else {
            fresh.push_back(n);
        }
    }
    insert_zeros(stored, fresh);
}

}  // namespace

FlashCam::FlashCam(const std::filesystem::path& time_spectrum, const std::filesystem::path& amplitude_spectrum,
                   double pmt_time_step, double adc_step, const std::filesystem::path& pulse_shape, int jitter,
                   double gain, double offset, double preamp_clip, double noise, double clip, int waveform_samples,
                   int retrigger_offset, std::vector<int> trigger_kernel, int adc_threshold, int trigger_norm,
                   int trigger_offset, int seed, EarlyHandling early_handling) {
    Settings settings{
        time_spectrum, amplitude_spectrum, pmt_time_step,  adc_step, pulse_shape,      jitter,           gain,
        offset,        preamp_clip,        noise,          clip,     waveform_samples, retrigger_offset, trigger_kernel,
        adc_threshold, trigger_norm,       trigger_offset, seed,     early_handling};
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

    ADCSim adc_sim(adc_step, SparseConvolution<double>{pmt_time_step, std::move(shape.kernel)}, jitter, gain, offset,
                   preamp_clip, noise, clip);
    // After the ADC's own checks, which keep their messages for steps below one PMT step.
    detail::check_whole_steps("adc_step", adc_step, pmt_time_step);
    TriggerSim trigger_sim(adc_step, waveform_samples, retrigger_offset, std::move(trigger_kernel), adc_threshold,
                           trigger_norm);
    Engine rng(static_cast<std::uint32_t>(seed));

    impl = detail::CameraState<Impl>(std::make_unique<Impl>(
        Impl{std::move(pmt_sim), std::move(adc_sim), std::move(trigger_sim), rng, waveform_samples, trigger_offset,
             offset, pulse_shape_length, early_handling, std::move(settings), detail::CameraLock()}));
}

FlashCam::FlashCam(const FlashCam& other) = default;
FlashCam& FlashCam::operator=(const FlashCam& other) = default;
FlashCam::FlashCam(FlashCam&& other) noexcept = default;
FlashCam& FlashCam::operator=(FlashCam&& other) noexcept = default;
FlashCam::~FlashCam() = default;

// Fixed at construction, so read without the lock.
const FlashCam::Settings& FlashCam::settings() const { return impl.get("FlashCam").settings; }

Response FlashCam::response() const {
    const Impl& s = impl.get("FlashCam");
    return Response{spectrum_moments(s.pmt_sim.time_distribution),
                    spectrum_moments(s.pmt_sim.amplitude_distribution),
                    s.adc_sim.pulse_shape.kernel,
                    s.settings.pmt_time_step,
                    s.settings.adc_step,
                    s.settings.gain,
                    s.settings.offset,
                    s.settings.noise,
                    s.settings.trigger_kernel,
                    s.settings.trigger_norm};
}

std::pair<std::vector<double>, std::vector<double>> FlashCam::read_spectrum(const std::filesystem::path& path) {
    return detail::read_spectrum(path);
}

void FlashCam::Impl::simulate(std::span<const double> pe_times, int channel, detail::Workspace& workspace,
                              std::vector<FlashCamTrigger>& records, std::span<const double> weights) {
    Impl& s = *this;
    SparseWaveform<double>& analogue = workspace.analogue;
    SparseWaveform<unsigned short>& adc = workspace.adc;
    std::vector<double>& trigger_times = workspace.trigger_times;
    s.pmt_sim.simulate_into(pe_times, weights, s.rng, analogue, workspace.sort);
    s.adc_sim.simulate_into(analogue, s.rng, adc, workspace.adc_scratch);
    s.trigger_sim.simulate_into(adc, trigger_times, workspace.trigger_scratch);

    const double dt = adc.time_step;
    const unsigned short fill = fill_value(s.offset);
    if (records.empty()) records.reserve(trigger_times.size());
    PollCounter poll;
    for (double t : trigger_times) {
        poll.tick();
        const double start = t + s.trigger_offset * dt;
        const double end = start + s.waveform_samples * dt;
        // Grid points where the ADC simulated nothing read the baseline, wherever they lie
        // in the window; stored zeros at the end of the window are filled as well.
        FlashCamTrigger record{channel, 0, 0, 0.0f, 0.0f, adc.get_samples(start, end, fill)};
        if (s.offset > 0.0) {
            for (auto it = record.waveform.rbegin(); it != record.waveform.rend() && *it == 0; ++it) *it = fill;
        }

        if (start < 0.0) {
            if (!keep_early_window(s.early_handling, start)) continue;
        } else {
            stamp(record, start);
        }
        fill_charge(record, s.offset);
        records.push_back(std::move(record));
    }
}

std::vector<FlashCamTrigger> FlashCam::Impl::simulate_external_trigger(const std::vector<double>& pe_times,
                                                                       const std::vector<double>& trigger_times,
                                                                       double readout_window, int channel,
                                                                       detail::Workspace& workspace) {
    Impl& s = *this;
    // Refused before any draw, like non-finite PE times in the PMT model.
    if (!std::isfinite(readout_window)) throw std::invalid_argument("Readout window must be finite.");
    for (double T : trigger_times) {
        if (!std::isfinite(T)) throw std::invalid_argument("External trigger times must be finite.");
    }

    SparseWaveform<double>& analogue = workspace.analogue;
    s.pmt_sim.simulate_into(pe_times, s.rng, analogue, workspace.sort);

    // The trigger times are validated in full before forcing starts; as the forced samples
    // never leave this call, this reports the same first error as checking inside the loop.
    for (double T : trigger_times) {
        if (T < 0.0) {
            throw std::runtime_error("External trigger time cannot be negative: " + std::to_string(T) + "s.");
        }
        if (!(T < SECONDS_FIELD_LIMIT)) {
            throw std::overflow_error(
                "External trigger time does not fit the 32-bit seconds field: " + std::to_string(T) + "s.");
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
    std::vector<std::int64_t>& zeros = workspace.zeros;
    zeros.clear();
    zeros.reserve(static_cast<std::size_t>(forced));
    Coverage coverage =
        trigger_times.empty()
            ? Coverage(analogue, s.adc_sim.pulse_shape, 0.0, 0.0, workspace.stretches)
            : Coverage(analogue, s.adc_sim.pulse_shape,
                       *std::min_element(trigger_times.begin(), trigger_times.end()) - h,
                       *std::max_element(trigger_times.begin(), trigger_times.end()) + readout_window + h,
                       workspace.stretches);

    PollCounter poll;
    for (double T : trigger_times) {
        const double limit = T + readout_window + h;
        for (double t = T - h; t < limit;) {
            poll.tick();
            const std::int64_t n = analogue.time_to_index(t);
            if (!coverage.covers(n)) zeros.push_back(n);
            const double next = t + h;
            // At large times h can fall below half an ulp of t; stop instead of spinning.
            if (!(next > t)) {
                throw std::invalid_argument(
                    "External trigger time too large for the forced-sample spacing: " + std::to_string(T) + "s.");
            }
            t = next;
        }
    }
    force_zeros(analogue, zeros, coverage, workspace);

    SparseWaveform<unsigned short>& adc = workspace.adc;
    s.adc_sim.simulate_into(analogue, s.rng, adc, workspace.adc_scratch);

    std::vector<FlashCamTrigger> records;
    records.reserve(trigger_times.size());
    for (double T : trigger_times) {
        poll.tick();
        FlashCamTrigger record{channel, 0, 0, 0.0f, 0.0f, adc.get_samples(T, T + readout_window)};
        stamp(record, T);
        fill_charge(record, s.offset);
        records.push_back(std::move(record));
    }
    return records;
}

FlashCam::Events FlashCam::Impl::simulate_events(std::span<const std::int32_t> channels, std::span<const double> times,
                                                 std::span<const double> weights, const PatchTrigger& trigger,
                                                 int num_pixels, detail::Workspace& workspace) {
    Impl& s = *this;
    detail::CameraWorkspace& camera = workspace.camera;
    const std::string where = "simulate_events: ";
    if (num_pixels < 0) {
        throw std::invalid_argument(where + "num_pixels must not be negative (got " + std::to_string(num_pixels) +
                                    ").");
    }
    const std::string pixels = " (the camera has " + std::to_string(num_pixels) + " pixels).";
    if (trigger.largest_pixel() >= num_pixels) {
        throw std::invalid_argument(where + "a patch lists pixel " + std::to_string(trigger.largest_pixel()) + pixels);
    }
    if (const auto* levels = std::get_if<std::vector<double>>(&trigger.baseline());
        levels != nullptr && levels->size() != static_cast<std::size_t>(num_pixels)) {
        throw std::invalid_argument(where + "the trigger has a baseline for " + std::to_string(levels->size()) +
                                    " pixels" + pixels);
    }
    detail::PEGroups& groups = workspace.groups;
    groups.group(channels, times, weights);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups.channel(g) < 0 || groups.channel(g) >= num_pixels) {
            throw std::invalid_argument(where + "channel " + std::to_string(groups.channel(g)) + " is not a pixel" +
                                        pixels);
        }
    }
    s.pmt_sim.check_times(times);
    // Every camera trigger reads out every pixel: one readout beyond the machine's memory is
    // refused before anything is drawn, rather than swapping once a trigger is found.
    const double memory = physical_memory_bytes();
    check_camera_readout(1, num_pixels, s.waveform_samples, memory);
    camera.order.resize(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) camera.order[g] = g;
    std::sort(camera.order.begin(), camera.order.end(),
              [&](std::size_t a, std::size_t b) { return groups.channel(a) < groups.channel(b); });

    // One sampling clock for the whole camera.
    const int phase = s.adc_sim.draw_phase(s.pmt_sim.time_step, s.rng);
    detail::CameraSamples& samples = camera.samples;
    samples.clear();
    for (const std::size_t g : camera.order) {
        detail::poll_interrupt_now();
        s.pmt_sim.simulate_into(groups.times(g), groups.weights(g), s.rng, workspace.analogue, workspace.sort);
        s.adc_sim.simulate_at_phase(workspace.analogue, phase, s.rng, workspace.adc, workspace.adc_scratch);
        samples.add(groups.channel(g), workspace.adc);
    }

    camera.baselines.resize(samples.pixels());
    for (std::size_t k = 0; k < samples.pixels(); ++k) {
        camera.baselines[k] = trigger.baseline_of(samples.pixel(k), s.offset);
    }
    const detail::CameraTriggerSettings settings{s.trigger_sim.trigger_convolution.kernel, s.trigger_sim.trigger_norm,
                                                 s.trigger_sim.waveform_samples, s.trigger_sim.retrigger_offset,
                                                 s.adc_sim.adc_step};
    detail::find_camera_triggers(samples, trigger, camera.baselines, settings, camera.scratch, camera.triggers);

    // And all of them together, before their room is reserved.
    check_camera_readout(camera.triggers.size(), num_pixels, s.waveform_samples, memory);

    Events events;
    // Room for every record at once: growing by a trigger at a time would move them all
    // again and again.
    events.records.reserve(camera.triggers.size() * static_cast<std::size_t>(num_pixels));
    camera.cursors.assign(samples.pixels(), 0);
    // One distribution for the whole readout, so that its values follow one another as one
    // stream of normal values.
    NormalDistribution standard_normal(0.0, 1.0);
    for (CameraTrigger& t : camera.triggers) {
        detail::poll_interrupt_now();
        const auto first = static_cast<std::int64_t>(events.records.size());
        t.first_record = s.read_camera(t, num_pixels, camera, standard_normal, events.records) ? first : -1;
    }
    events.triggers.assign(camera.triggers.begin(), camera.triggers.end());
    return events;
}

bool FlashCam::Impl::read_camera(const CameraTrigger& trigger, int num_pixels, detail::CameraWorkspace& camera,
                                 NormalDistribution& standard_normal, std::vector<FlashCamTrigger>& records) {
    Impl& s = *this;
    const double dt = s.adc_sim.adc_step;
    const double start = trigger.time + s.trigger_offset * dt;
    const double end = start + s.waveform_samples * dt;
    // The window of the self trigger, on the same grid points.
    if (start > end) throw std::invalid_argument("End time must be greater than start time.");
    const std::int64_t i0 = time_to_index(start, dt);
    const std::int64_t i1 = time_to_index(end, dt);
    const auto size = static_cast<std::size_t>(static_cast<std::uint64_t>(i1) - static_cast<std::uint64_t>(i0));

    FlashCamTrigger stamped{0, 0, 0, 0.0f, 0.0f, {}};
    if (start < 0.0) {
        if (!keep_early_window(s.early_handling, start)) return false;
    } else {
        stamp(stamped, start);
    }

    const detail::CameraSamples& samples = camera.samples;
    const auto fill = [&](unsigned short* out, std::size_t count) {
        detail::for_each_standard_normal(standard_normal, s.rng, count,
                                         [&](double z) { *out++ = s.adc_sim.digitise_baseline(z); });
    };
    std::size_t slot = 0;
    PollCounter poll;
    for (int pixel = 0; pixel < num_pixels; ++pixel) {
        poll.tick(static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20)) + 1);
        FlashCamTrigger record = stamped;
        record.channel = pixel;
        record.waveform.resize(size);
        unsigned short* out = record.waveform.data();
        std::size_t done = 0;  // window samples written
        if (slot < samples.pixels() && samples.pixel(slot) == pixel) {
            const auto runs = samples.runs(slot);
            std::size_t& r = camera.cursors[slot];
            while (r < runs.size() && runs[r].first + static_cast<std::int64_t>(runs[r].size) <= i0) ++r;
            for (std::size_t k = r; k < runs.size() && runs[k].first < i1; ++k) {
                const std::int64_t a = std::max(runs[k].first, i0);
                const std::int64_t b = std::min(runs[k].first + static_cast<std::int64_t>(runs[k].size), i1);
                const auto at = static_cast<std::size_t>(a - i0);
                fill(out + done, at - done);
                std::copy_n(samples.values(runs[k]) + (a - runs[k].first), b - a, out + at);
                done = static_cast<std::size_t>(b - i0);
            }
            ++slot;
        }
        fill(out + done, size - done);
        fill_charge(record, s.offset);
        records.push_back(std::move(record));
    }
    return true;
}

std::vector<FlashCamTrigger> FlashCam::simulate(const std::vector<double>& pe_times, int channel) {
    Impl& s = impl.get("FlashCam");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    std::vector<FlashCamTrigger> records;
    s.simulate(pe_times, channel, workspace.get(), records);
    return records;
}

std::vector<FlashCamTrigger> FlashCam::simulate_external_trigger(const std::vector<double>& pe_times,
                                                                 const std::vector<double>& trigger_times,
                                                                 double readout_window, int channel) {
    Impl& s = impl.get("FlashCam");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    return s.simulate_external_trigger(pe_times, trigger_times, readout_window, channel, workspace.get());
}

std::vector<FlashCamTrigger> FlashCam::simulate_batch(const NextEntry& next) {
    Impl& s = impl.get("FlashCam");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    return detail::simulate_batch<FlashCamTrigger>(
        next, workspace.get(), [&](std::span<const double> times, int channel, std::vector<FlashCamTrigger>& out) {
            s.simulate(times, channel, workspace.get(), out);
        });
}

std::vector<FlashCamTrigger> FlashCam::simulate_pe_arrays(std::span<const std::int32_t> channels,
                                                          std::span<const double> times,
                                                          std::span<const double> weights) {
    Impl& s = impl.get("FlashCam");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    return detail::simulate_pe_arrays<FlashCamTrigger>(
        channels, times, weights, workspace.get(), [&](std::span<const double> all) { s.pmt_sim.check_times(all); },
        [&](std::span<const double> group, std::span<const double> group_weights, int channel,
            std::vector<FlashCamTrigger>& out) { s.simulate(group, channel, workspace.get(), out, group_weights); });
}

FlashCam::Events FlashCam::simulate_events(std::span<const std::int32_t> channels, std::span<const double> times,
                                           const PatchTrigger& trigger, int num_pixels,
                                           std::span<const double> weights) {
    Impl& s = impl.get("FlashCam");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    return s.simulate_events(channels, times, weights, trigger, num_pixels, workspace.get());
}

double FlashCam::calibrate_delay(std::size_t num_pes, std::size_t num_sim) {
    Impl& s = impl.get("FlashCam");
    const auto held = s.lock.hold();
    const detail::WorkspaceLease workspace;
    // Only the sub-second part of a record's time counts.
    return detail::calibrate_delay<FlashCamTrigger>(
        num_pes, num_sim,
        [&](std::span<const double> burst, int channel, std::vector<FlashCamTrigger>& out) {
            s.simulate(burst, channel, workspace.get(), out);
        },
        [](const FlashCamTrigger& record) {
            return static_cast<double>(record.trigger_time_ticks) * FlashCamTrigger::SECONDS_PER_TICK;
        });
}

}  // namespace deravirazev
