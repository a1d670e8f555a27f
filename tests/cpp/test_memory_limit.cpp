// The memory that a camera trigger's readout takes, and the refusal of readouts beyond the
// machine's memory.

#include "deravirazev/MemoryLimit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "deravirazev/TriggerRecords.h"
#include "test_support.h"

namespace {

using deravirazev::camera_readout_bytes;
using deravirazev::check_camera_readout;
using deravirazev::MemoryLimitError;
using testsupport::message_of;

static_assert(sizeof(deravirazev::FlashCamTrigger) == 48, "the cases below count 48 bytes a record");

// Per pixel a 48-byte record and a heap block for the waveform: 2 bytes a sample and 8 of
// bookkeeping, rounded up to 16, at least 32; no block for an empty waveform.
TEST(MemoryLimit, ReadoutBytesCountRecordsAndWaveformBlocks) {
    struct Case {
        std::int64_t pixels;
        std::int64_t samples;
        double bytes;
    };
    const Case cases[] = {
        {1, 0, 48},
        {3, 0, 144},
        {1, 1, 48 + 32},
        {1, 12, 48 + 32},
        {1, 13, 48 + 48},
        {1, 16, 48 + 48},
        {2, 100, 2 * (48 + 208)},
        {100000000, 16, 9.6e9},  // the readout of 10^8 pixels with 16-sample windows
        {0, 16, 0},
        {-5, 16, 0},
        {1, -3, 48},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(camera_readout_bytes(c.pixels, c.samples), c.bytes) << c.pixels << " pixels, " << c.samples;
    }
}

TEST(MemoryLimit, ReadoutsBeyondTheMemoryAreRefusedWithTheEstimate) {
    // 10 pixels of 16 samples: 960 bytes a trigger.
    EXPECT_NO_THROW(check_camera_readout(1, 10, 16, 960.0));
    EXPECT_NO_THROW(check_camera_readout(0, 10, 16, 1.0));
    EXPECT_NO_THROW(check_camera_readout(5, 100000000, 16, 0.0));  // memory unknown
    EXPECT_EQ(message_of<std::bad_alloc>([] { check_camera_readout(1, 100000000, 16, 8e9); }),
              "simulate_events: one camera trigger reads out 100000000 pixels, about 9.6 GB, more than this "
              "machine's 8.0 GB of memory.");
    EXPECT_EQ(message_of<MemoryLimitError>([] { check_camera_readout(3, 100000000, 16, 24.04e9); }),
              "simulate_events: 3 camera triggers read out 100000000 pixels each, about 28.8 GB, more than this "
              "machine's 24.0 GB of memory.");
    EXPECT_EQ(message_of<std::bad_alloc>([] { check_camera_readout(2, 10, 16, 1919.0); }),
              "simulate_events: 2 camera triggers read out 10 pixels each, about 0.0 GB, more than this machine's "
              "0.0 GB of memory.");
}

TEST(MemoryLimit, PhysicalMemoryIsKnownHere) { EXPECT_GT(deravirazev::physical_memory_bytes(), 0.0); }

}  // namespace
