// The fast paths of the simulation against the straightforward algorithms of
// test_support.h, on random inputs: PE sorting, polyphase ADC shaping with its ring
// of accumulators and its skipping of zero inputs, the fused ToT scan, the trigger FIR,
// the forcing of externally triggered windows and the record integrals. Results and
// engine states must be bit-identical; the references draw with the standard library.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/ADCSim.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/Random.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"
#include "deravirazev/ToTSim.h"
#include "deravirazev/TriggerSim.h"
#include "test_support.h"

namespace {

using deravirazev::ADCSim;
using deravirazev::Engine;
using deravirazev::SparseConvolution;
using deravirazev::SparseWaveform;
using deravirazev::ToTSim;
using deravirazev::TriggerSim;
using reference::LibraryPMT;
using testsupport::in_step;
using testsupport::pmt_model;
using testsupport::Points;

// ------------------------------------------------------------------ random inputs

class Random {
public:
    // Each test seeds its own generator with a fixed value, so every trial's inputs are the same
    // from run to run.
    explicit Random(unsigned seed) : engine_(seed) {}
    // std::uniform_int_distribution includes both bounds, so integer(1, 3) can give 1, 2 or 3.
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine_); }
    // real(0, 1) draws from [0, 1), so the result is true with probability p; chance(0) is never
    // true.
    bool chance(double p) { return real(0, 1) < p; }

    // Values with zeros and negative ones among them.
    std::vector<double> kernel(int taps) {
        std::vector<double> k(static_cast<std::size_t>(taps));
        // About 15% of taps are exact zeros and the rest come from [-0.3, 1.0), so negative taps
        // occur too.
        for (double& v : k) v = chance(0.15) ? 0.0 : real(-0.3, 1.0);
        return k;
    }

    // Boundaries and positive densities of a piecewise-linear spectrum over [lo, hi].
    Points spectrum(double lo, double hi) {
        // At least two boundaries, so the division by n - 1 below never divides by zero.
        const int n = integer(2, 12);
        Points points;
        for (int i = 0; i < n; ++i) {
            // The boundaries are evenly spaced and end exactly on lo and hi. For example, n = 3
            // over [0, 3] gives 0, 1.5 and 3.
            points.first.push_back(lo + (hi - lo) * i / (n - 1));
            points.second.push_back(real(0.05, 1.0));
        }
        return points;
    }

    // PE times: bursts and gaps, sorted or shuffled, with duplicates.
    std::vector<double> pe_times(int count, double mean_spacing, double origin) {
        std::vector<double> times;
        double t = origin;
        for (int i = 0; i < count; ++i) {
            times.push_back(t);
            // The copy is pushed before t moves on, so both entries carry the same time.
            if (chance(0.05)) times.push_back(t);  // duplicate
            // One step in ten is a gap of up to 40 mean spacings. The others are below two
            // spacings, one on average, which gives dense bursts split by long gaps.
            t += chance(0.1) ? real(0, 40) * mean_spacing : real(0, 2) * mean_spacing;
        }
        // The shuffle draws from the same engine, so every later draw of this Random depends on
        // whether the list was shuffled.
        if (chance(0.5)) std::shuffle(times.begin(), times.end(), engine_);
        return times;
    }

    std::mt19937& engine() { return engine_; }

private:
    std::mt19937 engine_;
};

// Compares doubles by their bits, so that a -0.0 for a +0.0 counts as a difference.
template <typename T>
bool identical(const std::vector<std::pair<std::int64_t, T>>& a, const std::vector<std::pair<std::int64_t, T>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t n = 0; n < a.size(); ++n) {
        // memcmp compares object bytes rather than values. Unlike ==, it tells -0.0 from +0.0 and
        // treats two NaNs with the same bits as equal.
        if (a[n].first != b[n].first || std::memcmp(&a[n].second, &b[n].second, sizeof(T)) != 0) return false;
    }
    return true;
}

// ------------------------------------------------------------------ tests

