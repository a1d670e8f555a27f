/*
 * Tests ADCSim, which reads every R-th sample of a sparse waveform at a fixed or drawn phase,
 * shapes it with a pulse kernel, and turns each value into an unsigned short through gain, offset,
 * two clips, Gaussian noise and rounding. The tests check both the output values and how the
 * engine is used: how many draws each step takes and in what order. The checks compare against
 * hand-worked cases and against the reference models and `in_step` from test_support.h. They also
 * cover `sample_at`, which reads only the requested indices but must leave its engine where a full
 * `simulate` would, and they cover which configurations the constructor refuses.
 */
#include "deravirazev/ADCSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deravirazev/Random.h"
#include "test_support.h"

using deravirazev::ADCSim;
using deravirazev::Engine;
using deravirazev::SparseConvolution;
using deravirazev::SparseWaveform;
using testsupport::in_step;

namespace {

// Sparse (index, value) pairs; the tests build them in rising index order.
template <typename T>
using Samples = std::vector<std::pair<std::int64_t, T>>;

// The samples are moved in as given, so the caller fixes their order and grid step.
SparseWaveform<double> waveform(double step, Samples<double> samples) {
    SparseWaveform<double> w(step);
    w.samples = std::move(samples);
    return w;
}

// Identity pulse shape on a unit waveform grid: the shaped waveform is the input.
ADCSim identity_adc(double adc_step, int jitter, double gain = 1.0, double offset = 0.0, double preamp_clip = 1e9,
                    double noise = 0.0, double clip = 1e9) {
    // A single tap of 1.0 on a step of 1.0 makes the convolution return the input unchanged, and
    // the 1e9 defaults keep both clips out of reach. On unit-grid waveforms only the phase, the
    // gain and the rounding then shape the result.
    return ADCSim(adc_step, SparseConvolution<double>{1.0, {1.0}}, jitter, gain, offset, preamp_clip, noise, clip);
}

TEST(NormalDraws, ScaledStandardNormalEqualsTheLibraryDistribution) {
    // The simulators and the reference models draw z from N(0, 1) and use z * sigma + 0.0:
    // the same values and the same engine use as a distribution built with sigma,
    // including the cached second value.
    for (const double sigma : {1e-9, 0.3, 1.0, 7.5}) {
        std::mt19937 a(123);
        std::mt19937 b(123);
        std::normal_distribution<double> library(0.0, sigma);
        reference::Normal scaled(sigma);
        // An odd number of draws means the last value comes from a fresh pair, so any cached value
        // is exercised on both sides.
        for (int n = 0; n < 1001; ++n) {
            const double expected = library(a);
            const double value = scaled(b);
            // memcmp compares the bits, so this is stricter than `==`. A sign of zero or a
            // last-bit difference would fail here.
            ASSERT_EQ(std::memcmp(&expected, &value, sizeof value), 0) << sigma << " draw " << n;
        }
        // Equal engines afterwards show that both sides consumed the same number of raw values.
        EXPECT_EQ(a, b);
    }
}

struct PhaseCase {
    int jitter;
    Samples<double> input;  // waveform step 1, ADC step 4
    Samples<double> expected;
};

// gtest prints failing parameters through this overload instead of dumping their bytes.
void PrintTo(const PhaseCase& c, std::ostream* os) {
    *os << "jitter " << c.jitter << ", " << c.input.size() << " samples";
}

class SampleDown : public ::testing::TestWithParam<PhaseCase> {};

// Each value equals its index, so an output value shows exactly which input sample was read.
Samples<double> ramp(std::int64_t from, std::int64_t to) {
    Samples<double> s;
    for (std::int64_t i = from; i <= to; ++i) {
        s.emplace_back(i, static_cast<double>(i));
    }
    return s;
}

TEST_P(SampleDown, ReadsEveryRthSampleAtThePhase) {
    const ADCSim adc = identity_adc(4.0, GetParam().jitter);
    Engine engine(1);
    // A copy taken before the call, to show that the engine is left untouched.
    const Engine before = engine;
    const auto result = adc.sample_down(waveform(1.0, GetParam().input), engine);
    EXPECT_EQ(result.samples, GetParam().expected);
    EXPECT_EQ(result.time_step, 4.0);
    EXPECT_EQ(engine, before);  // a fixed phase draws nothing
}

// Ratio 4 here. Jitter 1 keeps indices 1, 5 and 9 as output indices 0, 1 and 2. For index -3,
// floor(-3/4) is -1 and -3 - 4*(-1) = 1 matches phase 1, so it lands at output -1. A phase of 4 or
// more matches no remainder, so nothing is kept.
INSTANTIATE_TEST_SUITE_P(Phases, SampleDown,
                         ::testing::Values(PhaseCase{0, ramp(0, 11), {{0, 0.0}, {1, 4.0}, {2, 8.0}}},
                                           PhaseCase{1, ramp(0, 11), {{0, 1.0}, {1, 5.0}, {2, 9.0}}},
                                           PhaseCase{3, ramp(0, 11), {{0, 3.0}, {1, 7.0}, {2, 11.0}}},
                                           PhaseCase{1, {{-3, 5.0}}, {{-1, 5.0}}},  // floor and non-negative modulo
                                           PhaseCase{0, ramp(-9, -1), {{-2, -8.0}, {-1, -4.0}}},
                                           PhaseCase{3, ramp(-9, -1), {{-3, -9.0}, {-2, -5.0}, {-1, -1.0}}},
                                           PhaseCase{4, ramp(0, 11), {}},  // phase >= R
                                           PhaseCase{5, ramp(0, 11), {}}, PhaseCase{0, {}, {}}));

TEST(ADCSim, RandomPhaseIsOneDrawPerCallEvenForAnEmptyWaveform) {
    const ADCSim adc = identity_adc(4.0, -1);
    for (const auto& input : {ramp(0, 11), Samples<double>{}}) {
        Engine engine(77);
        std::mt19937 reference(77);
        for (int call = 0; call < 20; ++call) {
            // The reference draws the phase from [0, R-1] once per call, before any sample, so the
            // empty waveform must advance the engine as well.
            const int phase = std::uniform_int_distribution<int>(0, 3)(reference);
            Samples<double> expected;
            for (const auto& [i, v] : input) {
                // `%` and `/` are used unchanged here only because ramp(0, 11) has no negative
                // index.
                if (i % 4 == phase) {
                    expected.emplace_back(i / 4, v);
                }
            }
            EXPECT_EQ(adc.sample_down(waveform(1.0, input), engine).samples, expected);
            EXPECT_TRUE(in_step(engine, reference));
        }
    }
}

TEST(ADCSim, RatioOneAlwaysGivesPhaseZero) {
    const ADCSim adc = identity_adc(1.0, -1);
    Engine engine(5);
    std::mt19937 reference(5);
    // At ratio 1 every sample is kept, whatever the phase.
    EXPECT_EQ(adc.sample_down(waveform(1.0, ramp(-2, 2)), engine).samples, ramp(-2, 2));
    // The ADC must use the engine exactly as this draw over [0, 0] does, whatever that takes from
    // the engine.
    std::uniform_int_distribution<int>(0, 0)(reference);
    EXPECT_TRUE(in_step(engine, reference));
}

struct ValueCase {
    const char* name;
    double gain, offset, preamp_clip, clip;
    double input;
    unsigned short expected;
};

class Digitise : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Digitise, AppliesGainClipsAndRoundsHalfAwayFromZero) {
    const ValueCase& c = GetParam();
    const ADCSim adc = identity_adc(1.0, 0, c.gain, c.offset, c.preamp_clip, 0.0, c.clip);
    Engine engine(8);
    const auto result = adc.simulate(waveform(1.0, {{3, c.input}}), engine);
    // At ratio 1 the input index 3 stays at output index 3.
    EXPECT_EQ(result.samples, (Samples<unsigned short>{{3, c.expected}}));
}

