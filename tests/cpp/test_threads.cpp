// Cameras on several threads: cameras of their own give the records of serial runs, and
// calls on one camera from several threads run one after another, each giving the
// records of some serial order. Cameras are built on the main thread, which writes their
// input files.

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/Interrupt.h"
#include "deravirazev/MultiPMT.h"

namespace {

using camtest::ScratchDir;
using camtest::Setup;

// Compares every field, floats included, with ==, so records must match bit for bit, not
// approximately.
bool same(const deravirazev::FlashCamTrigger& a, const deravirazev::FlashCamTrigger& b) {
    return a.channel == b.channel && a.trigger_time_s == b.trigger_time_s &&
           a.trigger_time_ticks == b.trigger_time_ticks && a.baseline == b.baseline && a.intsum == b.intsum &&
           a.waveform == b.waveform;
}

// MultiPMT records compared field by field and exactly, as above.
bool same(const deravirazev::MultiPMTTrigger& a, const deravirazev::MultiPMTTrigger& b) {
    return a.time == b.time && a.channel == b.channel && a.time_over_threshold == b.time_over_threshold &&
           a.adc_sample == b.adc_sample;
}

// Equal length and each pair equal under the record's own overload.
template <typename Record>
bool same(const std::vector<Record>& a, const std::vector<Record>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t n = 0; n < a.size(); ++n) {
        if (!same(a[n], b[n])) return false;
    }
    return true;
}

// Times are reproducible from the seed and uniform over [0, count * 1e-8) seconds, so density
// stays at 100 per microsecond whatever the count; 2000 PEs span 20 microseconds.
std::vector<double> pe_times(int seed, int count) {
    std::mt19937 engine(static_cast<std::uint32_t>(seed));
    std::uniform_real_distribution<double> time_of(0.0, 1e-6 * count / 100);
    std::vector<double> times(static_cast<std::size_t>(count));
    for (double& t : times) t = time_of(engine);
    return times;
}

// Whatever simulate returns for the camera, so the same calls and checks serve both camera types.
template <typename Camera>
using Records = decltype(std::declval<Camera&>().simulate({}, 0));

// The kinds of call, all of which hold the camera's lock; calibrate_delay's mean delay
// comes back as the time of a record made for the purpose.
template <typename Camera>
struct Calls {
    using Call = std::function<Records<Camera>(Camera&)>;

    // Built once per test: 2000 times from seed 3, with channels cycling 0 to 4 for the array
    // call.
    static std::vector<std::pair<std::string, Call>> all() {
        const std::vector<double> times = pe_times(3, 2000);
        std::vector<std::int32_t> channels(times.size());
        for (std::size_t n = 0; n < channels.size(); ++n) channels[n] = static_cast<std::int32_t>(n % 5);
        return {
            {"simulate", [times](Camera& camera) { return camera.simulate(times, 1); }},
            {"simulate_pe_arrays",
             [times, channels](Camera& camera) { return camera.simulate_pe_arrays(channels, times); }},
            {"simulate_batch",
             [times](Camera& camera) {
                 // The callback supplies four entries of 500 consecutive times each, so the batch
                 // covers all 2000 times. On the fifth request it returns false to end the batch.
                 std::size_t given = 0;
                 return camera.simulate_batch([&](int& channel, std::vector<double>& entry) {
                     if (given == 4) return false;
                     channel = static_cast<int>(given);
                     entry.assign(times.begin() + static_cast<std::ptrdiff_t>(500 * given),
                                  times.begin() + static_cast<std::ptrdiff_t>(500 * given + 500));
                     ++given;
                     return true;
                 });
             }},
            {"calibrate_delay",
             [](Camera& camera) {
                 // A single default record carries the delay, so this call fits the same list and
                 // comparisons as the others.
                 Records<Camera> records(1);
                 const double delay = camera.calibrate_delay(2, 40);
                 // FlashCam records carry it in intsum, narrowed to float; the other camera type
                 // in time.
                 if constexpr (std::is_same_v<Camera, deravirazev::FlashCam>) {
                     records[0].intsum = static_cast<float>(delay);
                 } else {
                     records[0].time = delay;
                 }
                 return records;
             }},
        };
    }
};

template <typename Camera>
class Threads : public ::testing::Test {};

// Every test runs for each type in camtest::CameraTypes.
TYPED_TEST_SUITE(Threads, camtest::CameraTypes);

