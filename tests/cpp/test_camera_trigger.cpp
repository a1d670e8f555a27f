// The camera as a whole: patches from pixel positions, the patch-sum trigger settings, and
// FlashCam::simulate_events (patch sums, camera triggers, readout of every pixel).

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/Geometry.h"
#include "deravirazev/Interrupt.h"
#include "deravirazev/PatchTrigger.h"
#include "test_support.h"

using camtest::CaptureStderr;
using camtest::FlashCamSetup;
using camtest::ScratchDir;
using deravirazev::CameraTrigger;
using deravirazev::FlashCam;
using deravirazev::PatchTrigger;
using testsupport::message_of;
using Patches = std::vector<std::vector<std::int32_t>>;
using Policy = FlashCam::EarlyHandling;
using Samples = std::vector<unsigned short>;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// --- neighbour_patches ---------------------------------------------------------------------

struct Positions {
    // Parallel coordinate arrays; the index is the pixel number.
    std::vector<double> x;
    std::vector<double> y;
};

// Every pair, literally: the smallest distance, then for each pixel the others closer than
// 1.5 times it, in pixel order.
Patches brute_force_patches(const Positions& pos) {
    const std::size_t n = pos.x.size();
    const auto distance = [&](std::size_t p, std::size_t q) {
        return std::hypot(pos.x[p] - pos.x[q], pos.y[p] - pos.y[q]);
    };
    // Starts at infinity, so any real pair distance replaces it.
    double smallest = inf;
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t q = p + 1; q < n; ++q) smallest = std::min(smallest, distance(p, q));
    }
    Patches patches(n);
    for (std::size_t p = 0; p < n; ++p) {
        // Each patch lists its own pixel first, then the others in rising order. The library is
        // expected to return this same order.
        patches[p].push_back(static_cast<std::int32_t>(p));
        for (std::size_t q = 0; q < n; ++q) {
            if (q != p && distance(p, q) < 1.5 * smallest) patches[p].push_back(static_cast<std::int32_t>(q));
        }
    }
    return patches;
}

Patches patches_of(const Positions& pos) { return deravirazev::neighbour_patches(pos.x, pos.y); }

// Row-major numbering: the pixel in row r and column c is r * columns + c.
Positions square_grid(int columns, int rows, double pitch, double x0 = 0.0, double y0 = 0.0) {
    Positions pos;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            pos.x.push_back(x0 + pitch * c);
            pos.y.push_back(y0 + pitch * r);
        }
    }
    return pos;
}

// A hexagonal camera: the rings around a centre pixel, numbered ring by ring.
Positions hexagonal_camera(int rings, double pitch) {
    // Ring k adds 6k pixels, so 4 rings give 1 + 6 + 12 + 18 + 24 = 61 pixels.
    Positions pos{{0.0}, {0.0}};
    const double dx[6] = {1.0, 0.5, -0.5, -1.0, -0.5, 0.5};
    const double dy[6] = {0.0, std::sqrt(0.75), std::sqrt(0.75), 0.0, -std::sqrt(0.75), -std::sqrt(0.75)};
    for (int ring = 1; ring <= rings; ++ring) {
        // Start at corner 4 scaled by the ring, walk each side.
        double x = pitch * ring * dx[4];
        double y = pitch * ring * dy[4];
        for (int side = 0; side < 6; ++side) {
            for (int step = 0; step < ring; ++step) {
                pos.x.push_back(x);
                pos.y.push_back(y);
                x += pitch * dx[side];
                y += pitch * dy[side];
            }
        }
    }
    return pos;
}

Positions shuffled(Positions pos, std::uint32_t seed) {
    // A seeded random permutation, so pixel numbers no longer follow the geometry.
    std::vector<std::size_t> order(pos.x.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 engine(seed);
    std::shuffle(order.begin(), order.end(), engine);
    Positions out;
    for (const std::size_t i : order) {
        out.x.push_back(pos.x[i]);
        out.y.push_back(pos.y[i]);
    }
    return out;
}

// The diagonals lie at 1.41 pitches, within the 1.5 pitches of a direct neighbour.
TEST(NeighbourPatches, SquareGridHasEightNeighboursInside) {
    // Four columns and three rows at pitch 2.5, shifted away from the origin.
    const Positions pos = square_grid(4, 3, 2.5, -7.0, 3.0);
    const Patches patches = patches_of(pos);
    EXPECT_EQ(patches, brute_force_patches(pos));
    // Pixel 5 (column 1, row 1) and the corner pixel 0.
    EXPECT_EQ(patches[5], (std::vector<std::int32_t>{5, 0, 1, 2, 4, 6, 8, 9, 10}));
    EXPECT_EQ(patches[0], (std::vector<std::int32_t>{0, 1, 4, 5}));
    EXPECT_DOUBLE_EQ(deravirazev::smallest_pixel_distance(pos.x, pos.y), 2.5);
}

TEST(NeighbourPatches, HexagonalCameraHasSixNeighboursInside) {
    const Positions pos = hexagonal_camera(4, 5.0);
    ASSERT_EQ(pos.x.size(), 61u);
    const Patches patches = patches_of(pos);
    EXPECT_EQ(patches, brute_force_patches(pos));
    EXPECT_EQ(patches[0], (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6}));
    // Pixels 0 to 36 make up rings 0 to 3, since 1 + 6 + 12 + 18 = 37.
    for (std::size_t p = 0; p < 37; ++p) EXPECT_EQ(patches[p].size(), 7u) << "pixel " << p;   // rings 0 to 3
    for (std::size_t p = 37; p < 61; ++p) EXPECT_LT(patches[p].size(), 7u) << "pixel " << p;  // the outer ring
}

