#pragma once
// Scratch files, record comparison and hand-derivable camera settings for the camera tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "deravirazev/TriggerRecords.h"

namespace camtest {

// Both cameras, for the typed tests that hold for each.
using CameraTypes = ::testing::Types<deravirazev::FlashCam, deravirazev::MultiPMT>;

// A scratch folder removed with the fixture; one per object, so tests never share files.
class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("deravirazev-cams-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

private:
    std::filesystem::path dir_;
};

// Pulse-shape text: times start + i * step, one amplitude per line.
inline std::string pulse_text(const std::vector<double>& amplitudes, double step, double start = 0.0) {
    std::string text;
    for (std::size_t i = 0; i < amplitudes.size(); ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%.17g %.17g\n", start + static_cast<double>(i) * step, amplitudes[i]);
        text += line;
    }
    return text;
}

inline std::string pulse_text_spacings(const std::vector<double>& spacings) {
    std::string text = "0 1\n";
    double t = 0.0;
    for (double d : spacings) {
        t += d;
        char line[64];
        std::snprintf(line, sizeof line, "%.17g 1\n", t);
        text += line;
    }
    return text;
}

inline void expect_same(const std::vector<deravirazev::FlashCamTrigger>& a,
                        const std::vector<deravirazev::FlashCamTrigger>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].channel, b[i].channel) << "record " << i;
        EXPECT_EQ(a[i].trigger_time_s, b[i].trigger_time_s) << "record " << i;
        EXPECT_EQ(a[i].trigger_time_ticks, b[i].trigger_time_ticks) << "record " << i;
        EXPECT_EQ(a[i].baseline, b[i].baseline) << "record " << i;
        EXPECT_EQ(a[i].intsum, b[i].intsum) << "record " << i;
        EXPECT_EQ(a[i].waveform, b[i].waveform) << "record " << i;
    }
}

inline void expect_same(const std::vector<deravirazev::MultiPMTTrigger>& a,
                        const std::vector<deravirazev::MultiPMTTrigger>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].time, b[i].time) << "record " << i;
        EXPECT_EQ(a[i].channel, b[i].channel) << "record " << i;
        EXPECT_EQ(a[i].time_over_threshold, b[i].time_over_threshold) << "record " << i;
        EXPECT_EQ(a[i].adc_sample, b[i].adc_sample) << "record " << i;
    }
}

inline std::vector<unsigned short> flatten(const std::vector<deravirazev::FlashCamTrigger>& records) {
    std::vector<unsigned short> all;
    for (const auto& r : records) all.insert(all.end(), r.waveform.begin(), r.waveform.end());
    return all;
}

// FlashCam arguments with defaults that make results derivable by hand: PE delays within
// 1e-15 s, amplitudes within 0.1 % of 1, no noise, no sampling jitter. A PE on PMT index
// 4q gives ADC samples round(100 a + offset) at ADC indices q and q + 1 (pulse of 8 ones,
// 4 PMT steps per ADC step); the trigger (kernel [1], threshold 50) fires at q + 1.
struct FlashCamSetup {
    std::string time_spectrum = "0 1\n1e-15 1\n";
    std::string amplitude_spectrum = "0.999 1\n1.001 1\n";
    std::string pulse_shape = pulse_text(std::vector<double>(8, 1.0), 1e-9);
    double pmt_time_step = 1e-9;
    double adc_step = 4e-9;
    int jitter = 0;
    double gain = 100.0;
    double offset = 10.0;
    double preamp_clip = 65535.0;
    double noise = 0.0;
    double clip = 65535.0;
    int waveform_samples = 8;
    int retrigger_offset = 1;
    std::vector<int> trigger_kernel{1};
    int adc_threshold = 50;
    int trigger_norm = 1;
    int trigger_offset = 0;
    int seed = 1;
    deravirazev::FlashCam::EarlyHandling early_handling = deravirazev::FlashCam::EarlyHandling::WARN;

    // With noise and a random sampling phase, so that every call draws and two engines
    // apart give other samples.
    static FlashCamSetup noisy() {
        FlashCamSetup setup;
        setup.noise = 3.0;
        setup.jitter = -1;
        return setup;
    }

    deravirazev::FlashCam make(const ScratchDir& dir) const {
        return deravirazev::FlashCam(dir.write("time.txt", time_spectrum),
                                     dir.write("amplitude.txt", amplitude_spectrum), pmt_time_step, adc_step,
                                     dir.write("pulse.txt", pulse_shape), jitter, gain, offset, preamp_clip, noise,
                                     clip, waveform_samples, retrigger_offset, trigger_kernel, adc_threshold,
                                     trigger_norm, trigger_offset, seed, early_handling);
    }
};

// MultiPMT arguments in the same spirit: a ToT pulse of 5 ones and a zero on a 1 ns TDC
// (a PE at index i gives the hit (i, i + 5) ns, closed by the zero), and an ADC pulse of
// 10 ones then 10 twos sampled every 10 PMT steps (a PE at index 10q gives ADC samples
// 110 at q and 210 at q + 1).
struct MultiPMTSetup {
    std::string time_spectrum = "0 1\n1e-15 1\n";
    std::string amplitude_spectrum = "0.999 1\n1.001 1\n";
    double pmt_time_step = 1e-9;
    double tot_step = 1e-9;
    std::string tot_pulse_shape = pulse_text({1, 1, 1, 1, 1, 0}, 1e-9);
    double tot_threshold = 0.5;
    double tot_dead_time = 0.0;
    double tot_noise = 0.0;
    double tot_jitter = 0.0;
    double adc_step = 1e-8;
    std::string adc_pulse_shape = pulse_text({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 1e-9);
    int adc_jitter = 0;
    double adc_gain = 100.0;
    double adc_offset = 10.0;
    double adc_noise = 0.0;
    double adc_clip = 65535.0;
    double sample_delay = 2e-8;
    int seed = 1;

    // With noise on both paths and a random ADC phase, in the same spirit.
    static MultiPMTSetup noisy() {
        MultiPMTSetup setup;
        setup.adc_noise = 3.0;
        setup.tot_noise = 0.2;
        setup.adc_jitter = -1;
        return setup;
    }

    deravirazev::MultiPMT make(const ScratchDir& dir) const {
        return deravirazev::MultiPMT(dir.write("time.txt", time_spectrum),
                                     dir.write("amplitude.txt", amplitude_spectrum), pmt_time_step, tot_step,
                                     dir.write("tot_pulse.txt", tot_pulse_shape), tot_threshold, tot_dead_time,
                                     tot_noise, tot_jitter, adc_step, dir.write("adc_pulse.txt", adc_pulse_shape),
                                     adc_jitter, adc_gain, adc_offset, adc_noise, adc_clip, sample_delay, seed);
    }
};

// The setup of either camera, for the typed tests: Setup<TypeParam>::noisy().make(dir).
template <typename Camera>
using Setup = std::conditional_t<std::is_same_v<Camera, deravirazev::FlashCam>, FlashCamSetup, MultiPMTSetup>;

// Collects what is written to std::cerr while alive.
class CaptureStderr {
public:
    CaptureStderr() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
    ~CaptureStderr() { std::cerr.rdbuf(old_); }
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;
    std::string str() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
};

}  // namespace camtest
