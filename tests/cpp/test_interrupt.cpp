// The interrupt hook: polled between the channels of a batch and inside the long loops of
// one channel, it stops a simulation with Interrupted and leaves the camera usable.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/Batch.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/Interrupt.h"
#include "deravirazev/MultiPMT.h"
#include "test_support.h"

namespace {

using camtest::ScratchDir;
using camtest::Setup;
using deravirazev::Interrupted;
using deravirazev::InterruptScope;

// Counts its calls and asks to stop at call `stop_at` (never when 0).
struct CountingHook {
    int calls = 0;
    int stop_at = 0;

    static bool poll(void* context) {
        auto& hook = *static_cast<CountingHook*>(context);
        return ++hook.calls == hook.stop_at;
    }
};

template <typename Camera>
class Interrupts : public ::testing::Test {};

TYPED_TEST_SUITE(Interrupts, camtest::CameraTypes);

// A million PEs in one channel: the first clock read calls the new hook at once, the next
// call comes milliseconds of work later, long before the channel ends. The setup's
// records do not depend on the draws, so a fresh camera shows that the stopped one still
// simulates correctly.
TYPED_TEST(Interrupts, HookStopsALongChannel) {
    ScratchDir dir;
    const Setup<TypeParam> setup;
    auto camera = setup.make(dir);
    auto fresh = setup.make(dir);
    std::vector<double> times(1'000'000);
    for (std::size_t n = 0; n < times.size(); ++n) times[n] = 1e-6 * static_cast<double>(n) / 1e6;

    CountingHook hook{0, 2};
    {
        const InterruptScope scope(&CountingHook::poll, &hook);
        EXPECT_THROW(camera.simulate(times, 0), Interrupted);
    }
    EXPECT_EQ(hook.calls, 2);
    const std::vector<double> pes{0.0, 4e-7};
    camtest::expect_same(camera.simulate(pes, 1), fresh.simulate(pes, 1));
}

// Between channels the hook is called at once: the third call stops a batch of small
// entries before the source is asked for the third entry, so exactly two entries have
// drawn. The same for PE arrays after one channel, and for calibration runs.
TYPED_TEST(Interrupts, HookStopsBetweenChannelsAfterItsNthCall) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    const std::vector<std::pair<int, std::vector<double>>> list = {
        {1, {1e-7, 2e-7}}, {2, {0.0}}, {3, {3e-7}}, {4, {1e-7}}};
    auto camera = setup.make(dir);
    auto twin = setup.make(dir);
    std::size_t handed = 0;
    const deravirazev::NextEntry next = [&](int& channel, std::vector<double>& times) {
        if (handed == list.size()) return false;
        channel = list[handed].first;
        times = list[handed].second;
        ++handed;
        return true;
    };
    {
        CountingHook hook{0, 3};
        const InterruptScope scope(&CountingHook::poll, &hook);
        EXPECT_THROW(camera.simulate_batch(next), Interrupted);
        EXPECT_EQ(hook.calls, 3);
    }
    EXPECT_EQ(handed, 2u);
    twin.simulate(list[0].second, 1);
    twin.simulate(list[1].second, 2);
    camtest::expect_same(camera.simulate({0.0}, 0), twin.simulate({0.0}, 0));

    {
        CountingHook hook{0, 2};
        const InterruptScope scope(&CountingHook::poll, &hook);
        EXPECT_THROW(
            camera.simulate_pe_arrays(std::vector<std::int32_t>{8, 9, 8}, std::vector<double>{0.0, 1e-7, 2e-7}),
            Interrupted);
    }
    twin.simulate({0.0, 2e-7}, 8);
    camtest::expect_same(camera.simulate({0.0}, 0), twin.simulate({0.0}, 0));

    {
        CountingHook hook{0, 4};
        const InterruptScope scope(&CountingHook::poll, &hook);
        EXPECT_THROW(camera.calibrate_delay(1, 10), Interrupted);
    }
    for (int run = 0; run < 3; ++run) twin.simulate({0.0}, 0);
    camtest::expect_same(camera.simulate({0.0}, 0), twin.simulate({0.0}, 0));
}

// Scopes nest: the inner hook replaces the outer one for its lifetime only, and without a
// scope nothing is polled.
TEST(InterruptScopes, NestAndRestore) {
    ScratchDir dir;
    auto camera = camtest::FlashCamSetup().make(dir);
    const auto batch_of = [](int entries) {
        return [entries, given = 0](int& channel, std::vector<double>& times) mutable {
            channel = given;
            times.assign(1, 1e-7);
            return given++ < entries;
        };
    };
    CountingHook outer;
    CountingHook inner;
    {
        const InterruptScope outer_scope(&CountingHook::poll, &outer);
        {
            const InterruptScope inner_scope(&CountingHook::poll, &inner);
            EXPECT_EQ(camera.simulate_batch(batch_of(3)).size(), 3u);
        }
        EXPECT_EQ(camera.simulate_batch(batch_of(2)).size(), 2u);
    }
    EXPECT_EQ(camera.simulate_batch(batch_of(2)).size(), 2u);
    // One call before each entry and one before the end.
    EXPECT_EQ(inner.calls, 4);
    EXPECT_EQ(outer.calls, 3);
}

}  // namespace
