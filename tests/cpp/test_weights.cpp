// Per-PE weights: each drawn amplitude times its weight, the draws themselves untouched.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/PatchTrigger.h"
#include "deravirazev/Random.h"
#include "test_support.h"

namespace {

using camtest::ScratchDir;
using deravirazev::Engine;
using deravirazev::FlashCam;
using deravirazev::FlashCamTrigger;
using deravirazev::MultiPMT;
using deravirazev::MultiPMTTrigger;
using deravirazev::PMTModel;
using deravirazev::SparseWaveform;
using testsupport::message_of;
using testsupport::pmt_model;
using Samples = std::vector<unsigned short>;

// --- the PMT model --------------------------------------------------------------------------

SparseWaveform<double> weighted(const PMTModel& pmt, const std::vector<double>& times,
                                const std::vector<double>& weights, Engine& engine) {
    SparseWaveform<double> out(0.0);
    deravirazev::detail::SortScratch<double> scratch;
    pmt.simulate_into(times, weights, engine, out, scratch);
    return out;
}

// PEs 100 ns apart with delays below 5 ns: one impulse each, its amplitude the unweighted
// one times the weight, bit for bit; the engine ends where the unweighted run leaves it.
TEST(PMTWeights, EachImpulseIsItsAmplitudeTimesItsWeight) {
    const PMTModel pmt = pmt_model({{0, 1e-9, 5e-9}, {0, 2, 1}}, {{0, 0.5, 1, 3}, {0, 1, 2, 0.2}}, 1e-9);
    const std::vector<double> times{3e-7, 1e-7, 0.0, 2e-7, 5e-7, 4e-7};
    const std::vector<double> weights{0.0, 0.5, 1.0, 2.75, 1e6, 1.0 / 3.0};
    Engine engine(9);
    Engine reference_engine(9);
    const auto w = weighted(pmt, times, weights, engine);
    const auto plain = pmt.simulate(times, reference_engine);
    EXPECT_EQ(engine, reference_engine);
    ASSERT_EQ(w.samples.size(), times.size());
    ASSERT_EQ(plain.samples.size(), times.size());
    // Sorted by index, so impulse k belongs to the PE at time k x 100 ns.
    const std::vector<double> weight_by_time{1.0, 0.5, 2.75, 0.0, 1.0 / 3.0, 1e6};
    for (std::size_t k = 0; k < times.size(); ++k) {
        EXPECT_EQ(w.samples[k].first, plain.samples[k].first) << "impulse " << k;
        EXPECT_EQ(w.samples[k].second, plain.samples[k].second * weight_by_time[k]) << "impulse " << k;
    }
}

// Many PEs on few grid indices, unsorted: the sums are those of adding each weighted
// amplitude in draw order.
TEST(PMTWeights, SharedIndicesAddTheWeightedAmplitudesInDrawOrder) {
    const testsupport::Points time{{-1e-9, 0, 2e-9, 5e-9}, {0.5, 2, 1, 0.1}};
    const testsupport::Points amplitude{{0, 0.5, 1, 3}, {0, 1, 2, 0.2}};
    const PMTModel pmt = pmt_model(time, amplitude, 1e-9);
    std::mt19937 inputs(5);
    std::uniform_int_distribution<int> slot(-10, 10);
    std::uniform_real_distribution<double> weight_of(0.0, 4.0);
    std::vector<double> times;
    std::vector<double> weights;
    for (int n = 0; n < 300; ++n) {
        times.push_back(slot(inputs) * 1e-9);
        weights.push_back(weight_of(inputs));
    }
    Engine engine(42);
    std::mt19937 hand_engine(42);
    const auto w = weighted(pmt, times, weights, engine);
    SparseWaveform<double> expected(1e-9);
    auto hand_time = testsupport::spectrum<reference::LibrarySpectrum>(time);
    auto hand_amplitude = testsupport::spectrum<reference::LibrarySpectrum>(amplitude);
    for (std::size_t n = 0; n < times.size(); ++n) {
        const double d = hand_time(hand_engine);
        const double a = hand_amplitude(hand_engine);
        expected.add_sample(times[n] + d, a * weights[n]);
    }
    EXPECT_EQ(w.samples, expected.samples);
    EXPECT_TRUE(testsupport::in_step(engine, hand_engine));
}

// --- the cameras ------------------------------------------------------------------------------

template <typename Camera>
struct Setup;
template <>
struct Setup<FlashCam> {
    static camtest::FlashCamSetup noisy() { return camtest::FlashCamSetup::noisy(); }
};
template <>
struct Setup<MultiPMT> {
    static camtest::MultiPMTSetup noisy() { return camtest::MultiPMTSetup::noisy(); }
};

struct PEArrays {
    std::vector<std::int32_t> channels;
    std::vector<double> times;
};

// Three channels of 40 PEs each over 4 us, interleaved.
PEArrays background() {
    PEArrays pes;
    std::mt19937 engine(17);
    std::uniform_real_distribution<double> time_of(0.0, 4e-6);
    for (int n = 0; n < 120; ++n) {
        pes.channels.push_back(n % 3 == 0 ? 7 : n % 3 == 1 ? 2 : 5);
        pes.times.push_back(time_of(engine));
    }
    return pes;
}

template <typename Camera>
class CameraWeights : public ::testing::Test {};

TYPED_TEST_SUITE(CameraWeights, camtest::CameraTypes);

TYPED_TEST(CameraWeights, AllOnesGiveTheRecordsOfNoWeights) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    const PEArrays pes = background();
    const std::vector<double> ones(pes.times.size(), 1.0);
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    const auto records = camera.simulate_pe_arrays(pes.channels, pes.times, ones);
    ASSERT_FALSE(records.empty());
    camtest::expect_same(records, twin.simulate_pe_arrays(pes.channels, pes.times));
    camtest::expect_same(camera.simulate({0.0, 1e-7}, 0), twin.simulate({0.0, 1e-7}, 0));
}

