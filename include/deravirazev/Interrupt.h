#pragma once
// Stopping a long simulation from outside: a hook that the simulating thread polls now and
// then, which can ask it to unwind.

#include <cstdint>
#include <exception>

namespace deravirazev {

// Thrown out of a simulation when the thread's interrupt hook asks to stop. The camera
// stays usable; its engine has advanced by the work done.
struct Interrupted : std::exception {
    const char* what() const noexcept override;
};

// A hook polled at bounded intervals (by elapsed time, at most every ~10 ms of work and at
// least between channels) on the thread that installed it; returns true to stop the
// simulation, which then throws Interrupted.
using InterruptHook = bool (*)(void* context);

// Installs a thread-local hook for its lifetime (nests: restores the previous one). A new
// hook is called at the first poll that reads the clock, then whenever it is due again.
class InterruptScope {
public:
    InterruptScope(InterruptHook hook, void* context) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptHook previous_hook_;
    void* previous_context_;
    std::int64_t previous_due_;
};

namespace detail {

// A poll point: cheap, a countdown per call, a clock read every few thousand items, the
// hook when due. Throws Interrupted when the hook asks to stop.
void poll_interrupt();

// Between channels: calls the hook at once, however little time has passed.
void poll_interrupt_now();

// Loops over single cheap items count in a local and poll once per stride, so that the
// thread-local state is not touched per item.
class PollCounter {
public:
    void tick() {
        if (--left_ == 0) {
            left_ = stride;
            poll_interrupt();
        }
    }

    // For loops whose items come in runs: counts n items at once.
    void tick(unsigned n) {
        if (n >= left_) {
            left_ = stride;
            poll_interrupt();
        } else {
            left_ -= n;
        }
    }

    static constexpr unsigned stride = 256;

private:
    unsigned left_ = stride;
};

}  // namespace detail

}  // namespace deravirazev