// Layouts where the grid cells matter: pixels numbered in random order, jittered and random
// positions, a single row, and coordinates far from the origin.
TEST(NeighbourPatches, MatchesBruteForceOnIrregularLayouts) {
    std::mt19937 engine(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Positions> layouts;
    layouts.push_back(shuffled(hexagonal_camera(12, 0.05), 3));
    // Coordinates near ±1e6 with a pitch of 1.
    layouts.push_back(shuffled(square_grid(30, 20, 1.0, 1e6, -1e6), 4));
    Positions jittered = square_grid(25, 25, 1.0);
    for (double& v : jittered.x) v += 0.2 * unit(engine);
    for (double& v : jittered.y) v += 0.2 * unit(engine);
    layouts.push_back(jittered);
    Positions random;
    for (int i = 0; i < 800; ++i) {
        random.x.push_back(100.0 * unit(engine));
        random.y.push_back(30.0 * unit(engine));
    }
    layouts.push_back(random);
    // A single row given in unsorted x order.
    layouts.push_back(Positions{{0.0, 3.0, 1.0, 7.0, 2.0, 4.5}, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}});
    // Two pixels 1e-9 apart test a very small scale.
    layouts.push_back(Positions{{0.0, 1e-9}, {0.0, 0.0}});
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        EXPECT_EQ(patches_of(layouts[k]), brute_force_patches(layouts[k])) << "layout " << k;
    }
}

TEST(NeighbourPatches, RefusesBadLayouts) {
    const auto error = [](std::vector<double> x, std::vector<double> y) {
        return message_of([&] { deravirazev::neighbour_patches(x, y); });
    };
    EXPECT_EQ(error({0, 1, 2}, {0, 1}), "neighbour_patches: x and y differ in length (3 and 2).");
    EXPECT_EQ(error({0}, {0}), "neighbour_patches: at least 2 pixels are needed (got 1).");
    EXPECT_EQ(error({}, {}), "neighbour_patches: at least 2 pixels are needed (got 0).");
    EXPECT_EQ(error({0, 1, nan}, {0, 0, 0}), "neighbour_patches: the position of pixel 2 is not finite.");
    EXPECT_EQ(error({0, 1, 2}, {0, -inf, 0}), "neighbour_patches: the position of pixel 1 is not finite.");
    // Pixels 1 and 3 both sit at (1, 5).
    EXPECT_EQ(error({0, 1, 2, 1}, {0, 5, 0, 5}), "neighbour_patches: pixels 1 and 3 are at the same position.");
    // A span of 1e12 over a smallest distance of 1e-3 is 1e15, far above 2^30.
    EXPECT_EQ(error({0, 1e12, 1e12 + 1e-3}, {0, 0, 0}),
              "neighbour_patches: the pixels span more than 2^30 times their smallest distance.");
}

// --- PatchTrigger --------------------------------------------------------------------------

TEST(PatchTriggerSettings, RefusesBadSettings) {
    struct Case {
        Patches patches;
        double clip;
        double threshold;
        PatchTrigger::Baseline baseline;
        std::string message;
    };
    // A valid patch list, so that each later case fails on its one bad setting.
    const Patches good{{0, 1}, {1, 2}};
    const std::vector<Case> cases = {
        {{}, 1.0, 1.0, {}, "PatchTrigger: patches must not be empty."},
        {{{0, 1}, {}}, 1.0, 1.0, {}, "PatchTrigger: patch 1 is empty."},
        {{{0, 1}, {4, 2, 4}}, 1.0, 1.0, {}, "PatchTrigger: patch 1 lists pixel 4 twice."},
        {{{3, -2, 0}}, 1.0, 1.0, {}, "PatchTrigger: patch 0 lists a negative pixel number (-2)."},
        {good, 0.0, 1.0, {}, "PatchTrigger: pixel_clip must be a positive, finite number."},
        {good, -5.0, 1.0, {}, "PatchTrigger: pixel_clip must be a positive, finite number."},
        {good, nan, 1.0, {}, "PatchTrigger: pixel_clip must be a positive, finite number."},
        {good, inf, 1.0, {}, "PatchTrigger: pixel_clip must be a positive, finite number."},
        {good, 1.0, nan, {}, "PatchTrigger: threshold must be finite."},
        {good, 1.0, -inf, {}, "PatchTrigger: threshold must be finite."},
        {good, 1.0, 1.0, inf, "PatchTrigger: baseline must be finite."},
        {good, 1.0, 1.0, std::vector<double>{400.0, nan, 400.0},
         "PatchTrigger: the baseline of pixel 1 is not finite."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { PatchTrigger(c.patches, c.clip, c.threshold, c.baseline); }), c.message);
    }
}