// Refused before any draw: the next call equals a fresh camera's. The position is the one
// in the arrays, not within the channel.
TYPED_TEST(CameraWeights, BadWeightsAreRefusedBeforeAnyDraw) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::int32_t> channels{4, 1, 4};
    const std::vector<double> times{1e-7, 2e-7, 3e-7};
    struct Case {
        std::vector<double> weights;
        std::string message;
    };
    const Case cases[] = {
        {{1.0, 1.0}, "weights must have the same length as times (got 2 and 3)."},
        {{1.0, 1.0, 1.0, 1.0}, "weights must have the same length as times (got 4 and 3)."},
        {{1.0, 2.0, -0.5}, "Weight -0.5 at position 2 is not a finite number of at least 0."},
        {{1.0, nan, 1.0}, "Weight nan at position 1 is not a finite number of at least 0."},
        {{inf, 1.0, 1.0}, "Weight inf at position 0 is not a finite number of at least 0."},
        {{1.0, 1.0, -inf}, "Weight -inf at position 2 is not a finite number of at least 0."},
        {{1.0, -1.0, nan}, "Weight -1 at position 1 is not a finite number of at least 0."},
    };
    for (const auto& c : cases) {
        auto camera = setup.make(dir);
        auto fresh = setup.make(dir);
        EXPECT_EQ(message_of([&] { camera.simulate_pe_arrays(channels, times, c.weights); }), c.message);
        camtest::expect_same(camera.simulate({0.0, 1e-7}, 0), fresh.simulate({0.0, 1e-7}, 0));
    }
    // Zero and negative zero are weights like any other.
    auto camera = setup.make(dir);
    EXPECT_NO_THROW(camera.simulate_pe_arrays(channels, times, std::vector<double>{0.0, -0.0, 1.0}));
}