TEST(OptimisedPaths, SortByIndexIsStable) {
    Random r(1);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<std::pair<std::int64_t, double>> v;
        // One trial in four uses up to 300 elements and the rest up to 3000. Zero elements is
        // possible, which covers the empty list.
        const int n = trial % 4 == 0 ? r.integer(0, 300) : r.integer(0, 3000);
        // Spans from a few indices to beyond the radix sort's range; nearly sorted or not.
        const std::int64_t span = std::int64_t{1} << r.integer(1, 50);
        for (int i = 0; i < n; ++i) {
            // On every third trial the base grows with i, so the list is nearly sorted. With n =
            // 100 and span 1024, each base steps by 1024/100 + 1 = 11.
            const std::int64_t base = trial % 3 == 0 ? std::int64_t{i} * (span / std::max(n, 1) + 1) : 0;
            // The random part stays below span % 1000 + 5, so keys repeat often. For span 1024
            // that bound is 29, which overlaps neighbouring bases of 11. Odd trials shift
            // everything down by span/2 to get negative keys. The second member records each
            // element's original position, so any reordering of equal keys shows up.
            v.emplace_back(base + static_cast<std::int64_t>(r.real(0, 1) * static_cast<double>(span % 1000 + 5)) -
                               (trial % 2 ? span / 2 : 0),
                           static_cast<double>(i));
        }
        auto expected = v;
        // Comparing only the key makes std::stable_sort keep equal keys in insertion order, which
        // is the order the fast sort must reproduce.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        deravirazev::detail::stable_sort_by_index(v);
        ASSERT_EQ(v, expected) << "trial " << trial;
    }
}

TEST(OptimisedPaths, PmtMatchesSampleBySampleInsertion) {
    Random r(2);
    for (int trial = 0; trial < 120; ++trial) {
        // Odd trials use a 1 ns grid and even trials a 0.25 ns one.
        const double step = trial % 2 ? 1e-9 : 0.25e-9;
        const double spread = r.real(0.5, 40) * step;  // delay spread against the PE spacing
        const Points time = r.spectrum(20e-9, 20e-9 + spread);
        const Points amplitude = r.spectrum(0, 3);
        // Every fifth trial uses at most 30 PEs and may use none.
        const int count = trial % 5 == 0 ? r.integer(0, 30) : r.integer(200, 3000);
        // Huge times give index spans beyond the radix sort's range.
        const double origin = trial % 17 == 0 ? 1e5 : r.real(-1e-6, 1e-6);
        auto pe_times = r.pe_times(count, r.real(0.2, 20) * step, origin);
        // With the other PEs near 1e5 s, a PE at time zero stretches the index range to about 1e14
        // steps.
        if (trial % 17 == 0) pe_times.push_back(0.0);
        // The fast engine and the standard one get the same seed. After the run they must still be
        // in step, so the fast path has to consume the same draws in the same order.
        Engine a(trial);
        std::mt19937 b(trial);
        const auto fast = pmt_model(time, amplitude, step).simulate(pe_times, a);
        // The reference is given the same spectra and step, built as the library's model type, and
        // it draws from the standard engine.
        const auto slow = reference::pmt(pmt_model<LibraryPMT>(time, amplitude, step), pe_times, b);
        EXPECT_TRUE(identical(fast.samples, slow.samples)) << "trial " << trial;
        EXPECT_TRUE(in_step(a, b));
    }
}

// Inputs for the ADC and ToT: stretches of samples, sometimes zero-valued (forced
// samples) or negative zero, with gaps shorter and longer than the kernel.
SparseWaveform<double> analogue(Random& r, double step, int taps, std::int64_t origin) {
    SparseWaveform<double> w(step);
    std::int64_t i = origin;
    const int count = r.integer(0, 400);
    for (int n = 0; n < count; ++n) {
        // A fifth of the values are zeros, split evenly between +0.0 and -0.0. The rest come from
        // [-0.5, 3).
        const double v = r.chance(0.2) ? (r.chance(0.5) ? 0.0 : -0.0) : r.real(-0.5, 3);
        w.samples.emplace_back(i, v);
        // 15% of gaps reach up to 3 * taps + 3 indices, longer than the kernel; with 10 taps that
        // is 33. The others are 1 to 4 indices, so neighbouring samples overlap under the kernel.
        i += r.chance(0.15) ? r.integer(1, 3 * taps + 3) : r.integer(1, 4);
    }
    return w;
}