const double nan = std::numeric_limits<double>::quiet_NaN();

// Examples: 2 * 3 + 1 = 7. The largest double below 0.5 must give 0, although adding 0.5 to it
// gives exactly 1.0 in double. 65535.5 rounds to 65536 and then saturates to 65535. In
// ClipBelowPreamp, 1000 passes the preamp clip of 5000 and is cut to 300 by the later clip. A NaN
// gain reads 0, while NaN clips cut nothing, so 12.4 gives 12.
INSTANTIATE_TEST_SUITE_P(
    Values, Digitise,
    ::testing::Values(
        ValueCase{"GainAndOffset", 3.0, 1.0, 1e9, 1e9, 2.0, 7},
        ValueCase{"NegativeToZero", 1.0, 0.0, 1e9, 1e9, -5.0, 0}, ValueCase{"HalfUp", 1.0, 0.0, 1e9, 1e9, 2.5, 3},
        ValueCase{"BelowHalf", 1.0, 0.0, 1e9, 1e9, 2.4999, 2}, ValueCase{"HalfFromZero", 1.0, 0.0, 1e9, 1e9, 0.5, 1},
        ValueCase{"LargestBelowHalf", 1.0, 0.0, 1e9, 1e9, 0.49999999999999994, 0},
        ValueCase{"OneAndAHalf", 1.0, 0.0, 1e9, 1e9, 1.5, 2},
        ValueCase{"HalfBelowTop", 1.0, 0.0, 1e9, 1e9, 65534.5, 65535},
        ValueCase{"JustBelowHalfBelowTop", 1.0, 0.0, 1e9, 1e9, 65534.49999, 65534},
        ValueCase{"PreampClip", 1.0, 0.0, 100.0, 1e9, 250.0, 100},
        ValueCase{"Clip", 1.0, 0.0, 1e9, 4095.0, 5000.0, 4095},
        ValueCase{"ClipBelowPreamp", 1.0, 0.0, 5000.0, 300.0, 1000.0, 300},
        ValueCase{"SaturatesAbove16Bit", 1.0, 0.0, 1e9, 1e9, 70000.0, 65535},
        ValueCase{"RoundsUpTo65536", 1.0, 0.0, 1e9, 1e9, 65535.5, 65535},
        ValueCase{"Exactly65535", 1.0, 0.0, 1e9, 1e9, 65535.0, 65535},
        ValueCase{"InfiniteSignal", 1.0, 0.0, std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 65535},
        ValueCase{"NaNGain", nan, 0.0, 1e9, 1e9, 1.0, 0}, ValueCase{"NaNClips", 1.0, 0.0, nan, nan, 12.4, 12}),
    [](const auto& info) { return info.param.name; });

