// The settings a camera hands back, and the averages its response derives from them, against
// values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/Response.h"
#include "test_support.h"

namespace {

using deravirazev::spectrum_moments;
using testsupport::spectrum;

struct MomentCase {
    const char* name;
    std::vector<double> x;
    std::vector<double> y;
    double mean;
    double variance;
};

TEST(SpectrumMoments, MatchClosedForms) {
    const double far = 3e-8;
    const std::vector<MomentCase> cases{
        {"uniform", {2.0, 4.0}, {5.0, 5.0}, 3.0, 1.0 / 3.0},
        {"rising line", {0.0, 1.0}, {0.0, 2.0}, 2.0 / 3.0, 1.0 / 18.0},
        {"falling line", {0.0, 1.0}, {2.0, 0.0}, 1.0 / 3.0, 1.0 / 18.0},
        // Flat, falling to 0, then empty: mass 1 + 0.25, first moment 0.5 + 0.5 x 3.5 / 6,
        // second 1/3 + 0.5 x 8.25 / 12.
        {"zero-density tail",
         {0.0, 1.0, 1.5, 7.0},
         {1.0, 1.0, 0.0, 0.0},
         (0.5 + 1.75 / 6.0) / 1.25,
         (1.0 / 3.0 + 4.125 / 12.0) / 1.25 - std::pow((0.5 + 1.75 / 6.0) / 1.25, 2)},
        // A delay spectrum 1 ps wide far from 0 keeps its spread.
        {"narrow and far", {far, far + 1e-12}, {1.0, 1.0}, far + 0.5e-12, 1e-24 / 12.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = spectrum_moments(spectrum({c.x, c.y}));
        EXPECT_NEAR(m.mean, c.mean, 1e-15 * std::abs(c.mean) + 1e-300);
        EXPECT_NEAR(m.variance, c.variance, 1e-9 * c.variance);
    }
}

// Pulse of 8 ones on a 1 ns grid, 4 PMT steps per ADC step, gain 100, amplitudes uniform on
// [0.999, 1.001]: a PE gives two ADC samples of 100 above the offset.
TEST(Response, FlashCamByHand) {
    camtest::ScratchDir dir;
    camtest::FlashCamSetup setup;
    setup.trigger_kernel = {1, 1, 1};
    setup.trigger_norm = 3;
    setup.noise = 2.0;
    const auto r = setup.make(dir).response();
    const double amplitude_variance = 0.002 * 0.002 / 12.0;
    EXPECT_NEAR(r.delay.mean, 0.5e-15, 1e-30);
    EXPECT_DOUBLE_EQ(r.sampling_ratio(), 4.0);
    EXPECT_DOUBLE_EQ(r.pulse_area(), 8e-9);
    EXPECT_DOUBLE_EQ(r.single_pe_charge(), 200.0);
    EXPECT_NEAR(r.excess_noise_factor(), 1.0 + amplitude_variance, 1e-15);
    // Three samples 4 steps apart see at most two of the pulse's eight ones at once.
    EXPECT_DOUBLE_EQ(r.trigger_peak(), 100.0 * 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(r.baseline_mean(1e8), 10.0 + 100.0 * 1e8 * 8e-9);
    EXPECT_NEAR(r.baseline_variance(1e8), 1e4 * 1e8 * 1e-9 * (1.0 + amplitude_variance) * 8.0 + 4.0 + 1.0 / 12.0, 1e-9);
    EXPECT_DOUBLE_EQ(deravirazev::Response::background_pes(1e8, 8 * 4e-9), 3.2);
}

TEST(Response, TriggerPeakFollowsTheKernelsOrder) {
    camtest::ScratchDir dir;
    camtest::FlashCamSetup setup;
    // Pulse 1, 3 on a 1 ns grid, one PMT step per ADC step, unit gain: the filter weighs the
    // latest sample with the first tap, so [2, 1] peaks at 2 x 3 + 1 x 1 = 7 ...
    setup.pulse_shape = camtest::pulse_text({1.0, 3.0}, 1e-9);
    setup.adc_step = 1e-9;
    setup.gain = 1.0;
    setup.trigger_kernel = {2, 1};
    EXPECT_NEAR(setup.make(dir).response().trigger_peak(), 7.0, 1e-9);
    setup.trigger_kernel = {1, 2};
    // ... and [1, 2] at 2 x 3 = 6, one step after 1 x 3 + 2 x 1 = 5.
    EXPECT_NEAR(setup.make(dir).response().trigger_peak(), 6.0, 1e-9);
}

TEST(Response, MultiPMTUsesItsADC) {
    camtest::ScratchDir dir;
    camtest::MultiPMTSetup setup;
    const auto r = setup.make(dir).response();
    EXPECT_DOUBLE_EQ(r.pulse_area(), 30e-9);
    EXPECT_DOUBLE_EQ(r.single_pe_charge(), 100.0 * 30e-9 / 1e-8);
    EXPECT_DOUBLE_EQ(r.baseline_mean(0.0), 10.0);
    EXPECT_DOUBLE_EQ(r.trigger_peak(), 0.0);
}

TEST(Settings, CameraHandsBackItsArgumentsAndCopiesKeepThem) {
    camtest::ScratchDir dir;
    camtest::FlashCamSetup setup;
    setup.trigger_kernel = {3, -1};
    setup.early_handling = deravirazev::FlashCam::EarlyHandling::THROW;
    const auto camera = setup.make(dir);
    const auto copy = camera;
    for (const auto* c : {&camera, &copy}) {
        const auto& s = c->settings();
        EXPECT_EQ(s.pulse_shape, dir.path("pulse.txt"));
        EXPECT_EQ(s.adc_step, setup.adc_step);
        EXPECT_EQ(s.trigger_kernel, setup.trigger_kernel);
        EXPECT_EQ(s.trigger_norm, setup.trigger_norm);
        EXPECT_EQ(s.early_handling, setup.early_handling);
        EXPECT_EQ(s.seed, setup.seed);
    }
    camtest::MultiPMTSetup multi;
    multi.sample_delay = 7e-9;
    const auto module = multi.make(dir);
    const auto& s = module.settings();
    EXPECT_EQ(s.tot_pulse_shape, dir.path("tot_pulse.txt"));
    EXPECT_EQ(s.adc_pulse_shape, dir.path("adc_pulse.txt"));
    EXPECT_EQ(s.sample_delay, 7e-9);
}

}  // namespace