TEST(OptimisedPaths, AdcMatchesTheFullConvolutionAndSampling) {
    Random r(3);
    // The output size is summed over all trials, so the last check fails if the trials produced
    // too little output to test anything.
    std::size_t total = 0;
    for (int trial = 0; trial < 600; ++trial) {
        const double step = trial % 3 ? 0.25e-9 : 1e-9;
        const int ratio = r.integer(1, 20);
        const int taps = r.integer(1, 50);
        // Three trials in four pass -1 here. The rest pass a value from 0 to ratio + 1.
        const int jitter = trial % 4 == 0 ? r.integer(0, ratio + 1) : -1;
        // Integral, fractional and negative-zero offsets; clips inside the signal range.
        const double offset = trial % 5 == 0 ? -0.0 : (trial % 5 == 1 ? 0.0 : r.real(-20, 400));
        auto kernel = r.kernel(taps);
        // This fires on trials 0, 37, 74 and so on. Odd ones like 37 get an infinite tap and even
        // ones a NaN.
        if (trial % 37 == 0) {
            // A non-finite tap turns zero inputs into NaN: they must not be skipped then.
            kernel[static_cast<std::size_t>(r.integer(0, taps - 1))] =
                trial % 2 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
        }
        // The output step is ratio input steps, while the kernel stays on the input grid.
        const ADCSim adc(ratio * step, SparseConvolution<double>{step, kernel}, jitter, r.real(-5, 50), offset,
                         r.real(10, 4000), r.real(0.01, 5), r.real(50, 65535));
        // Indices around the limit of the fast path take both sides of it.
        const std::int64_t origin = trial % 50 == 0 ? deravirazev::detail::max_exact_index - 200 : r.integer(-500, 500);
        const auto in = analogue(r, step, taps, origin);
        Engine a(trial);
        std::mt19937 b(trial);
        const auto fast = adc.simulate(in, a);
        const auto slow = reference::adc(adc, in, b);
        EXPECT_TRUE(identical(fast.samples, slow.samples)) << "trial " << trial;
        EXPECT_TRUE(in_step(a, b));
        total += fast.samples.size();
    }
    // Across 600 trials, this requires at least 50000 output samples in total.
    EXPECT_GT(total, 50000u);
}

TEST(OptimisedPaths, TotMatchesTheFullConvolutionAndScan) {
    Random r(4);
    std::size_t total = 0;
    for (int trial = 0; trial < 500; ++trial) {
        const double step = 1e-9;
        const int coarse = trial % 6 == 0 ? 2 : 1;  // a coarser kernel step takes the merge rule
        const int taps = r.integer(1, 90);
        // The ToT step and its kernel step are both coarse * step, so every sixth trial runs
        // entirely on a 2 ns grid.
        const ToTSim tot(coarse * step, SparseConvolution<double>{coarse * step, r.kernel(taps)}, r.real(0.05, 1.5),
                         r.integer(0, 8) * step, r.real(0.001, 0.3), r.real(0, 0.8) * step);
        const auto in = analogue(r, step, taps, r.integer(-300, 300));
        Engine a(trial);
        std::mt19937 b(trial);
        const auto fast = tot.simulate(in, a);
        const auto slow = reference::tot(tot, in, b);
        // Hit lists are compared as whole values, so the count, the order and each start and end
        // must all agree.
        EXPECT_EQ(fast, slow) << "trial " << trial;
        EXPECT_TRUE(in_step(a, b));
        total += fast.size();
    }
    EXPECT_GT(total, 5000u);
}