TYPED_TEST(Threads, OwnCamerasGiveTheRecordsOfSerialRuns) {
    ScratchDir dir;
    constexpr std::size_t threads = 4;
    const auto calls = Calls<TypeParam>::all();
    auto setup = Setup<TypeParam>::noisy();
    std::vector<TypeParam> cameras;
    std::vector<Records<TypeParam>> serial(threads);
    // Seed k gives each thread's camera a distinct setup. All cameras are made here on the main
    // thread.
    for (std::size_t k = 0; k < threads; ++k) {
        setup.seed = static_cast<int>(k);
        cameras.push_back(setup.make(dir));
        // A second camera with the same seed runs all calls serially in list order; its records,
        // concatenated, are the expected result for thread k.
        auto twin = setup.make(dir);
        for (const auto& [name, call] : calls) {
            const auto part = call(twin);
            serial[k].insert(serial[k].end(), part.begin(), part.end());
        }
    }
    std::vector<Records<TypeParam>> parallel(threads);
    std::vector<std::thread> workers;
    for (std::size_t k = 0; k < threads; ++k) {
        // k is captured by value. Each worker touches only cameras[k] and parallel[k], so the
        // threads share no camera.
        workers.emplace_back([&, k] {
            for (const auto& [name, call] : calls) {
                const auto part = call(cameras[k]);
                parallel[k].insert(parallel[k].end(), part.begin(), part.end());
            }
        });
    }
    // Results are read only after every worker has finished.
    for (auto& worker : workers) worker.join();
    for (std::size_t k = 0; k < threads; ++k) camtest::expect_same(parallel[k], serial[k]);
}

// Two calls started together on one camera: their records are those of the two calls in
// one order or in the other, never a mixture.
TYPED_TEST(Threads, CallsOnOneCameraGiveTheRecordsOfASerialOrder) {
    // Every ordered pair of calls is tried, a call paired with itself included.
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    const auto calls = Calls<TypeParam>::all();
    for (const auto& [first_name, first] : calls) {
        for (const auto& [second_name, second] : calls) {
            // Two cameras built alike give the records of both serial orders: first then second,
            // and second then first.
            auto one_order = setup.make(dir);
            auto other_order = setup.make(dir);
            const auto a1 = first(one_order);
            const auto b1 = second(one_order);
            const auto b2 = second(other_order);
            const auto a2 = first(other_order);

            auto camera = setup.make(dir);
            Records<TypeParam> a, b;
            // The barrier releases both threads together, so the two calls on the one camera
            // contend.
            std::barrier start(2);
            std::thread worker([&] {
                start.arrive_and_wait();
                b = second(camera);
            });
            start.arrive_and_wait();
            a = first(camera);
            worker.join();
            // Both results must come from the same serial order; a matching a with a mismatched b
            // fails.
            EXPECT_TRUE((same(a, a1) && same(b, b1)) || (same(a, a2) && same(b, b2)))
                << first_name << " and " << second_name;
        }
    }
}

// A copy taken while another thread simulates sees the camera before or after that call.
TYPED_TEST(Threads, CopiesAreTakenBetweenCalls) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    // 20000 PEs make the worker's call long enough to overlap the copy.
    const std::vector<double> times = pe_times(5, 20000);
    const std::vector<double> probe{0.0, 3e-7};
    // before is a fresh camera and after has run the same call once; these are the two states a
    // copy may capture.
    auto before = setup.make(dir);
    auto after = setup.make(dir);
    after.simulate(times, 0);

    auto camera = setup.make(dir);
    std::barrier start(2);
    std::thread worker([&] {
        start.arrive_and_wait();
        camera.simulate(times, 0);
    });
    start.arrive_and_wait();
    // Taken while the worker may be inside simulate.
    TypeParam copy(camera);
    worker.join();
    const auto records = copy.simulate(probe, 1);
    // The copy's output on the two probe PEs must equal one of the two states, not something in
    // between.
    EXPECT_TRUE(same(records, before.simulate(probe, 1)) || same(records, after.simulate(probe, 1)));
}

// Hooks belong to the thread that installs them: one that stops at once interrupts its
// own thread's call only.
TYPED_TEST(Threads, HooksStopOnlyTheirOwnThread) {
    ScratchDir dir;
    const auto setup = Setup<TypeParam>::noisy();
    const std::vector<double> times = pe_times(7, 20000);
    auto stopped = setup.make(dir);
    auto running = setup.make(dir);
    auto twin = setup.make(dir);
    // A camera built like running and simulated serially gives the records the worker must produce
    // despite the hook.
    const auto expected = twin.simulate(times, 2);

    Records<TypeParam> records;
    std::barrier start(2);
    std::thread worker([&] {
        start.arrive_and_wait();
        records = running.simulate(times, 2);
    });
    // The hook asks to stop at every check.
    const auto stop = [](void*) { return true; };
    {
        // Installed on the main thread for this block only.
        const deravirazev::InterruptScope scope(stop, nullptr);
        start.arrive_and_wait();
        // The main thread's call is interrupted.
        EXPECT_THROW(stopped.simulate(times, 2), deravirazev::Interrupted);
    }
    worker.join();
    // The worker's call ran to the end unaffected by the main thread's hook.
    camtest::expect_same(records, expected);
}

}  // namespace