TEST(PatchTriggerSettings, KeepsItsSettingsAndResolvesTheBaseline) {
    // A negative threshold is accepted; only finiteness is required.
    const PatchTrigger offset({{2, 0}, {0, 7, 1}}, 250.0, -3.5);
    EXPECT_EQ(offset.patches(), (Patches{{2, 0}, {0, 7, 1}}));
    EXPECT_EQ(offset.largest_pixel(), 7);
    EXPECT_EQ(offset.pixel_clip(), 250.0);
    EXPECT_EQ(offset.threshold(), -3.5);
    // With no baseline given, baseline_of returns the fallback it is passed, here 400.
    EXPECT_EQ(offset.baseline_of(5, 400.0), 400.0);
    const PatchTrigger common({{0}}, 1.0, 0.0, 398.5);
    EXPECT_EQ(common.baseline_of(5, 400.0), 398.5);
    const PatchTrigger per_pixel({{0}}, 1.0, 0.0, std::vector<double>{1.0, 2.0, 3.0});
    // Per-pixel baselines are indexed by pixel number: pixel 2 gives 3.0.
    EXPECT_EQ(per_pixel.baseline_of(2, 400.0), 3.0);
}

// --- simulate_events ------------------------------------------------------------------------

// PEs as (pixel, number of PEs, ADC index q): with FlashCamSetup, n PEs at PMT index 4q give
// the samples 10 + 100 n at the ADC indices q and q + 1 (n up to 4: amplitudes within 0.1 %).
struct Flash {
    std::int32_t pixel;
    int pes;
    std::int64_t q;
};

struct PEs {
    std::vector<std::int32_t> channels;
    std::vector<double> times;
};

// Each PE is placed at q * 4 ns. With the 1 ns PMT step of FlashCamSetup that is PMT index 4q, so
// its samples fall at ADC indices q and q + 1.
PEs pes(const std::vector<Flash>& flashes) {
    PEs out;
    for (const Flash& f : flashes) {
        for (int k = 0; k < f.pes; ++k) {
            out.channels.push_back(f.pixel);
            out.times.push_back(static_cast<double>(f.q) * 4e-9);
        }
    }
    return out;
}

FlashCam::Events events_of(FlashCam& camera, const PEs& in, const PatchTrigger& trigger, int num_pixels) {
    return camera.simulate_events(in.channels, in.times, trigger, num_pixels);
}

std::vector<std::pair<double, std::int32_t>> trigger_list(const FlashCam::Events& events) {
    std::vector<std::pair<double, std::int32_t>> out;
    for (const CameraTrigger& t : events.triggers) out.emplace_back(t.time, t.patch);
    return out;
}

// The ADC step of FlashCamSetup, for turning ADC indices into trigger times.
constexpr double dt = 4e-9;

// FlashCamSetup with a retrigger offset of a whole window: a PE's two samples trigger once.
FlashCamSetup camera_setup() {
    FlashCamSetup setup;
    // A retrigger offset of 8 lets the q + 1 sample that follows a crossing at q pass without a
    // second trigger.
    setup.retrigger_offset = setup.waveform_samples;
    return setup;
}

TEST(CameraEvents, BrightImageReadsEveryPixelOverOneWindow) {
    ScratchDir dir;
    auto setup = camera_setup();
    // The window opens two samples before the trigger index.
    setup.trigger_offset = -2;
    auto camera = setup.make(dir);
    // Three neighbours of 200 above the offset each, clipped to 150: 450 in patch 1 only.
    const PatchTrigger trigger({{0, 1}, {1, 2, 3}, {3, 4}}, 150.0, 400.0);
    const auto events = events_of(camera, pes({{1, 2, 100}, {2, 2, 100}, {3, 2, 100}}), trigger, 6);
    EXPECT_EQ(trigger_list(events), (std::vector<std::pair<double, std::int32_t>>{{100 * dt, 1}}));
    ASSERT_EQ(events.records.size(), 6u);
    for (std::size_t p = 0; p < 6; ++p) {
        const auto& r = events.records[p];
        EXPECT_EQ(r.channel, static_cast<int>(p));
        EXPECT_EQ(r.trigger_time_s, 0u);
        EXPECT_EQ(r.trigger_time_ticks, 98u);  // the window opens 2 samples before the trigger
        const bool lit = p >= 1 && p <= 3;
        // Two PEs give 10 + 200 at window positions 2 and 3, which are indices 100 and 101. Unlit
        // pixels are still read out, filled with the offset because the noise is 0.
        EXPECT_EQ(r.waveform, lit ? Samples({10, 10, 210, 210, 10, 10, 10, 10}) : Samples(8, 10)) << "pixel " << p;
        // (210 - 10) * 2 = 400 for a lit pixel.
        EXPECT_EQ(r.intsum, lit ? 400.0f : 0.0f);
        EXPECT_EQ(r.baseline, 10.0f);
    }
}

TEST(CameraEvents, PixelClipKeepsOneBrightPixelBelowThePatchThreshold) {
    ScratchDir dir;
    auto setup = camera_setup();
    // Amplitudes within 1e-6 of 1, so that 12 PEs in one index still give 10 + 1200 exactly.
    setup.amplitude_spectrum = "0.999999 1\n1.000001 1\n";
    const PatchTrigger trigger({{0, 1, 2}}, 150.0, 400.0);
    struct Case {
        std::vector<Flash> flashes;
        std::size_t triggers;
    };
    const std::vector<Case> cases = {
        {{{0, 12, 100}}, 0},                             // 1200 counts 150
        {{{0, 4, 100}, {1, 4, 100}, {2, 4, 100}}, 1},    // the same charge over the patch: 450
        {{{0, 12, 100}, {1, 12, 100}, {2, 1, 100}}, 0},  // 150 + 150 + 100: not above 400
        {{{0, 12, 100}, {1, 12, 100}, {2, 2, 100}}, 1},  // 150 + 150 + 150
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        auto camera = setup.make(dir);
        const auto events = events_of(camera, pes(cases[k].flashes), trigger, 3);
        EXPECT_EQ(events.triggers.size(), cases[k].triggers) << "case " << k;
        // Every camera trigger reads out all three pixels.
        EXPECT_EQ(events.records.size(), 3 * cases[k].triggers) << "case " << k;
    }
}