// No noise (FlashCamSetup): a PE of weight w at PMT index 4q gives the samples
// round(10 + 100 a w) = 10 + 100 w at ADC indices q and q + 1 while 100 w is whole and w
// at most 4 (a within 0.1 % of 1); weight 0 leaves nothing to trigger. The trigger fires on
// the first sample above 50, so the stamps do not move, and the window opens there: intsum
// is the second sample's 100 w.
TEST(FlashCamWeights, WeightsScaleTheSamplesExactly) {
    ScratchDir dir;
    const camtest::FlashCamSetup setup;
    const std::vector<std::int32_t> channels{0, 1, 2, 3, 4};
    const std::vector<double> times{0.0, 4e-8, 8e-8, 1.2e-7, 1.6e-7};
    const std::vector<double> weights{1.0, 0.7, 2.0, 3.5, 0.0};
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    const auto records = camera.simulate_pe_arrays(channels, times, weights);
    const auto plain = twin.simulate_pe_arrays(channels, times);
    ASSERT_EQ(plain.size(), 5u);
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t k = 0; k < records.size(); ++k) {
        const auto& r = records[k];
        const auto signal = static_cast<unsigned short>(10 + 100 * weights[k] + 0.5);
        EXPECT_EQ(r.channel, plain[k].channel);
        EXPECT_EQ(r.trigger_time_s, plain[k].trigger_time_s);
        EXPECT_EQ(r.trigger_time_ticks, plain[k].trigger_time_ticks);
        EXPECT_EQ(r.intsum, static_cast<float>(100 * weights[k])) << "weight " << weights[k];
        Samples expected = plain[k].waveform;
        for (auto& sample : expected) sample = sample == 110 ? signal : sample;
        EXPECT_EQ(r.waveform, expected) << "weight " << weights[k];
    }
}

// With noise and a random sampling phase, weights of 1 to 3 keep every PE above the
// trigger threshold: the stamps are those without weights, the samples are not, and the
// engine is where the unweighted call leaves it.
TEST(FlashCamWeights, DrawsDoNotDependOnTheWeights) {
    ScratchDir dir;
    auto setup = camtest::FlashCamSetup::noisy();
    setup.retrigger_offset = setup.waveform_samples;
    const std::vector<std::int32_t> channels{0, 1, 0, 1, 2};
    const std::vector<double> times{0.0, 1e-7, 3e-7, 4e-7, 2e-7};
    const std::vector<double> weights{1.5, 3.0, 2.0, 1.0, 2.5};
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    const auto records = camera.simulate_pe_arrays(channels, times, weights);
    const auto plain = twin.simulate_pe_arrays(channels, times);
    ASSERT_EQ(records.size(), plain.size());
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].channel, plain[k].channel);
        EXPECT_EQ(records[k].trigger_time_ticks, plain[k].trigger_time_ticks);
    }
    EXPECT_NE(camtest::flatten(records), camtest::flatten(plain));
    camtest::expect_same(camera.simulate({0.0, 1e-7}, 0), twin.simulate({0.0, 1e-7}, 0));
}