struct ChainCase {
    int ratio;
    int taps;
    int max_gap;  // spacing of the input samples, 1 to max_gap steps
    std::int64_t origin;
    double input_step;  // relative to the pulse-shape step
};

TEST(ADCSim, DrawOrderMatchesTheReferenceChain) {
    const double step = 1e-9;
    // The cases mix ratios of 1 to 16, single and long kernels, dense and very sparse inputs, and
    // origins far below zero.
    const ChainCase cases[] = {
        {4, 9, 12, -40, 1.0},
        {16, 160, 40, 0, 1.0},
        {16, 160, 400, -100000, 1.0},
        {1, 5, 3, 7, 1.0},
        {3, 1, 2, -5, 1.0},
        {4, 40, 1, 100, 1.0},
        {5, 7, 30, 123456, 1.0},
        {4, 9, 12, -40, 1.0005},  // a waveform on a slightly different grid takes the full convolution
        {4, 9, 5, deravirazev::detail::max_exact_index + 10, 1.0},  // and so do indices far from zero
    };
    for (const ChainCase& c : cases) {
        SparseWaveform<double> input(step * c.input_step);
        std::mt19937 input_engine(3);
        std::uniform_real_distribution<double> amplitude(0.0, 3.0);
        std::uniform_int_distribution<int> gap(1, c.max_gap);
        std::int64_t index = c.origin;
        // Sixty samples with gaps of 1 to max_gap steps, starting at the origin.
        for (int n = 0; n < 60; ++n) {
            input.samples.emplace_back(index, amplitude(input_engine));
            index += gap(input_engine);
        }
        std::vector<double> kernel(static_cast<std::size_t>(c.taps));
        for (double& tap : kernel) {
            tap = amplitude(input_engine) * 0.5;
        }
        // A drawn phase and the two extreme fixed phases, 0 and R-1.
        for (const int jitter : {-1, 0, c.ratio - 1}) {
            // Offset 2 with noise 3 sends values below zero and above the clips.
            const ADCSim adc(c.ratio * step, SparseConvolution<double>{step, kernel}, jitter, 20.0, 2.0, 40.0, 3.0,
                             45.0);
            Engine engine(99);
            std::mt19937 replay(99);
            // A separate engine with the same seed. After each call, sample_at must have advanced
            // it exactly as far as the replayed full simulation advanced its engine, although it
            // reads only a few indices.
            Engine reads(99);
            // The scratch is reused across calls and indices, so nothing may leak from one call
            // into the next.
            ADCSim::Scratch scratch;
            std::vector<unsigned short> values;
            for (int call = 0; call < 3; ++call) {
                const auto result = adc.simulate(input, engine);
                const auto expected = reference::adc(adc, input, replay);
                EXPECT_EQ(result.samples, expected.samples)
                    << "R " << c.ratio << " K " << c.taps << " origin " << c.origin << " jitter " << jitter;
                EXPECT_EQ(result.time_step, c.ratio * step);
                EXPECT_TRUE(in_step(engine, replay));
                // Reading a few samples only: stored ones, a repeat, and indices around and
                // between the stored ones, which read 0.
                std::vector<std::int64_t> wanted;
                // Every third stored index, the two indices before it, and the index again as a
                // duplicate.
                for (std::size_t n = 0; n < expected.samples.size(); n += 3) {
                    const std::int64_t q = expected.samples[n].first;
                    wanted.insert(wanted.end(), {q - 2, q - 1, q, q});
                }
                if (!expected.samples.empty()) wanted.push_back(expected.samples.back().first + 7);
                // sample_at is handed the indices sorted, duplicates included.
                std::sort(wanted.begin(), wanted.end());
                adc.sample_at(input, reads, wanted, values, scratch);
                ASSERT_EQ(values.size(), wanted.size());
                for (std::size_t n = 0; n < wanted.size(); ++n) {
                    // Searching with value 0 finds the first entry with this index, and an index
                    // with no stored sample is expected to read 0.
                    const auto it = std::lower_bound(expected.samples.begin(), expected.samples.end(),
                                                     std::make_pair(wanted[n], std::uint16_t{0}));
                    const unsigned short stored =
                        it != expected.samples.end() && it->first == wanted[n] ? it->second : 0;
                    EXPECT_EQ(values[n], stored) << "index " << wanted[n] << " R " << c.ratio << " jitter " << jitter;
                }
                EXPECT_TRUE(in_step(reads, replay));
            }
        }
    }
}