TEST(OptimisedPaths, TriggerOnGapFreeStretchesMatchesTheLiteralAlgorithm) {
    // The ADC stores its stretches without holes; the trigger reads those in place.
    Random r(8);
    std::size_t total = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const double step = 4e-9;
        // The kernel has 1 to 9 integer taps, each from -3 to 4.
        std::vector<int> kernel(static_cast<std::size_t>(r.integer(1, 9)));
        for (int& tap : kernel) tap = r.integer(-3, 4);
        SparseWaveform<unsigned short> adc_waveform(step);
        std::int64_t i = r.integer(-100, 100);
        for (int stretch = r.integer(1, 5); stretch > 0; --stretch) {
            for (int n = r.integer(1, 60); n > 0; --n) {
                // The i++ makes each stretch a run of consecutive indices with no holes.
                adc_waveform.samples.emplace_back(i++, static_cast<unsigned short>(r.integer(0, 60)));
            }
            // The gap is at least one index. A stretch ending at index 9 leaves i at 10, so a draw
            // of 1 starts the next stretch at 11 with a single missing sample.
            i += r.integer(1, 2 * static_cast<int>(kernel.size()) + 2);  // stretches that merge or not
        }
        TriggerSim trigger(step, r.integer(1, 30), r.integer(-5, 30), kernel, r.integer(-20, 60), r.integer(1, 3));
        if (trial % 3 == 0) {
            // Every third trial overwrites kernel_size with a value from 0 to the vector's length
            // plus two. This covers sizes below, equal to and above the number of taps.
            trigger.kernel_size = static_cast<std::uint64_t>(r.integer(0, static_cast<int>(kernel.size()) + 2));
        }
        const auto fast = trigger.simulate(adc_waveform);
        EXPECT_EQ(fast, reference::trigger(trigger, adc_waveform)) << "trial " << trial;
        total += fast.size();
    }
    EXPECT_GT(total, 1000u);
}

std::string spectrum_text(Random& r, double lo, double hi) {
    std::string text;
    const int n = r.integer(2, 10);
    for (int i = 0; i < n; ++i) {
        char line[80];
        // %.17g writes every double so that it reads back to the same value. The camera and the
        // reference therefore parse exactly the numbers drawn here.
        std::snprintf(line, sizeof line, "%.17g %.17g\n", lo + (hi - lo) * i / (n - 1), r.real(0.05, 1.0));
        text += line;
    }
    return text;
}

// The library's PMT model of two spectrum files.
LibraryPMT library_pmt(const std::filesystem::path& time, const std::filesystem::path& amplitude, double step) {
    // Reading the files back gives the reference the same parsed values the camera loads from the
    // same paths.
    return pmt_model<LibraryPMT>(deravirazev::FlashCam::read_spectrum(time),
                                 deravirazev::FlashCam::read_spectrum(amplitude), step);
}

// A random FlashCam configuration, built as a camera and as the reference chain.
struct FlashCamConfig {
    // The scratch directory is a member, so the files written in the constructor stay with the
    // config that camera() and chain() use.
    camtest::ScratchDir dir;
    std::filesystem::path time_path, amplitude_path, pulse_path;
    double step = 0.25e-9;
    int ratio;
    std::vector<double> kernel;
    double gain, offset, noise;
    int samples, retrigger, threshold, norm, trigger_offset, seed;
    std::vector<int> trigger_kernel;

