#pragma once
// Working memory of the simulations, one per thread: reused from call to call and from
// camera to camera, so that a call does not hand its buffers back to the system and fault
// them in again. Private to the core library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "CameraScan.h"
#include "Grouping.h"
#include "deravirazev/ADCSim.h"
#include "deravirazev/SparseWaveform.h"
#include "deravirazev/ToTSim.h"
#include "deravirazev/TriggerSim.h"

namespace deravirazev::detail {

// Buffers that grow beyond this are released after the call, so that one huge call does
// not pin its memory for the life of the thread.
inline constexpr std::size_t workspace_cap = std::size_t{256} << 20;

// Drops the buffer when it holds more than `cap` bytes.
template <typename T>
void release_above(std::vector<T>& buffer, std::size_t cap) {
    if (buffer.capacity() * sizeof(T) > cap) std::vector<T>().swap(buffer);
}

template <typename T>
void release_above(RawBuffer<T>& buffer, std::size_t cap) {
    if (buffer.capacity() * sizeof(T) > cap) buffer.release();
}

// What a camera call keeps from call to call besides the buffers of single channels.
struct CameraWorkspace {
    CameraSamples samples;
    CameraTriggerScratch scratch;
    std::vector<std::size_t> order;  // PE groups in pixel order
    std::vector<double> baselines;   // per slot of `samples`
    std::vector<CameraTrigger> triggers;
    std::vector<std::size_t> cursors;  // per slot: the first run that the readout has not passed
};

// Every member is released by Workspace::release_above, which lists them all; the build fails
// when a member is added here without being listed there.
struct Workspace {
    // One channel.
    SparseWaveform<double> analogue{0.0};
    SortScratch<double> sort;
    SparseWaveform<unsigned short> adc{0.0};
    ADCSim::Scratch adc_scratch;
    std::vector<double> trigger_times;
    TriggerSim::Scratch trigger_scratch;
    std::vector<std::pair<double, double>> hits;
    ToTSim::Scratch tot_scratch;
    // The ADC samples that the hits read: (ADC index, hit), then the indices in ascending
    // order and their values, then the value of each hit.
    std::vector<std::pair<std::int64_t, std::size_t>> reads;
    std::vector<std::int64_t> read_indices;
    std::vector<unsigned short> read_values;
    std::vector<unsigned short> hit_values;
    // The forced samples of externally triggered windows.
    std::vector<std::int64_t> zeros;
    std::vector<std::int64_t> ordered;
    std::vector<std::int64_t> fresh;
    std::vector<std::uint64_t> marked;
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches;
    // Many channels.
    std::vector<double> entry_times;  // the entry that a batch's source fills
    PEGroups groups;
    // A whole camera.
    CameraWorkspace camera;

    void release_above(std::size_t cap);
};

// The calling thread's workspace for the length of a call. A simulation started from
// inside another on the same thread (from a batch's source or an interrupt hook) gets a
// workspace of its own instead, so that it cannot overwrite buffers in use.
class WorkspaceLease {
public:
    WorkspaceLease();
    ~WorkspaceLease();  // releases the buffers above workspace_cap
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;

    Workspace& get() const { return *workspace_; }

private:
    std::unique_ptr<Workspace> own_;
    Workspace* workspace_;
};

}  // namespace deravirazev::detail
