#include "deravirazev/Interrupt.h"

#include <chrono>

namespace deravirazev {

namespace {

using Clock = std::chrono::steady_clock;

// Poll calls per clock read: with PollCounter's stride, a clock read every few thousand
// items, which even the cheapest items take well under a millisecond to pass.
constexpr int calls_per_clock_read = 16;

// Elapsed time between two calls of the hook; well below the 10 ms that a caller may wait.
constexpr Clock::rep hook_interval = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(5)).count();

struct InterruptState {
    InterruptHook hook = nullptr;
    void* context = nullptr;
    Clock::rep due = 0;  // clock count from which the hook is called again
    int countdown = calls_per_clock_read;
};

thread_local InterruptState state;

void call_hook(Clock::rep now) {
    state.countdown = calls_per_clock_read;
    state.due = now + hook_interval;
    if (state.hook(state.context)) throw Interrupted();
}

}  // namespace

const char* Interrupted::what() const noexcept { return "simulation interrupted"; }

InterruptScope::InterruptScope(InterruptHook hook, void* context) noexcept
    : previous_hook_(state.hook), previous_context_(state.context), previous_due_(state.due) {
    state.hook = hook;
    state.context = context;
    state.due = 0;  // a new hook is called at the first clock read
}

InterruptScope::~InterruptScope() {
    state.hook = previous_hook_;
    state.context = previous_context_;
    state.due = previous_due_;
}

namespace detail {

void poll_interrupt() {
    if (state.hook == nullptr || --state.countdown > 0) return;
    state.countdown = calls_per_clock_read;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (now >= state.due) call_hook(now);
}

void poll_interrupt_now() {
    if (state.hook != nullptr) call_hook(Clock::now().time_since_epoch().count());
}

}  // namespace detail

}  // namespace deravirazev
