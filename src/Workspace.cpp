#include "Workspace.h"

namespace deravirazev::detail {

namespace {

struct ThreadWorkspace {
    Workspace workspace;
    bool leased = false;
};

thread_local ThreadWorkspace thread_workspace;

}  // namespace

void Workspace::release_above(std::size_t cap) {
    detail::release_above(analogue.samples, cap);
    detail::release_above(sort.samples, cap);
    detail::release_above(sort.offsets, cap);
    detail::release_above(adc.samples, cap);
    detail::release_above(adc_scratch.polyphase, cap);
    detail::release_above(adc_scratch.begin, cap);
    detail::release_above(adc_scratch.count, cap);
    detail::release_above(adc_scratch.ring, cap);
    detail::release_above(adc_scratch.shaped.samples, cap);
    detail::release_above(adc_scratch.sampled.samples, cap);
    detail::release_above(adc_scratch.wide, cap);
    detail::release_above(adc_scratch.digitised.samples, cap);
    detail::release_above(trigger_times, cap);
    detail::release_above(trigger_scratch.recent, cap);
    detail::release_above(trigger_scratch.signal.samples, cap);
    detail::release_above(trigger_scratch.wide, cap);
    detail::release_above(hits, cap);
    detail::release_above(tot_scratch.ring, cap);
    detail::release_above(tot_scratch.shaped.samples, cap);
    detail::release_above(tot_scratch.wide, cap);
    detail::release_above(reads, cap);
    detail::release_above(read_indices, cap);
    detail::release_above(read_values, cap);
    detail::release_above(hit_values, cap);
    detail::release_above(zeros, cap);
    detail::release_above(ordered, cap);
    detail::release_above(fresh, cap);
    detail::release_above(marked, cap);
    detail::release_above(stretches, cap);
    detail::release_above(entry_times, cap);
    groups.release_above(cap);
    camera.release_above(cap);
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
