#pragma once
// The handle of a camera's state: a copy copies the state, a move takes it over and leaves
// no state behind. The camera classes define their special members where the state type is
// complete. The state holds the camera's lock (member `lock`, a CameraLock, src/CameraLock.h):
// a copy is taken under the lock of the source, so that it never sees a simulation half done.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace deravirazev::detail {

template <typename Impl>
class CameraState {
public:
    CameraState() = default;
    explicit CameraState(std::unique_ptr<Impl> state) : state_(std::move(state)) {}

    // The copy is built in full before it replaces anything, so that a failed copy
    // assignment leaves the target as it was.
    CameraState(const CameraState& other) : state_(copy(other)) {}
    CameraState& operator=(const CameraState& other) {
        if (this != &other) state_ = copy(other);
        return *this;
    }
    CameraState(CameraState&&) noexcept = default;
    CameraState& operator=(CameraState&&) noexcept = default;
    ~CameraState() = default;

    // The state, or std::logic_error naming the camera once it has been moved from.
    Impl& get(const char* camera) const {
        if (!state_) throw std::logic_error(std::string(camera) + ": the object has been moved from.");
        return *state_;
    }

private:
    static std::unique_ptr<Impl> copy(const CameraState& other) {
        if (!other.state_) return nullptr;
        const auto held = other.state_->lock.hold();
        return std::make_unique<Impl>(*other.state_);
    }

    std::unique_ptr<Impl> state_;
};

}  // namespace deravirazev::detail