TEST(CameraEvents, OverlappingPatchesReportTheFirstThatCrossed) {
    ScratchDir dir;
    auto setup = camera_setup();
    setup.waveform_samples = 4;
    setup.retrigger_offset = 4;
    auto camera = setup.make(dir);
    // At 10 pixel 1 (300) crosses both patches that hold it: the first in list order. At 20
    // pixels 2 and 3 (100 + 200) cross the second patch only. At 40 pixel 3 (300) crosses the
    // second and third patches, one sample before pixel 0 would make the first one cross.
    const PatchTrigger trigger({{0, 1}, {1, 2, 3}, {3}}, 1000.0, 250.0);
    // Retrigger offset 4 blocks index 11 after 10 and index 41 after 40. That is why pixel 0 at 41
    // never makes patch 0 cross.
    const auto events =
        events_of(camera, pes({{1, 3, 10}, {2, 1, 20}, {3, 2, 20}, {3, 3, 40}, {0, 3, 41}}), trigger, 4);
    EXPECT_EQ(trigger_list(events),
              (std::vector<std::pair<double, std::int32_t>>{{10 * dt, 0}, {20 * dt, 1}, {40 * dt, 1}}));
}

TEST(CameraEvents, WindowsArePlacedByTheRetriggerRule) {
    ScratchDir dir;
    auto setup = camera_setup();
    setup.retrigger_offset = 2;
    auto camera = setup.make(dir);
    // Candidates at 10 (triggers), 11 (within retrigger_offset), 13 (deferred to 18, one window
    // after 10), 14 (within retrigger_offset of 18) and 30 (placed where it is).
    const PatchTrigger trigger({{0}}, 1000.0, 50.0);
    // Trace of the rule: 10 triggers. 11 is 1 < 2 away and skipped. 13 is 3 ≥ 2 away but less than
    // 8, so it is placed at 10 + 8 = 18. 14 is -4 from 18 and skipped. 30 is 12 ≥ 8 away and kept
    // where it is.
    const auto events = events_of(camera, pes({{0, 1, 10}, {0, 1, 13}, {0, 1, 30}}), trigger, 2);
    EXPECT_EQ(trigger_list(events),
              (std::vector<std::pair<double, std::int32_t>>{{10 * dt, 0}, {18 * dt, 0}, {30 * dt, 0}}));
    ASSERT_EQ(events.records.size(), 6u);
    // Pixel 0 over indices 10 to 17: the PEs at 10 and 13 give 110 at 10, 11, 13 and 14.
    EXPECT_EQ(events.records[0].waveform, Samples({110, 110, 10, 110, 110, 10, 10, 10}));
    EXPECT_EQ(events.records[2].waveform, Samples(8, 10));  // nothing sampled from 18 on
    EXPECT_EQ(events.records[2].trigger_time_ticks, 18u);
    EXPECT_EQ(events.records[4].waveform, Samples({110, 110, 10, 10, 10, 10, 10, 10}));
}

TEST(CameraEvents, EarlyWindowsFollowEarlyHandlingForAllPixels) {
    ScratchDir dir;
    const PatchTrigger trigger({{0}}, 1000.0, 50.0);
    // With trigger offset -2, the trigger at 1 opens a window at index -1 and the one at 20 at
    // index 18.
    const PEs in = pes({{0, 1, 1}, {0, 1, 20}});  // windows from ADC index -1 and 18
    for (const Policy policy : {Policy::IGNORE, Policy::WARN, Policy::ZERO, Policy::THROW}) {
        auto setup = camera_setup();
        setup.trigger_offset = -2;
        setup.early_handling = policy;
        auto camera = setup.make(dir);
        CaptureStderr err;
        if (policy == Policy::THROW) {
            EXPECT_EQ(message_of<std::runtime_error>([&] { events_of(camera, in, trigger, 3); }),
                      "Early trigger at -0.000000s.");
            continue;
        }
        const auto events = events_of(camera, in, trigger, 3);
        ASSERT_EQ(events.triggers.size(), 2u);
        // A dropped window leaves its trigger without records: first_record -1.
        EXPECT_EQ(events.triggers[0].first_record, policy == Policy::ZERO ? 0 : -1);
        // With ZERO the early window kept its three records, so the second window's records start
        // at 3.
        EXPECT_EQ(events.triggers[1].first_record, policy == Policy::ZERO ? 3 : 0);
        const std::size_t kept = policy == Policy::ZERO ? 6 : 3;
        ASSERT_EQ(events.records.size(), kept);
        EXPECT_EQ(events.records[kept - 1].trigger_time_ticks, 18u);
        if (policy == Policy::ZERO) {
            for (std::size_t p = 0; p < 3; ++p) {
                EXPECT_EQ(events.records[p].trigger_time_s, 0u);
                EXPECT_EQ(events.records[p].trigger_time_ticks, 0u);
            }
            // The window from -1 covers indices -1 to 6, so the PE at 1 shows at positions 2 and
            // 3.
            EXPECT_EQ(events.records[0].waveform, Samples({10, 10, 110, 110, 10, 10, 10, 10}));
        }
        // Only WARN writes to stderr.
        EXPECT_EQ(err.str(), policy == Policy::WARN ? "[Warning] Ignoring early trigger at -4e-09 s.\n" : "");
    }
}

