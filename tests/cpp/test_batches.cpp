// Whole jobs in one call: batches of entries from a source and PE lists given as two
// arrays give the records of simulate called entry by entry, and refuse bad input before
// any draw.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/Batch.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "test_support.h"

namespace {

using camtest::ScratchDir;
using camtest::Setup;
using testsupport::message_of;

using PEList = std::vector<std::pair<int, std::vector<double>>>;

template <typename Camera>
auto entry_by_entry(Camera& camera, const PEList& list) {
    decltype(camera.simulate({}, 0)) records;
    for (const auto& [channel, times] : list) {
        const auto part = camera.simulate(times, channel);
        records.insert(records.end(), part.begin(), part.end());
    }
    return records;
}

// Hands the entries over in order and counts how many it handed over.
deravirazev::NextEntry source(const PEList& list, std::size_t& handed) {
    handed = 0;
    return [&list, &handed](int& channel, std::vector<double>& times) {
        if (handed == list.size()) return false;
        channel = list[handed].first;
        times.assign(list[handed].second.begin(), list[handed].second.end());
        ++handed;
        return true;
    };
}

// The grouping written out: entries in order of first appearance, times in array order.
PEList grouped(const std::vector<std::int32_t>& channels, const std::vector<double>& times) {
    PEList list;
    std::map<std::int32_t, std::size_t> entry_of;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto [it, fresh] = entry_of.emplace(channels[i], list.size());
        if (fresh) list.emplace_back(channels[i], std::vector<double>());
        list[it->second].second.push_back(times[i]);
    }
    return list;
}

template <typename Camera>
class Batches : public ::testing::Test {};

TYPED_TEST_SUITE(Batches, camtest::CameraTypes);

// Unsorted times, a channel that returns, empty entries and negative channels; the next
// call shows that the engines are still in step.
TYPED_TEST(Batches, BatchGivesTheRecordsOfSimulateEntryByEntry) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    const PEList list = {{5, {3e-7, 1e-7, 2e-7, 1e-7}}, {2, {}},     {5, {4e-8}},
                         {-1, {1e-6, 0.0, 1e-6}},       {2, {2e-7}}, {0, {}}};
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    std::size_t handed = 0;
    const auto records = camera.simulate_batch(source(list, handed));
    EXPECT_EQ(handed, list.size());
    const auto expected = entry_by_entry(twin, list);
    ASSERT_FALSE(expected.empty());
    camtest::expect_same(records, expected);
    camtest::expect_same(camera.simulate({0.0, 5e-8}, 3), twin.simulate({0.0, 5e-8}, 3));

    EXPECT_TRUE(camera.simulate_batch(source({}, handed)).empty());
    camtest::expect_same(camera.simulate({1e-7}, 1), twin.simulate({1e-7}, 1));
}

// An error of the source or of an entry reaches the caller; the camera stays usable, with
// its engine advanced by the entries simulated before. A bad time is named by its entry.
TYPED_TEST(Batches, ErrorsInsideABatchLeaveTheCameraUsable) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    const PEList list = {{1, {1e-7, 2e-7}}, {2, {1e-7, std::numeric_limits<double>::infinity()}}, {3, {1e-7}}};
    std::size_t handed = 0;
    EXPECT_EQ(message_of([&] { camera.simulate_batch(source(list, handed)); }),
              "Time is not finite or too large for the time grid: inf at position 1 of entry 1.");
    EXPECT_EQ(handed, 2u);
    twin.simulate(list[0].second, 1);
    camtest::expect_same(camera.simulate({0.0}, 0), twin.simulate({0.0}, 0));

    const deravirazev::NextEntry failing = [](int&, std::vector<double>&) -> bool {
        throw std::runtime_error("source failed");
    };
    EXPECT_EQ(message_of<std::runtime_error>([&] { camera.simulate_batch(failing); }), "source failed");
    camtest::expect_same(camera.simulate({0.0}, 0), twin.simulate({0.0}, 0));
}

