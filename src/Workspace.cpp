#include "Workspace.h"

namespace deravirazev::detail {

namespace {

struct ThreadWorkspace {
    Workspace workspace;
    bool leased = false;
};

thread_local ThreadWorkspace thread_workspace;

// The release of each kind of member, declared before release_members uses them.
template <typename T>
void release(std::vector<T>& buffer, std::size_t cap);
template <typename T>
void release(RawBuffer<T>& buffer, std::size_t cap);
template <typename T>
void release(SparseWaveform<T>& waveform, std::size_t cap);
template <typename T>
void release(SortScratch<T>& scratch, std::size_t cap);
void release(ADCSim::Scratch& scratch, std::size_t cap);
void release(TriggerSim::Scratch& scratch, std::size_t cap);
void release(ToTSim::Scratch& scratch, std::size_t cap);
void release(PEGroups& groups, std::size_t cap);
void release(CameraSamples& samples, std::size_t cap);
void release(CameraTriggerScratch& scratch, std::size_t cap);
void release(CameraWorkspace& camera, std::size_t cap);

// Releases the listed members of `whole`, which must be all of them: their sizes must add up
// to the size of `whole`, so that a member added to the struct and not to the list stops the
// build. (The members are 8-byte aligned and leave no padding; a member that did would stop
// the build too, and needs the list checked by other means.)
template <typename Whole, typename... Member>
void release_members(std::size_t cap, const Whole& /*whole*/, Member&... members) {
    static_assert((sizeof(Member) + ...) == sizeof(Whole), "a member is missing from the list");
    (release(members, cap), ...);
}

template <typename T>
void release(std::vector<T>& buffer, std::size_t cap) {
    release_above(buffer, cap);
}

template <typename T>
void release(RawBuffer<T>& buffer, std::size_t cap) {
    release_above(buffer, cap);
}

// The time step stays.
template <typename T>
void release(SparseWaveform<T>& waveform, std::size_t cap) {
    release_above(waveform.samples, cap);
}

template <typename T>
void release(SortScratch<T>& s, std::size_t cap) {
    release_members(cap, s, s.samples, s.offsets);
}

void release(ADCSim::Scratch& s, std::size_t cap) {
    release_members(cap, s, s.polyphase, s.begin, s.count, s.ring, s.shaped, s.sampled, s.wide, s.digitised);
}

void release(TriggerSim::Scratch& s, std::size_t cap) { release_members(cap, s, s.recent, s.signal, s.wide); }

void release(ToTSim::Scratch& s, std::size_t cap) { release_members(cap, s, s.ring, s.shaped, s.wide); }

// These keep their own lists, next to their private members.
void release(PEGroups& groups, std::size_t cap) { groups.release_above(cap); }
void release(CameraSamples& samples, std::size_t cap) { samples.release_above(cap); }
void release(CameraTriggerScratch& scratch, std::size_t cap) { scratch.release_above(cap); }

void release(CameraWorkspace& c, std::size_t cap) {
    release_members(cap, c, c.samples, c.scratch, c.order, c.baselines, c.triggers, c.cursors);
}

}  // namespace

void Workspace::release_above(std::size_t cap) {
    release_members(cap, *this, analogue, sort, adc, adc_scratch, trigger_times, trigger_scratch, hits, tot_scratch,
                    reads, read_indices, read_values, hit_values, zeros, ordered, fresh, marked, stretches, entry_times,
                    groups, camera);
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
