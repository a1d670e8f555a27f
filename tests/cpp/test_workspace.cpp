// Working memory is kept per thread and reused by the next call, whichever camera makes
// it: the records of a camera must not depend on what ran on the thread before.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"

namespace {

using camtest::ScratchDir;

struct Records {
    std::vector<deravirazev::FlashCamTrigger> flashcam;
    std::vector<deravirazev::MultiPMTTrigger> multipmt;
};

// Calls that use every buffer: unsorted PEs (the radix sort), externally triggered windows
// (forced samples, by coverage and by bitmap), a ToT step that differs from the PMT step
// (the general convolution), batches and PE arrays.
Records run_job(const ScratchDir& dir, int size) {
    std::mt19937 engine(11);
    std::uniform_real_distribution<double> time_of(0.0, 1e-6 * size);
    std::vector<double> times(static_cast<std::size_t>(400 * size));
    for (double& t : times) t = time_of(engine);
    std::vector<std::int32_t> channels(times.size());
    for (std::size_t n = 0; n < channels.size(); ++n) channels[n] = static_cast<std::int32_t>(n % 7) - 3;

    Records records;
    const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    auto flashcam = camtest::FlashCamSetup::noisy().make(dir);
    append(records.flashcam, flashcam.simulate(times, 1));
    append(records.flashcam, flashcam.simulate_external_trigger(times, {1e-7, 3e-7}, 2e-7, 2));
    append(records.flashcam, flashcam.simulate_external_trigger({5e-7}, {0.0, 9e-7}, 1e-8, 3));
    append(records.flashcam, flashcam.simulate_pe_arrays(channels, times));

    auto multipmt_setup = camtest::MultiPMTSetup::noisy();
    multipmt_setup.tot_step = 2e-9;
    multipmt_setup.tot_pulse_shape = camtest::pulse_text({1, 1, 1, 0}, 2e-9);
    auto multipmt = multipmt_setup.make(dir);
    append(records.multipmt, multipmt.simulate(times, 4));
    append(records.multipmt, multipmt.simulate_pe_arrays(channels, times));
    append(records.multipmt, camtest::MultiPMTSetup::noisy().make(dir).simulate(times, 5));
    return records;
}

// The reference runs on a thread of its own, whose workspace is new; this thread first
// fills its workspace with a larger job of the same kind, and runs the job twice with
// cameras destroyed and rebuilt in between.
TEST(Workspace, RecordsDoNotDependOnEarlierCallsOfTheThread) {
    ScratchDir dir;
    Records expected;
    std::thread([&] { expected = run_job(dir, 2); }).join();
    ASSERT_FALSE(expected.flashcam.empty());
    ASSERT_FALSE(expected.multipmt.empty());

    run_job(dir, 5);
    for (int round = 0; round < 2; ++round) {
        const Records records = run_job(dir, 2);
        camtest::expect_same(records.flashcam, expected.flashcam);
        camtest::expect_same(records.multipmt, expected.multipmt);
    }
}

}  // namespace