TYPED_TEST(Batches, PEArraysGiveTheRecordsOfTheGroupedList) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    // Channel 3 first, 1 second, 7 last; each with its times in array order.
    const std::vector<std::int32_t> channels{3, 1, 3, 7, 1, 3};
    const std::vector<double> times{3e-7, 1e-7, 1e-7, 5e-7, 0.0, 2e-7};
    const PEList list = {{3, {3e-7, 1e-7, 2e-7}}, {1, {1e-7, 0.0}}, {7, {5e-7}}};
    ASSERT_EQ(grouped(channels, times), list);
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    camtest::expect_same(camera.simulate_pe_arrays(channels, times), entry_by_entry(twin, list));

    // Hundreds of channels, the extremes of the range among them: the numbering grows its
    // table several times.
    std::mt19937 engine(7);
    std::uniform_int_distribution<std::int32_t> channel_of(-150, 150);
    std::uniform_real_distribution<double> time_of(0.0, 2e-6);
    std::vector<std::int32_t> many_channels{INT_MAX, INT_MIN};
    std::vector<double> many_times{1e-7, 2e-7};
    for (int n = 0; n < 3000; ++n) {
        many_channels.push_back(channel_of(engine));
        many_times.push_back(time_of(engine));
    }
    many_channels.push_back(INT_MIN);
    many_times.push_back(0.0);
    const PEList many = grouped(many_channels, many_times);
    ASSERT_EQ(many.size(), 303u);
    camtest::expect_same(camera.simulate_pe_arrays(many_channels, many_times), entry_by_entry(twin, many));

    EXPECT_TRUE(camera.simulate_pe_arrays({}, {}).empty());
    camtest::expect_same(camera.simulate({0.0}, 0), twin.simulate({0.0}, 0));
}

// Refused before any draw, also for the channels before the bad time: the next call equals
// a fresh camera's. A bad time is named by its position in the arrays, not in its channel.
TYPED_TEST(Batches, PEArraysRefuseBadInputBeforeAnyDraw) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string bad_time = "Time is not finite or too large for the time grid: ";
    struct Case {
        std::vector<std::int32_t> channels;
        std::vector<double> times;
        std::string message;
    };
    const Case cases[] = {
        {{0, 1, 2}, {1e-7, 2e-7}, "channels and times must have the same length (got 3 and 2)."},
        {{}, {1e-7}, "channels and times must have the same length (got 0 and 1)."},
        {{0, 1, 0}, {1e-7, 2e-7, nan}, bad_time + "nan at position 2."},
        {{0, 1, 2}, {1e-7, 2e-7, -inf}, bad_time + "-inf at position 2."},
        {{5, 5, 9}, {1e-7, 2e-7, 1e300}, bad_time + std::to_string(1e300) + "s at position 2."},
    };
    for (const auto& c : cases) {
        auto camera = setup.make(dir);
        auto fresh = setup.make(dir);
        EXPECT_EQ(message_of([&] { camera.simulate_pe_arrays(c.channels, c.times); }), c.message);
        camtest::expect_same(camera.simulate({0.0, 1e-7}, 0), fresh.simulate({0.0, 1e-7}, 0));
    }
}

TYPED_TEST(Batches, MovedFromCameraRefusesBatches) {
    ScratchDir dir;
    auto camera = Setup<TypeParam>::noisy().make(dir);
    TypeParam taken(std::move(camera));
    std::size_t handed = 0;
    // NOLINTBEGIN(bugprone-use-after-move)
    EXPECT_NE(message_of<std::logic_error>([&] {
                  camera.simulate_batch(source({{0, {0.0}}}, handed));
              }).find("the object has been moved from."),
              std::string::npos);
    EXPECT_NE(message_of<std::logic_error>([&] {
                  camera.simulate_pe_arrays(std::vector<std::int32_t>{0}, std::vector<double>{0.0});
              }).find("the object has been moved from."),
              std::string::npos);
    // NOLINTEND(bugprone-use-after-move)
    EXPECT_EQ(handed, 0u);
}

}  // namespace
