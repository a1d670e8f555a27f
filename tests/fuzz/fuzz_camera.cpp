// Whole-camera simulation with arbitrary constructible configurations and adversarial
// PE and trigger times: every call must return records or throw a standard exception,
// a camera that threw must stay usable, and no camera may be built with a readout step
// off the PMT grid.

#include "fuzz_common.h"

#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

using deravirazev::FlashCam;
using deravirazev::MultiPMT;

namespace {

// The PMT steps the fuzzer chooses from, picked by an index of 0 to 2 drawn from the input.
constexpr double kSteps[] = {0.25e-9, 1e-9, 4e-9};

// Memory stays bounded: at most a few hundred PEs and taps, windows of at most ~1e5 samples.
constexpr std::size_t kMaxPes = 256;
// Upper bound on the taps fuzz::pulse_shape writes; each pulse file gets between 2 and this many
// samples.
constexpr std::size_t kMaxTaps = 64;
// PE and trigger times from fuzz::times mostly fall in -0.1 × kSpan to kSpan, that is -0.2 µs to 2
// µs, apart from adversarial draws.
constexpr double kSpan = 2e-6;

// A readout step: a whole number (lo to hi) of PMT steps, maybe off by 1e-13 s (within the
// 0.1 % the cameras allow at these PMT steps), or a fraction of a step off, which the cameras
// must refuse.
struct Step {
    // Step length in seconds.
    double value;
    // True only for a multiple of at least one PMT step; a zero step or a fractional one is false.
    bool whole;
};

Step pmt_multiple(FuzzedDataProvider& in, double pmt_step, int lo, int hi) {
    const int n = in.ConsumeIntegralInRange<int>(lo, hi);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return {pmt_step * n + 1e-13, n >= 1};
        case 1: return {pmt_step * (n + in.ConsumeFloatingPointInRange<double>(0.01, 0.99)), false};
        default: return {pmt_step * n, n >= 1};
    }
}

// A camera built with a step off the PMT grid gives wrong records without a word.
void require_whole(const Step& step) {
    // Runs only after the constructor returned, so a step marked not whole means the camera
    // accepted it.
    if (!step.whole) {
        std::fprintf(stderr, "a step of %.17g s off the PMT grid was accepted\n", step.value);
        std::abort();
    }
}

// A 1e-15 s wide flat spectrum, a four-point shape starting at a negative time, or a flat one of
// fuzzed width.
std::filesystem::path time_spectrum(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: return fuzz::write_file("time.txt", "0 1\n1e-15 1\n");
        case 1: return fuzz::write_file("time.txt", "-2e-9 0\n0 1\n1e-9 0.5\n8e-9 0\n");
        default: {
            const double width = in.ConsumeFloatingPointInRange<double>(1e-15, 1e-6);
            return fuzz::write_file("time.txt", "0 1\n" + std::to_string(width) + " 1\n");
        }
    }
}

// Either a narrow band around 1 or a flat range from 0 up to a fuzzed bound.
std::filesystem::path amplitude_spectrum(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return fuzz::write_file("amplitude.txt", "0.999 1\n1.001 1\n");
    const double hi = in.ConsumeFloatingPointInRange<double>(1e-6, 1e6);
    return fuzz::write_file("amplitude.txt", "0 1\n" + std::to_string(hi) + " 1\n");
}