    explicit FlashCamConfig(Random& r) {
        // The ratio is at least 2, so ADC samples are always coarser than the PMT grid.
        ratio = r.integer(2, 16);
        kernel = r.kernel(r.integer(4, 60));
        time_path = dir.write("time.txt", spectrum_text(r, 20e-9, 20e-9 + r.real(0.2, 8) * 1e-9));
        amplitude_path = dir.write("amplitude.txt", spectrum_text(r, 0, 3));
        // The pulse file holds the same kernel that chain() passes directly to its ADCSim.
        pulse_path = dir.write("pulse.txt", camtest::pulse_text(kernel, step));
        gain = r.real(5, 30);
        // A whole-number offset takes the integer sum of the record integrals, unless the
        // records are long.
        offset = r.chance(0.5) ? 400.0 : r.real(0, 400);
        noise = r.real(0.5, 5);
        // Most records are 0 to 128 samples long. 15% are 200 to 300 samples, the long case from
        // the offset comment above.
        samples = r.chance(0.15) ? r.integer(200, 300) : r.integer(0, 128);
        retrigger = r.integer(1, 40);
        trigger_kernel.resize(static_cast<std::size_t>(r.integer(1, 6)));
        for (int& tap : trigger_kernel) tap = r.integer(0, 3);
        // The threshold lies between the truncated offset and four gains above it. With offset 400
        // and gain 10, that is 400 to 440.
        threshold = static_cast<int>(offset) + r.integer(0, static_cast<int>(4 * gain));
        norm = r.integer(1, 4);
        // The trigger offset is never positive and ranges from 0 down to -40.
        trigger_offset = -r.integer(0, 40);
        seed = r.integer(0, 1000);
    }

    deravirazev::FlashCam camera() const {
        // The -1, 4000.0 and 4095.0 here must match the literals chain() gives its ADCSim, or the
        // two sides would differ.
        return deravirazev::FlashCam(time_path, amplitude_path, step, ratio * step, pulse_path, -1, gain, offset,
                                     4000.0, noise, 4095.0, samples, retrigger, trigger_kernel, threshold, norm,
                                     trigger_offset, seed, deravirazev::FlashCam::EarlyHandling::ZERO);
    }

    reference::FlashCamChain chain() const {
        return reference::FlashCamChain{
            library_pmt(time_path, amplitude_path, step),
            ADCSim(ratio * step, SparseConvolution<double>{step, kernel}, -1, gain, offset, 4000.0, noise, 4095.0),
            TriggerSim(ratio * step, samples, retrigger, trigger_kernel, threshold, norm),
            samples,
            trigger_offset,
            offset,
            (static_cast<double>(kernel.size()) - 1) * step};
    }
};

TEST(OptimisedPaths, FlashCamMatchesTheReferenceChain) {
    Random r(5);
    std::size_t total = 0;
    for (int trial = 0; trial < 40; ++trial) {
        // Building the config draws from r, so each trial's setup depends on every earlier trial.
        const FlashCamConfig config(r);
        auto camera = config.camera();
        const auto chain = config.chain();
        // The reference engine is seeded like the camera and shared across the three calls. The
        // camera's own engine must therefore carry its state from one call to the next.
        std::mt19937 engine(static_cast<std::uint32_t>(config.seed));
        for (int call = 0; call < 3; ++call) {
            const auto pe_times = r.pe_times(r.integer(0, 1500), r.real(0.5, 30) * config.step, 1e-6);
            const auto records = camera.simulate(pe_times, call);
            camtest::expect_same(records, chain.simulate(pe_times, call, engine));
            total += records.size();
        }
    }
    EXPECT_GT(total, 500u);
}

TEST(OptimisedPaths, ExternalReadoutMatchesSampleBySampleForcing) {
    Random r(6);
    std::size_t total = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const FlashCamConfig config(r);
        auto camera = config.camera();
        const auto chain = config.chain();
        std::mt19937 engine(static_cast<std::uint32_t>(config.seed));
        // Dense PEs make most forced samples redundant; times beyond 2^32 PMT steps take the
        // fast paths, far-away ones (beyond 2^39 steps) and windows spread over a wide span
        // the general merge.
        const double origin = trial % 8 == 3 ? 1.2 : trial % 8 == 7 ? 200.0 : 1e-6;
        const auto pe_times = r.pe_times(r.integer(0, 1500), r.real(0.5, 60) * config.step, origin);
        std::vector<double> triggers;
        // Triggers spread over 20 µs, or over 0.3 s on the far-away trials.
        const double spread = trial % 8 == 7 ? 0.3 : 20e-6;
        for (int n = r.integer(0, 40); n > 0; --n) triggers.push_back(origin + r.real(0, spread));
        // In 30% of non-empty lists the first trigger appears twice.
        if (!triggers.empty() && r.chance(0.3)) triggers.push_back(triggers.front());
        // The window is a whole number of ADC samples, from 0 to 80, and may be zero.
        const double window = r.integer(0, 80) * config.ratio * config.step;
        const auto records = camera.simulate_external_trigger(pe_times, triggers, window, 7);
        camtest::expect_same(records, chain.external(pe_times, triggers, window, 7, engine));
        total += camtest::flatten(records).size();
        // Sorted, as a run writes them: the forced points walk through the coverage.
        std::sort(triggers.begin(), triggers.end());
        // The reference engine goes on from where the unsorted run left it. The camera must
        // therefore also carry its engine state across both calls.
        camtest::expect_same(camera.simulate_external_trigger(pe_times, triggers, window, 7),
                             chain.external(pe_times, triggers, window, 7, engine));
    }
    EXPECT_GT(total, 20000u);
}