// Equal PEs in every pixel give equal samples in every pixel with a random phase per call:
// one sampling clock for the camera.
TEST(CameraEvents, OneSamplingPhaseForAllPixels) {
    ScratchDir dir;
    auto setup = camera_setup();
    setup.jitter = -1;
    setup.amplitude_spectrum = "0.999999 1\n1.000001 1\n";
    // A rising shape makes each sampling phase read different values.
    setup.pulse_shape = camtest::pulse_text({1, 2, 3, 4, 5, 6, 7, 8}, 1e-9);  // the phase shows
    auto camera = setup.make(dir);
    std::vector<Flash> flashes;
    for (std::int32_t p = 0; p < 16; ++p) flashes.push_back({p, 1, 100});
    std::vector<std::int32_t> all(16);
    for (std::int32_t p = 0; p < 16; ++p) all[static_cast<std::size_t>(p)] = p;
    // One patch of all 16 pixels, so every call triggers and reads out all of them.
    const PatchTrigger trigger({all}, 1000.0, 50.0);
    std::vector<Samples> seen;
    for (int call = 0; call < 6; ++call) {
        const auto events = events_of(camera, pes(flashes), trigger, 16);
        ASSERT_EQ(events.records.size(), 16u);
        for (const auto& r : events.records) EXPECT_EQ(r.waveform, events.records[0].waveform) << "call " << call;
        seen.push_back(events.records[0].waveform);
    }
    // Not all six calls read the same samples, so the phase is drawn again per call.
    EXPECT_NE(std::count(seen.begin(), seen.end(), seen[0]), 6);  // the phase is drawn per call
}

TEST(CameraEvents, BadInputIsRefusedBeforeAnyDraw) {
    ScratchDir dir;
    const auto setup = FlashCamSetup::noisy();
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    const PatchTrigger trigger({{0, 1}, {2}}, 150.0, 50.0);
    const std::string where = "simulate_events: ";
    struct Case {
        std::vector<std::int32_t> channels;
        std::vector<double> times;
        PatchTrigger trigger;
        int num_pixels;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{0, 3}, {0, 0}, trigger, 3, where + "channel 3 is not a pixel (the camera has 3 pixels)."},
        {{-1, 0}, {0, 0}, trigger, 3, where + "channel -1 is not a pixel (the camera has 3 pixels)."},
        {{0}, {0}, trigger, 2, where + "a patch lists pixel 2 (the camera has 2 pixels)."},
        {{}, {}, trigger, -1, where + "num_pixels must not be negative (got -1)."},
        {{0},
         {0},
         PatchTrigger({{0}}, 1, 1, std::vector<double>{1, 2}),
         3,
         where + "the trigger has a baseline for 2 pixels (the camera has 3 pixels)."},
        {{0, 1}, {0}, trigger, 3, "channels and times must have the same length (got 2 and 1)."},
        {{0, 1}, {0, nan}, trigger, 3, "Time is not finite or too large for the time grid: nan at position 1."},
    };
    for (const Case& c : cases) {
        // Each call must fail on its check before touching the engine.
        EXPECT_EQ(message_of([&] { camera.simulate_events(c.channels, c.times, c.trigger, c.num_pixels); }), c.message);
    }
    const PEs in = pes({{0, 2, 10}, {1, 1, 10}, {2, 3, 30}});
    // The camera still matches an untouched twin, so no refused call consumed draws.
    camtest::expect_same(events_of(camera, in, trigger, 3).records, events_of(twin, in, trigger, 3).records);
}

// Every camera trigger reads out every pixel. A camera whose one readout could not fit
// into any machine's memory is refused before anything is drawn; so are camera triggers
// that together could not, before their records are allocated.
TEST(CameraEvents, ReadoutsBeyondTheMemoryAreRefusedBeforeAllocating) {
    ScratchDir dir;
    const PatchTrigger trigger({{0}}, 150.0, 50.0);
    const PEs in = pes({{0, 1, 10}, {0, 1, 30}});
    const std::string more_than = ", more than this machine's ";
    {
        auto setup = camera_setup();
        setup.noise = 3.0;
        // 2^20 samples of 2 bytes is 2^21 bytes a record. Times 2147483647 pixels that is about
        // 4.5e15 bytes, the 4503737.1 GB in the message.
        setup.waveform_samples = 1 << 20;  // 2 MB a record: 4.5 PB for 2^31 - 1 pixels
        auto camera = setup.make(dir);
        auto twin = setup.make(dir);
        // Refused with std::bad_alloc before any allocation or draw.
        const std::string message = message_of<std::bad_alloc>([&] { events_of(camera, in, trigger, INT_MAX); });
        // Only the text before the machine's memory size is compared, since that part varies.
        EXPECT_EQ(message.substr(0, message.find(more_than)),
                  "simulate_events: one camera trigger reads out 2147483647 pixels, about 4503737.1 GB")
            << message;
        camtest::expect_same(events_of(camera, in, trigger, 2).records, events_of(twin, in, trigger, 2).records);
    }
    // 10^8 pixels of 8 samples take 8 GB a trigger; 10^4 triggers, 80 TB.
    std::vector<Flash> flashes;
    // Flashes 20 indices apart: with 8-sample windows and retrigger 8, each one is a separate
    // trigger.
    for (int k = 0; k < 10000; ++k) flashes.push_back({0, 1, 10 + 20 * k});
    auto camera = camera_setup().make(dir);
    // With one pixel the 10000 triggers fit, and the camera's state then carries into the refused
    // call below.
    ASSERT_EQ(events_of(camera, pes(flashes), trigger, 1).triggers.size(), 10000u);
    const std::string message =
        message_of<std::bad_alloc>([&] { events_of(camera, pes(flashes), trigger, 100000000); });
    // 80000 GB over 10^4 triggers times 10^8 pixels puts 80 bytes on each record read out.
    EXPECT_EQ(message.substr(0, message.find(more_than)),
              "simulate_events: 10000 camera triggers read out 100000000 pixels each, about 80000.0 GB")
        << message;
}

