#pragma once
// The mutex that every simulating call of a camera holds, so that calls from several
// threads on one camera run one after another.

#include <mutex>

namespace deravirazev::detail {

// A copy of a camera gets a lock of its own: copying and assigning leave the mutex alone.
class CameraLock {
public:
    CameraLock() = default;
    CameraLock(const CameraLock&) noexcept {}
    CameraLock& operator=(const CameraLock&) noexcept { return *this; }
    ~CameraLock() = default;

    std::unique_lock<std::mutex> hold() const { return std::unique_lock<std::mutex>(mutex_); }

private:
    mutable std::mutex mutex_;
};

}  // namespace deravirazev::detail