TEST(ADCSim, ZeroNoiseStillDrawsOncePerSample) {
    const ADCSim adc = identity_adc(1.0, 0, 1.0, 10.0);
    Engine engine(4);
    std::mt19937 reference(4);
    const auto result = adc.simulate(waveform(1.0, ramp(0, 4)), engine);
    // Offset 10 plus ramp values 0 to 4, with zero noise.
    EXPECT_EQ(result.samples, (Samples<unsigned short>{{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 14}}));
    std::normal_distribution<double> standard(0.0, 1.0);
    // One standard normal draw per stored sample, even though sigma is 0.
    for (int n = 0; n < 5; ++n) {
        standard(reference);
    }
    EXPECT_TRUE(in_step(engine, reference));
}

TEST(ADCSim, NoiseLiftsASampleCutAtZero) {
    // x = -5 is cut to 0 before the noise; the noise alone sets the sample.
    const double sigma = 4.0;
    const ADCSim adc = identity_adc(1.0, 0, 1.0, -5.0, 1e9, sigma, 1e9);
    Engine engine(12);
    std::mt19937 reference(12);
    const auto result = adc.simulate(waveform(1.0, ramp(0, 0)), engine);
    const double z = std::normal_distribution<double>(0.0, sigma)(reference);
    ASSERT_EQ(result.samples.size(), 1u);
    // The signal is cut to 0 before the noise, so the sample is round(max(z, 0)).
    EXPECT_EQ(result.samples[0].second, static_cast<unsigned short>(std::round(std::max(z, 0.0))));
}