// Calls on one camera from two threads run one after the other: together they give what
// a twin gives for the same calls in one order or the other.
TEST(CameraEvents, CallsFromTwoThreadsRunOneAfterTheOther) {
    ScratchDir dir;
    const auto setup = FlashCamSetup::noisy();
    const PatchTrigger trigger({{0, 1}, {1, 2}}, 150.0, 50.0);
    const PEs a = pes({{0, 2, 10}, {1, 1, 10}, {2, 3, 40}});
    const PEs b = pes({{2, 1, 15}, {1, 2, 60}});
    auto camera = setup.make(dir);
    FlashCam::Events from_a;
    FlashCam::Events from_b;
    // Both threads call the same camera at once.
    std::thread first([&] { from_a = events_of(camera, a, trigger, 3); });
    std::thread second([&] { from_b = events_of(camera, b, trigger, 3); });
    first.join();
    second.join();
    const auto flat = [](const FlashCam::Events& e) { return camtest::flatten(e.records); };
    auto twin = setup.make(dir);
    const auto a_first = events_of(twin, a, trigger, 3);
    const auto b_second = events_of(twin, b, trigger, 3);
    auto other = setup.make(dir);
    const auto b_first = events_of(other, b, trigger, 3);
    const auto a_second = events_of(other, a, trigger, 3);
    // Waveforms are compared flattened, in both possible orders of the two calls.
    const bool a_then_b = flat(from_a) == flat(a_first) && flat(from_b) == flat(b_second);
    const bool b_then_a = flat(from_b) == flat(b_first) && flat(from_a) == flat(a_second);
    EXPECT_TRUE(a_then_b || b_then_a);
}

// The interrupt hook stops a call between pixels; the camera stays usable.
TEST(CameraEvents, InterruptHookStopsTheCall) {
    ScratchDir dir;
    auto camera = camera_setup().make(dir);
    const PatchTrigger trigger({{0, 1}}, 1000.0, 50.0);
    const PEs in = pes({{0, 1, 10}, {1, 1, 10}});
    int calls = 0;
    {
        const deravirazev::InterruptScope scope(
            [](void* count) {
                // The hook counts its calls and returns true, which stops the call with
                // Interrupted.
                ++*static_cast<int*>(count);
                return true;
            },
            &calls);
        EXPECT_THROW(events_of(camera, in, trigger, 2), deravirazev::Interrupted);
    }
    // A single hook call: the first check already stops it.
    EXPECT_EQ(calls, 1);
    // The camera still works after the interrupt.
    EXPECT_EQ(events_of(camera, in, trigger, 2).records.size(), 2u);
}

// --- against a literal reference --------------------------------------------------------------

// simulate_events written out literally: the phase, each pixel through the reference PMT and
// ADC, then for every index of the camera's span each patch's sum, filter and threshold, the
// retrigger rule, and the readout with one normal distribution for all filled samples.
struct CameraReference {
    reference::LibraryPMT pmt;
    deravirazev::ADCSim adc;
    std::vector<int> kernel;
    int norm, waveform_samples, retrigger_offset, trigger_offset;
    Policy early;

