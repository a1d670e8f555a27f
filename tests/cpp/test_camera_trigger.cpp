// The camera as a whole: patches from pixel positions, the patch-sum trigger settings, and
// FlashCam::simulate_events (patch sums, camera triggers, readout of every pixel).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "deravirazev/Geometry.h"
#include "deravirazev/PatchTrigger.h"
#include "test_support.h"

using deravirazev::PatchTrigger;
using testsupport::message_of;
using Patches = std::vector<std::vector<std::int32_t>>;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// --- neighbour_patches ---------------------------------------------------------------------

struct Positions {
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
    double smallest = inf;
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t q = p + 1; q < n; ++q) smallest = std::min(smallest, distance(p, q));
    }
    Patches patches(n);
    for (std::size_t p = 0; p < n; ++p) {
        patches[p].push_back(static_cast<std::int32_t>(p));
        for (std::size_t q = 0; q < n; ++q) {
            if (q != p && distance(p, q) < 1.5 * smallest) patches[p].push_back(static_cast<std::int32_t>(q));
        }
    }
    return patches;
}

Patches patches_of(const Positions& pos) { return deravirazev::neighbour_patches(pos.x, pos.y); }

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
    layouts.push_back(Positions{{0.0, 3.0, 1.0, 7.0, 2.0, 4.5}, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}});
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
    EXPECT_EQ(error({0, 1, 2, 1}, {0, 5, 0, 5}), "neighbour_patches: pixels 1 and 3 are at the same position.");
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
    const PatchTrigger offset({{2, 0}, {0, 7, 1}}, 250.0, -3.5);
    EXPECT_EQ(offset.patches(), (Patches{{2, 0}, {0, 7, 1}}));
    EXPECT_EQ(offset.largest_pixel(), 7);
    EXPECT_EQ(offset.pixel_clip(), 250.0);
    EXPECT_EQ(offset.threshold(), -3.5);
    EXPECT_EQ(offset.baseline_of(5, 400.0), 400.0);
    const PatchTrigger common({{0}}, 1.0, 0.0, 398.5);
    EXPECT_EQ(common.baseline_of(5, 400.0), 398.5);
    const PatchTrigger per_pixel({{0}}, 1.0, 0.0, std::vector<double>{1.0, 2.0, 3.0});
    EXPECT_EQ(per_pixel.baseline_of(2, 400.0), 3.0);
}

}  // namespace
