#pragma once
// Camera calls without the interpreter lock, stoppable by Ctrl-C.
//
// Inputs are copied and records wrapped with the lock held; only the simulation itself runs
// without it. The camera takes its own mutex inside the call, after the lock is released, so
// the two are always taken in the order camera, then interpreter, and never the other way
// round. On the main thread the simulation polls an interrupt hook that takes the lock back
// now and then to let Python handle pending signals: a KeyboardInterrupt raised there stops
// the simulation and reaches the caller.
#include "opaque.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "deravirazev/Batch.h"
#include "deravirazev/Interrupt.h"

namespace deravirazev::python {

namespace unlocked_detail {

using Clock = std::chrono::steady_clock;

// Often enough for a prompt Ctrl-C, rarely enough that the lock is not fought over.
inline constexpr auto signal_interval = std::chrono::milliseconds(30);

struct SignalPoll {
    Clock::time_point due;
};

// The interrupt hook: runs on the simulating thread, without the interpreter lock.
inline bool signal_pending(void* context) {
    auto& poll = *static_cast<SignalPoll*>(context);
    if (Clock::now() < poll.due) {
        return false;
    }
    const py::gil_scoped_acquire gil;
    // From now, not from before the wait for the lock: another thread may have held it long.
    poll.due = Clock::now() + signal_interval;
    // On failure the exception (KeyboardInterrupt, or whatever a handler raised) stays set
    // for the caller to raise once the simulation has unwound.
    return PyErr_CheckSignals() != 0;
}

// Signal handlers and finalizers that the hook lets run may start another simulation on
// this thread in the middle of one. With another camera that is fine; with the same one it
// would wait for the camera's lock, which this thread holds.
inline thread_local std::vector<const void*> busy_cameras;

class BusyCamera {
public:
    explicit BusyCamera(const void* camera) {
        if (camera == nullptr) {
            return;
        }
        if (std::ranges::find(busy_cameras, camera) != busy_cameras.end()) {
            throw std::runtime_error(
                "the camera is already simulating on this thread (called from a signal "
                "handler or finalizer during its own simulation)");
        }
        busy_cameras.push_back(camera);
        camera_ = camera;
    }
    ~BusyCamera() {
        if (camera_ != nullptr) {
            busy_cameras.pop_back();
        }
    }
    BusyCamera(const BusyCamera&) = delete;
    BusyCamera& operator=(const BusyCamera&) = delete;

private:
    const void* camera_ = nullptr;
};

// Python handles signals on its main thread only. That thread changes only in a forked
// child (to the forking thread), so it is looked up once per process; the fork handler
// runs before any Python code in the child.
inline bool main_thread_known = false;
inline unsigned long main_thread_ident = 0;

inline bool on_main_thread() {
    if (!main_thread_known) {
        static const int registered = pthread_atfork(nullptr, nullptr, [] { main_thread_known = false; });
        static_cast<void>(registered);
        const py::object main = py::module_::import("threading").attr("main_thread")();
        main_thread_ident = main.attr("ident").cast<unsigned long>();
        main_thread_known = true;
    }
    return main_thread_ident == PyThread_get_thread_ident();
}

}  // namespace unlocked_detail

// Runs `work` (a call of `camera` on inputs the caller owns, or of no camera when null)
// with the interpreter lock released.
template <typename Work>
auto unlocked(const void* camera, Work&& work) -> decltype(work()) {
    using namespace unlocked_detail;
    const BusyCamera busy(camera);
    const bool main = on_main_thread();
    SignalPoll poll{Clock::now() + signal_interval};
    try {
        const py::gil_scoped_release release;
        std::optional<InterruptScope> interrupts;
        if (main) {
            interrupts.emplace(&signal_pending, &poll);
        }
        return std::forward<Work>(work)();
    } catch (const Interrupted&) {
        if (!PyErr_Occurred()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
        throw py::error_already_set();
    }
}

template <typename Work>
auto unlocked(Work&& work) -> decltype(work()) {
    return unlocked(nullptr, std::forward<Work>(work));
}

// Entries of a Python-owned PE list, copied one at a time with the lock taken back: another
// thread may change the list meanwhile, and a full copy would double the memory.
inline NextEntry entries_of(const PEList& pe_list, std::size_t& position) {
    return [&pe_list, &position](int& channel, std::vector<double>& times) {
        const py::gil_scoped_acquire gil;
        if (position >= pe_list.size()) {
            return false;
        }
        const PEEntry& entry = pe_list[position++];
        channel = entry.first;
        times.assign(entry.second.begin(), entry.second.end());
        return true;
    };
}

}  // namespace deravirazev::python