    FlashCam::Events simulate(const PEs& in, const PatchTrigger& trigger, int num_pixels, std::mt19937& engine) const {
        // The ADC step in PMT steps, as an index ratio.
        const std::int64_t ratio = deravirazev::time_to_index(adc.adc_step, pmt.time_step);
        deravirazev::ADCSim clock = adc;
        // One phase per call, drawn before any pixel, is the single sampling clock shared by all
        // pixels.
        if (adc.jitter < 0) clock.jitter = std::uniform_int_distribution<int>(0, static_cast<int>(ratio - 1))(engine);
        // Stored ADC samples per pixel. An index missing from the map was not sampled.
        std::vector<std::map<std::int64_t, unsigned short>> samples(static_cast<std::size_t>(num_pixels));
        std::int64_t lo = std::numeric_limits<std::int64_t>::max();
        std::int64_t hi = std::numeric_limits<std::int64_t>::min();
        // Pixels go in rising order through the reference PMT and ADC on the same engine, so the
        // draws follow pixel order.
        for (std::int32_t p = 0; p < num_pixels; ++p) {
            std::vector<double> times;
            for (std::size_t i = 0; i < in.channels.size(); ++i) {
                if (in.channels[i] == p) times.push_back(in.times[i]);
            }
            // A pixel with no PEs takes no draws.
            if (times.empty()) continue;
            const auto w = reference::adc(clock, reference::pmt(pmt, times, engine), engine);
            for (const auto& [q, v] : w.samples) samples[static_cast<std::size_t>(p)][q] = v;
            // lo and hi span every stored index of all pixels.
            if (!w.samples.empty()) {
                lo = std::min(lo, w.samples.front().first);
                hi = std::max(hi, w.samples.back().first);
            }
        }
        const auto stored = [&](std::int32_t p, std::int64_t q, unsigned short& value) {
            const auto& s = samples[static_cast<std::size_t>(p)];
            const auto it = s.find(q);
            if (it == s.end()) return false;
            value = it->second;
            return true;
        };
        const auto taps = static_cast<std::int64_t>(kernel.size());
        FlashCam::Events events;
        bool first = true;
        std::int64_t last = 0;
        // The kernel reaches taps - 1 indices past the last sample. When nothing is stored, lo >
        // hi and the loop does not run.
        for (std::int64_t j = lo; j <= hi + taps - 1 && lo <= hi; ++j) {
            std::int32_t crossed = -1;
            // Patches are tested in list order, and the first one that crosses is reported.
            for (std::size_t k = 0; k < trigger.patches().size() && crossed < 0; ++k) {
                const auto& patch = trigger.patches()[k];
                bool support = false;
                double f = 0.0;
                for (std::int64_t t = 0; t < taps; ++t) {
                    double sum = 0.0;
                    for (const std::int32_t p : patch) {
                        unsigned short v = 0;
                        // Unstored samples add nothing. A patch with no stored sample within the
                        // kernel's reach cannot cross, even under a negative threshold.
                        if (!stored(p, j - t, v)) continue;
                        support = true;
                        sum +=
                            std::min(static_cast<double>(v) - trigger.baseline_of(p, adc.offset), trigger.pixel_clip());
                    }
                    f += sum * static_cast<double>(kernel[static_cast<std::size_t>(t)]);
                }
                // The norm may be negative, which flips the sign of the filtered sum.
                if (support && f / static_cast<double>(norm) > trigger.threshold())
                    crossed = static_cast<std::int32_t>(k);
            }
            if (crossed < 0) continue;
            if (!first && j - last < retrigger_offset) continue;
            // A candidate at least one window after the last trigger is placed where it is. A
            // nearer one is placed one window after the last, for example last 10, window 8 and j
            // 13 give 18.
            last = first || j - last >= waveform_samples ? j : last + waveform_samples;
            first = false;
            events.triggers.push_back({static_cast<double>(last) * adc.adc_step, crossed});
        }
        // One distribution for every filled sample of this call, in trigger order and then pixel
        // order.
        reference::Normal noise(adc.noise);
        for (const CameraTrigger& t : events.triggers) {
            const double start = t.time + trigger_offset * adc.adc_step;
            // Early windows are dropped unless the policy is ZERO. THROW and WARN are not modelled
            // here.
            if (start < 0 && early != Policy::ZERO) continue;
            const std::int64_t i0 = deravirazev::time_to_index(start, adc.adc_step);
            const std::int64_t i1 = deravirazev::time_to_index(start + waveform_samples * adc.adc_step, adc.adc_step);
            for (std::int32_t p = 0; p < num_pixels; ++p) {
                deravirazev::FlashCamTrigger record{p, 0, 0, 0.0f, 0.0f, {}};
                for (std::int64_t q = i0; q < i1; ++q) {
                    unsigned short v = 0;
                    // An unsampled index gets the no-signal level: the offset raised to 0, capped
                    // by the preamp clip, then noise, the 0 floor, the clip and rounding.
                    if (!stored(p, q, v)) {
                        double x = adc.offset >= 0 ? adc.offset : 0.0;
                        if (adc.preamp_clip < x) x = adc.preamp_clip;
                        double y = x + noise(engine);
                        if (y < 0) y = 0;
                        if (adc.clip < y) y = adc.clip;
                        v = static_cast<unsigned short>(std::round(y));
                    }
                    record.waveform.push_back(v);
                }
                reference::stamp_and_sum(record, start, adc.offset);
                events.records.push_back(record);
            }
        }
        return events;
    }
};

reference::LibrarySpectrum distribution_of(const std::filesystem::path& path) {
    // The reference reads the same spectrum table the camera parses, through
    // FlashCam::read_spectrum.
    return testsupport::spectrum<reference::LibrarySpectrum>(FlashCam::read_spectrum(path));
}

std::string uniform_spectrum(double from, double to) {
    std::ostringstream text;
    text.precision(17);
    // Two equal-weight points; 17 digits keep each double exact through the text.
    text << from << " 1\n" << to << " 1\n";
    return text.str();
}