TEST(ADCSim, NaNAfterTheNoiseReadsAsZero) {
    // An infinite signal plus an infinite negative noise value is NaN, which no clip
    // catches; it must not reach the integer conversion.
    const double inf = std::numeric_limits<double>::infinity();
    const ADCSim adc = identity_adc(1.0, 0, 1.0, 0.0, inf, inf, inf);
    for (unsigned seed = 0; seed < 8; ++seed) {
        Engine engine(seed);
        std::mt19937 reference(seed);
        // The same standard normal draw that the simulator makes for its one sample. Its sign
        // decides whether inf plus z times inf saturates to 65535 or reads 0.
        const double z = std::normal_distribution<double>(0.0, 1.0)(reference);
        const auto result = adc.simulate(waveform(1.0, {{0, inf}}), engine);
        EXPECT_EQ(result.samples, (Samples<unsigned short>{{0, static_cast<unsigned short>(z > 0 ? 65535 : 0)}}));
    }
}

TEST(ADCSim, EmptyInputWithFixedPhaseLeavesEngineUntouched) {
    // Fixed phase 1, an empty input and noise 2: with no sample there is nothing to draw for.
    const ADCSim adc = identity_adc(4.0, 1, 1.0, 0.0, 1e9, 2.0);
    Engine engine(6);
    const Engine before = engine;
    const auto result = adc.simulate(SparseWaveform<double>(1.0), engine);
    EXPECT_TRUE(result.samples.empty());
    EXPECT_EQ(result.time_step, 4.0);
    EXPECT_EQ(engine, before);
}

TEST(ADCSim, RejectsUnusableConfigurations) {
    const auto shape = [](double step) { return SparseConvolution<double>{step, {1.0}}; };
    // adc_step 1e-9 is finer than the 4e-9 waveform step.
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(1e-9, shape(4e-9), 0, 1, 0, 10, 0, 10); }),
              "ADCSim: adc_step is smaller than the waveform time step.");
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(-4e-9, shape(1e-9), 0, 1, 0, 10, 0, 10); }),
              "ADCSim: adc_step is smaller than the waveform time step.");
    // A waveform step of 0 leaves the ratio undefined.
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(4e-9, shape(0.0), 0, 1, 0, 10, 0, 10); }),
              "ADCSim: adc_step and the waveform time step give no finite sampling ratio.");
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(4e-9, shape(1e-9), 0, 1, 0, 10, -1.0, 10); }),
              "ADCSim: noise must be a non-negative number.");
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(4e-9, shape(1e-9), 0, 1, 0, 10, nan, 10); }),
              "ADCSim: noise must be a non-negative number.");
    // A random phase must fit an int range; a fixed phase has no such limit.
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(1.0, shape(1e-10), -1, 1, 0, 10, 0, 10); }),
              "ADCSim: adc_step spans too many waveform time steps.");
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(1.0, shape(1e-10), 0, 1, 0, 10, 0, 10); }), "no exception");
    // Smallest accepted: the ADC step equal to the waveform step, up to the grid tolerance.
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(0.9995e-9, shape(1e-9), -1, 1, 0, 10, 0, 10); }), "no exception");
    EXPECT_EQ(testsupport::message_of([&] { ADCSim(4e-9, shape(1e-9), 0, 1, 0, 10, 0.0, 10); }), "no exception");
}

TEST(ADCSim, SampleDownRejectsAWaveformFinerThanTheAdcStep) {
    const ADCSim adc = identity_adc(4.0, -1);
    Engine engine(1);
    const Engine before = engine;
    // A waveform step of 8 against an ADC step of 4 is refused.
    EXPECT_EQ(testsupport::message_of([&] { adc.sample_down(waveform(8.0, ramp(0, 3)), engine); }),
              "ADCSim: adc_step is smaller than the waveform time step.");
    // The refusal comes before the phase draw, so the engine is unchanged.
    EXPECT_EQ(engine, before);
}

}  // namespace