// Draws the whole configuration in a fixed order from the input, so the same bytes always rebuild
// the same camera. The ADC step goes up to 32 PMT steps.
void run_flashcam(FuzzedDataProvider& in) {
    const double pmt_step = kSteps[in.ConsumeIntegralInRange<int>(0, 2)];
    const auto time = time_spectrum(in);
    const auto amplitude = amplitude_spectrum(in);
    const auto pulse = fuzz::write_file("pulse.txt", fuzz::pulse_shape(in, pmt_step, kMaxTaps));
    const Step adc_step = pmt_multiple(in, pmt_step, 0, 32);
    // The length may be zero, so an empty kernel is tried too.
    std::vector<int> kernel(in.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (auto& k : kernel) k = in.ConsumeIntegralInRange<int>(-1000, 1000);

    std::optional<FlashCam> cam;
    try {
        cam.emplace(time, amplitude, pmt_step, adc_step.value, pulse, in.ConsumeIntegralInRange<int>(-3, 70),
                    fuzz::adversarial(in, 0, 100), fuzz::adversarial(in, -100, 1000), fuzz::adversarial(in, 0, 70000),
                    fuzz::adversarial(in, 0, 10), fuzz::adversarial(in, 0, 70000),
                    in.ConsumeIntegralInRange<int>(-4, 4096), in.ConsumeIntegralInRange<int>(-10, 300), kernel,
                    in.ConsumeIntegral<int>(), in.ConsumeIntegralInRange<int>(-3, 8),
                    in.ConsumeIntegralInRange<int>(-5000, 5000), in.ConsumeIntegral<int>(),
                    static_cast<FlashCam::EarlyHandling>(in.ConsumeIntegralInRange<int>(0, 3)));
    } catch (const std::exception&) {
        // A refused configuration ends this input, and no step check runs because no camera
        // exists.
        return;
    }
    require_whole(adc_step);
    // Up to three calls on one camera, so a call can follow one that threw. The loop stops early
    // once the input runs out.
    for (int call = 0; call < 3 && in.remaining_bytes() > 0; ++call) {
        try {
            if (in.ConsumeBool()) {
                cam->simulate(fuzz::times(in, kMaxPes, kSpan), in.ConsumeIntegral<int>());
            } else {
                // About one draw in nine gives an adversarial window (NaN, infinite, huge or
                // negative); otherwise it is 0 to 20 µs.
                const double window = in.ConsumeIntegralInRange<int>(0, 8) == 0
                                          ? fuzz::adversarial(in, 0, 2e-5)
                                          : in.ConsumeFloatingPointInRange<double>(0, 2e-5);
                // Up to 16 trigger times, drawn like the PE times.
                cam->simulate_external_trigger(fuzz::times(in, kMaxPes, kSpan), fuzz::times(in, 16, kSpan), window,
                                               in.ConsumeIntegral<int>());
            }
        } catch (const std::exception&) {
        }
    }
    try {
        // Runs even if every simulate call threw.
        cam->calibrate_delay(in.ConsumeIntegralInRange<std::size_t>(0, 64),
                             in.ConsumeIntegralInRange<std::size_t>(0, 4));
    } catch (const std::exception&) {
    }
}

// Like run_flashcam, but it checks two steps, with the ToT step at most 8 PMT steps.
void run_multipmt(FuzzedDataProvider& in) {
    const double pmt_step = kSteps[in.ConsumeIntegralInRange<int>(0, 2)];
    const Step tot_step = pmt_multiple(in, pmt_step, 0, 8);
    const auto time = time_spectrum(in);
    const auto amplitude = amplitude_spectrum(in);
    // Sampled on the ToT step, which may be fractional or zero. With a zero step every tap is
    // written at time 0.
    const auto tot_pulse = fuzz::write_file("tot.txt", fuzz::pulse_shape(in, tot_step.value, kMaxTaps));
    const auto adc_pulse = fuzz::write_file("adc.txt", fuzz::pulse_shape(in, pmt_step, kMaxTaps));
    const Step adc_step = pmt_multiple(in, pmt_step, 0, 32);

    std::optional<MultiPMT> cam;
    try {
        cam.emplace(time, amplitude, pmt_step, tot_step.value, tot_pulse, fuzz::adversarial(in, -1, 2),
                    fuzz::adversarial(in, 0, 1e-7), fuzz::adversarial(in, 0, 1), fuzz::adversarial(in, 0, 1e-8),
                    adc_step.value, adc_pulse, in.ConsumeIntegralInRange<int>(-3, 70), fuzz::adversarial(in, 0, 100),
                    fuzz::adversarial(in, -100, 1000), fuzz::adversarial(in, 0, 10), fuzz::adversarial(in, 0, 70000),
                    fuzz::adversarial(in, -1e-7, 1e-7), in.ConsumeIntegral<int>());
    } catch (const std::exception&) {
        return;
    }
    require_whole(adc_step);
    // Either step off the PMT grid aborts.
    require_whole(tot_step);
    for (int call = 0; call < 3 && in.remaining_bytes() > 0; ++call) {
        try {
            cam->simulate(fuzz::times(in, kMaxPes, kSpan), in.ConsumeIntegral<int>());
        } catch (const std::exception&) {
        }
    }
    try {
        cam->calibrate_delay(in.ConsumeIntegralInRange<std::size_t>(0, 64),
                             in.ConsumeIntegralInRange<std::size_t>(0, 4));
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The first decision drawn from the input picks which camera this input exercises.
    if (in.ConsumeBool()) {
        run_flashcam(in);
    } else {
        run_multipmt(in);
    }
    return 0;
}