TEST(CameraEvents, MatchTheLiteralReference) {
    std::mt19937 r(21);
    const auto integer = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(r); };
    const auto real = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(r); };
    std::size_t triggers = 0;
    std::size_t records = 0;
    for (int trial = 0; trial < 60; ++trial) {
        ScratchDir dir;
        FlashCamSetup setup;
        // A 0.25 ns PMT step with an ADC ratio of 2 to 8.
        setup.pmt_time_step = 0.25e-9;
        const int ratio = integer(2, 8);
        setup.adc_step = ratio * setup.pmt_time_step;
        setup.time_spectrum = uniform_spectrum(0.0, real(0.1, 6) * 1e-9);
        setup.amplitude_spectrum = uniform_spectrum(0.2, 3.0);
        std::vector<double> shape(static_cast<std::size_t>(integer(4, 40)));
        for (double& v : shape) v = real(-0.2, 1.0);
        setup.pulse_shape = camtest::pulse_text(shape, setup.pmt_time_step);
        setup.jitter = trial % 3 == 0 ? integer(0, ratio) : -1;  // a fixed phase of `ratio` samples nothing
        setup.gain = real(5, 30);
        // Every other trial uses offset 400; the others may set a negative offset, which the fill
        // level raises to 0.
        setup.offset = trial % 2 == 0 ? 400.0 : real(-20, 400);
        setup.noise = real(0, 5);
        setup.preamp_clip = real(300, 4000);
        setup.clip = real(300, 4095);
        setup.waveform_samples = integer(1, 30);
        // Negative retrigger offsets are included.
        setup.retrigger_offset = integer(-3, 40);
        setup.trigger_kernel.assign(static_cast<std::size_t>(integer(1, 5)), 0);
        for (int& tap : setup.trigger_kernel) tap = integer(-1, 3);
        // The norm runs from 1 to 4 and is negative when the inner draw is 0, one value in five.
        setup.trigger_norm = integer(1, 4) * (integer(0, 4) == 0 ? -1 : 1);
        // Mostly negative offsets, so that windows near time 0 start early.
        setup.trigger_offset = integer(-20, 5);
        // IGNORE and ZERO are the two policies the reference models.
        setup.early_handling = trial % 4 == 0 ? Policy::IGNORE : Policy::ZERO;
        setup.seed = integer(0, 1000);
        auto camera = setup.make(dir);

        const int num_pixels = integer(1, 10);
        Patches patches(static_cast<std::size_t>(integer(1, 5)));
        for (auto& patch : patches) {
            std::vector<std::int32_t> all(static_cast<std::size_t>(num_pixels));
            for (std::int32_t p = 0; p < num_pixels; ++p) all[static_cast<std::size_t>(p)] = p;
            std::shuffle(all.begin(), all.end(), r);
            // Each patch is a random subset of the pixels, without repeats, in shuffled order.
            patch.assign(all.begin(), all.begin() + integer(1, num_pixels));
        }
        PatchTrigger::Baseline baseline;
        // By trial % 3: the default baseline, one common value, or one value per pixel.
        if (trial % 3 == 1) baseline = real(380, 420);
        if (trial % 3 == 2) {
            std::vector<double> levels(static_cast<std::size_t>(num_pixels));
            for (double& v : levels) v = real(350, 450);
            baseline = levels;
        }
        // Thresholds down to -30 exercise the rule that a patch needs a stored sample to cross.
        const PatchTrigger trigger(patches, real(10, 300), real(-30, 250), baseline);

        // Background spread over 1 us and flashes shared by several pixels, from time 0 on so
        // that some windows start early.
        PEs in;
        for (std::int32_t p = 0; p < num_pixels; ++p) {
            for (int k = integer(0, 15); k > 0; --k) {
                in.channels.push_back(p);
                in.times.push_back(real(0, 1e-6));
            }
        }
        for (int flash = integer(0, 3); flash > 0; --flash) {
            const double t = real(0, 1e-6);
            for (std::int32_t p = 0; p < num_pixels; ++p) {
                for (int k = integer(0, 6); k > 0; --k) {
                    in.channels.push_back(p);
                    in.times.push_back(t + real(0, 2e-9));
                }
            }
        }

        const CameraReference reference_camera{
            reference::LibraryPMT{distribution_of(dir.write("t.txt", setup.time_spectrum)),
                                  distribution_of(dir.write("a.txt", setup.amplitude_spectrum)), setup.pmt_time_step},
            deravirazev::ADCSim(setup.adc_step, deravirazev::SparseConvolution<double>{setup.pmt_time_step, shape},
                                setup.jitter, setup.gain, setup.offset, setup.preamp_clip, setup.noise, setup.clip),
            setup.trigger_kernel,
            setup.trigger_norm,
            setup.waveform_samples,
            setup.retrigger_offset,
            setup.trigger_offset,
            setup.early_handling};
        // Seeded like the camera's engine, so both must draw the same sequence.
        std::mt19937 engine(static_cast<std::uint32_t>(setup.seed));
        // A second call checks that the engine state carries over from one call to the next.
        for (int call = 0; call < 2; ++call) {
            const auto expected = reference_camera.simulate(in, trigger, num_pixels, engine);
            const auto events = camera.simulate_events(in.channels, in.times, trigger, num_pixels);
            ASSERT_EQ(trigger_list(events), trigger_list(expected)) << "trial " << trial << ", call " << call;
            camtest::expect_same(events.records, expected.records);
            triggers += events.triggers.size();
            records += events.records.size();
        }
    }
    // Lower bounds that make sure the random trials actually produced triggers and readouts.
    EXPECT_GT(triggers, 200u);
    EXPECT_GT(records, 1000u);
}

}  // namespace