TEST(OptimisedPaths, MultiPmtMatchesTheReferenceChain) {
    Random r(7);
    std::size_t total = 0;
    for (int trial = 0; trial < 40; ++trial) {
        camtest::ScratchDir dir;
        const double step = 1e-9;
        const int ratio = r.integer(1, 8);
        const auto adc_kernel = r.kernel(r.integer(2, 60));
        const auto tot_kernel = r.kernel(r.integer(2, 60));
        const auto time_path = dir.write("time.txt", spectrum_text(r, 20e-9, 20e-9 + r.real(0.5, 10) * 1e-9));
        const auto amplitude_path = dir.write("amplitude.txt", spectrum_text(r, 0, 3));
        const double threshold = r.real(0.1, 1.5), dead_time = r.integer(0, 8) * step;
        const double tot_noise = r.real(0.001, 0.2), tot_jitter = r.real(0.01, 0.8) * step;
        const double gain = r.real(10, 100), offset = r.real(0, 300), noise = r.real(0.5, 4);
        const double delay = r.integer(0, 20) * step;
        const int seed = r.integer(0, 1000);
        deravirazev::MultiPMT camera(
            time_path, amplitude_path, step, step, dir.write("tot.txt", camtest::pulse_text(tot_kernel, step)),
            threshold, dead_time, tot_noise, tot_jitter, ratio * step,
            dir.write("adc.txt", camtest::pulse_text(adc_kernel, step)), -1, gain, offset, noise, 4095.0, delay, seed);
        const LibraryPMT pmt = library_pmt(time_path, amplitude_path, step);
        const ADCSim adc(ratio * step, SparseConvolution<double>{step, adc_kernel}, -1, gain, offset, 4095.0, noise,
                         4095.0);
        const ToTSim tot(step, SparseConvolution<double>{step, tot_kernel}, threshold, dead_time, tot_noise,
                         tot_jitter);
        std::mt19937 engine(static_cast<std::uint32_t>(seed));
        for (int call = 0; call < 3; ++call) {
            const auto pe_times = r.pe_times(r.integer(0, 800), r.real(2, 100) * step, 1e-6);
            // The reference draws for the PMT, then the ToT, then the ADC, all from one engine.
            // The camera must draw in that same order.
            const auto analogue = reference::pmt(pmt, pe_times, engine);
            const auto hits = reference::tot(tot, analogue, engine);
            const auto adc_waveform = reference::adc(adc, analogue, engine);
            std::vector<deravirazev::MultiPMTTrigger> expected;
            for (const auto& [start, end] : hits) {
                // Each ToT hit becomes one expected trigger holding its start, the call index, its
                // width end - start and the ADC waveform's sample at start plus delay.
                expected.push_back({start, call, end - start, adc_waveform.get_sample(start + delay)});
            }
            camtest::expect_same(camera.simulate(pe_times, call), expected);
            total += expected.size();
        }
    }
    // Across 40 trials of three calls each, this requires at least 2000 triggers in total.
    EXPECT_GT(total, 2000u);
}

}  // namespace