// The camera as a whole: pixel 0's PE of weight 2.5 triggers alone (samples 260), pixel 1's
// of weight 0 leaves its pixel at the offset, and all-ones weights change nothing.
TEST(FlashCamWeights, CameraEventsScaleEachPixel) {
    ScratchDir dir;
    camtest::FlashCamSetup setup;
    setup.retrigger_offset = setup.waveform_samples;
    const deravirazev::PatchTrigger trigger({{0}, {1}}, 1000.0, 200.0);
    const std::vector<std::int32_t> channels{0, 1};
    const std::vector<double> times{4e-8, 4e-8};
    auto camera = setup.make(dir);
    const auto events = camera.simulate_events(channels, times, trigger, 2, std::vector<double>{2.5, 0.0});
    ASSERT_EQ(events.triggers.size(), 1u);
    ASSERT_EQ(events.records.size(), 2u);
    EXPECT_EQ(events.records[0].intsum, 500.0f);
    EXPECT_EQ(events.records[1].waveform, Samples(setup.waveform_samples, 10));
    // Weights of 1 fall below the patch threshold of 200.
    EXPECT_TRUE(camera.simulate_events(channels, times, trigger, 2, std::vector<double>{1.0, 1.0}).triggers.empty());

    auto noisy = camtest::FlashCamSetup::noisy();
    noisy.retrigger_offset = noisy.waveform_samples;
    auto a = noisy.make(dir);
    auto b = noisy.make(dir);
    const std::vector<double> ones{1.0, 1.0, 1.0};
    const std::vector<std::int32_t> three{0, 1, 0};
    const std::vector<double> three_times{4e-8, 4e-8, 8e-8};
    const deravirazev::PatchTrigger low({{0, 1}}, 1000.0, 50.0);
    const auto with_ones = a.simulate_events(three, three_times, low, 2, ones);
    const auto without = b.simulate_events(three, three_times, low, 2);
    ASSERT_FALSE(with_ones.triggers.empty());
    ASSERT_EQ(with_ones.triggers.size(), without.triggers.size());
    EXPECT_EQ(with_ones.triggers[0].time, without.triggers[0].time);
    camtest::expect_same(with_ones.records, without.records);

    const std::string message =
        message_of([&] { camera.simulate_events(channels, times, trigger, 2, std::vector<double>{1.0, -2.0}); });
    EXPECT_EQ(message, "Weight -2 at position 1 is not a finite number of at least 0.");
}

// No noise (MultiPMTSetup, read one ADC step after the hit start): a PE of weight w at PMT
// index 10q gives the ADC sample 10 + 200 w at q + 1 while 200 w is whole and w at most 2;
// the ToT pulse of w a stays above 0.5 for its five steps when w >= 0.6, so the hits do not
// move, and below the threshold there is none.
TEST(MultiPMTWeights, WeightsScaleTheSampleAndKeepTheHits) {
    ScratchDir dir;
    camtest::MultiPMTSetup setup;
    setup.sample_delay = 1e-8;
    const std::vector<std::int32_t> channels{0, 1, 2, 3, 4};
    const std::vector<double> times{0.0, 1e-7, 2e-7, 3e-7, 4e-7};
    const std::vector<double> weights{1.0, 0.6, 2.0, 1.5, 0.4};
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    const auto records = camera.simulate_pe_arrays(channels, times, weights);
    const auto plain = twin.simulate_pe_arrays(channels, times);
    ASSERT_EQ(plain.size(), 5u);
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].time, plain[k].time);
        EXPECT_EQ(records[k].channel, plain[k].channel);
        EXPECT_EQ(records[k].time_over_threshold, plain[k].time_over_threshold);
        EXPECT_EQ(records[k].adc_sample, static_cast<unsigned short>(10 + 200 * weights[k] + 0.5))
            << "weight " << weights[k];
    }
}

// With ADC noise and a random ADC phase, the same hits and, after the call, the same engine.
TEST(MultiPMTWeights, DrawsDoNotDependOnTheWeights) {
    ScratchDir dir;
    auto setup = camtest::MultiPMTSetup::noisy();
    setup.tot_noise = 0.0;
    setup.sample_delay = 1e-8;
    const std::vector<std::int32_t> channels{0, 1, 0, 2};
    const std::vector<double> times{0.0, 1e-7, 2e-7, 3e-7};
    const std::vector<double> weights{1.0, 3.0, 0.75, 2.0};
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    const auto records = camera.simulate_pe_arrays(channels, times, weights);
    const auto plain = twin.simulate_pe_arrays(channels, times);
    ASSERT_EQ(records.size(), 4u);
    ASSERT_EQ(plain.size(), 4u);
    bool samples_differ = false;
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].time, plain[k].time);
        EXPECT_EQ(records[k].time_over_threshold, plain[k].time_over_threshold);
        samples_differ = samples_differ || records[k].adc_sample != plain[k].adc_sample;
    }
    EXPECT_TRUE(samples_differ);
    camtest::expect_same(camera.simulate({0.0, 1e-7}, 0), twin.simulate({0.0, 1e-7}, 0));
}

}  // namespace
