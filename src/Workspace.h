#pragma once
// Working memory of the simulations, one per thread: reused from call to call and from
// camera to camera, so that a call does not hand its buffers back to the system and fault
// them in again. Private to the core library.

#include <cstddef>
#include <memory>
#include <vector>

#include "Grouping.h"

namespace deravirazev::detail {

// Buffers that grow beyond this are released after the call, so that one huge call does
// not pin its memory for the life of the thread.
inline constexpr std::size_t workspace_cap = std::size_t{256} << 20;

struct Workspace {
    std::vector<double> entry_times;  // the entry that a batch's source fills
    PEGroups groups;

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
