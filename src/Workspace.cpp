#include "Workspace.h"

namespace deravirazev::detail {

namespace {

template <typename T>
void release(std::vector<T>& buffer, std::size_t cap) {
    if (buffer.capacity() * sizeof(T) > cap) std::vector<T>().swap(buffer);
}

struct ThreadWorkspace {
    Workspace workspace;
    bool leased = false;
};

thread_local ThreadWorkspace thread_workspace;

}  // namespace

void Workspace::release_above(std::size_t cap) {
    release(entry_times, cap);
    groups.release_above(cap);
}

WorkspaceLease::WorkspaceLease() {
    if (thread_workspace.leased) {
        own_ = std::make_unique<Workspace>();
        workspace_ = own_.get();
    } else {
        thread_workspace.leased = true;
        workspace_ = &thread_workspace.workspace;
    }
}

WorkspaceLease::~WorkspaceLease() {
    if (own_) return;
    workspace_->release_above(workspace_cap);
    thread_workspace.leased = false;
}

}  // namespace deravirazev::detail
