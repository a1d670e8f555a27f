#pragma once
// Handed-out items.
//
// Records read from a record vector, the DoubleVector of a PE-list entry and the waveform of a
// record that lives in a vector all point into the vector's storage. Before anything changes a
// vector's length (and so may move or free that storage), every such object still alive is
// detached: it gets its own copy of the value it showed and owns it from then on. A waveform
// view follows its record to the record's copy, so record and view stay linked.
//
// Bookkeeping: one bucket of weak references per native container address. A record vector
// (or PE list) keys the records (or entry vectors) handed out from it; a record inside a
// vector keys the waveform views handed out from it.
//
// Detaching rewires pybind11's instances, so this is the one place that uses its internals.
#include "opaque.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace deravirazev::python::handout {

namespace pyd = pybind11::detail;

struct Entry {
    py::object ref;       // weak reference to the handed-out object
    py::object record;    // waveform views only: weak reference to the record they came from
    const void* address;  // where the object pointed when it was handed out
};

struct Bucket {
    std::vector<Entry> entries;
    py::object owner;  // weak reference to the vector object (vector buckets only)
    std::size_t prune_at = 64;
};

// Never destroyed: the weak references must not be released after the interpreter is gone.
inline std::unordered_map<const void*, Bucket>& buckets() {
    static auto* map = new std::unordered_map<const void*, Bucket>();
    return *map;
}

// Weak references whose callback is running cannot be released inside it; they wait here.
inline std::vector<py::object>& graveyard() {
    static auto* objects = new std::vector<py::object>();
    return *objects;
}

inline py::object weak(py::handle object, py::handle callback = py::handle()) {
    PyObject* ref = PyWeakref_NewRef(object.ptr(), callback.ptr());
    if (ref == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(ref);
}

// Strong reference to the referent, or a null object when it is gone.
inline py::object deref(const py::object& ref) {
    if (!ref) {
        return py::object();
    }
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &object) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

template <typename T>
const pyd::type_info* type_of() {
    static const pyd::type_info* info = pyd::get_type_info(typeid(T), /*throw_if_missing=*/true);
    return info;
}

template <typename T>
pyd::value_and_holder value_and_holder_of(py::handle object) {
    auto* inst = reinterpret_cast<pyd::instance*>(object.ptr());
    return inst->get_value_and_holder(type_of<T>());
}

template <typename T>
T* value_of(py::handle object) {
    return value_and_holder_of<T>(object).template value_ptr<T>();
}

// True when the object points into storage it does not own.
template <typename T>
bool borrows(py::handle object) {
    auto* inst = reinterpret_cast<pyd::instance*>(object.ptr());
    return !inst->owned && !value_and_holder_of<T>(object).holder_constructed();
}

// The Python object already wrapping `value` as a T, if any.
template <typename T>
py::object existing(const T& value) {
    return py::reinterpret_steal<py::object>(
        pyd::find_registered_python_instance(const_cast<T*>(&value), type_of<T>()));
}

// Hands ownership of `copy` to a borrowing object and points the object at it.
template <typename T>
void adopt(py::handle object, std::unique_ptr<T> copy) {
    auto* inst = reinterpret_cast<pyd::instance*>(object.ptr());
    auto v_h = value_and_holder_of<T>(object);
    pyd::deregister_instance(inst, v_h.value_ptr(), v_h.type);
    v_h.value_ptr() = copy.get();
    new (std::addressof(v_h.template holder<std::unique_ptr<T>>())) std::unique_ptr<T>(std::move(copy));
    v_h.set_holder_constructed();
    inst->owned = true;
    pyd::register_instance(inst, v_h.value_ptr(), v_h.type);
}

// Points a borrowing object at another value without taking ownership.
template <typename T>
void repoint(py::handle object, T* target) {
    auto* inst = reinterpret_cast<pyd::instance*>(object.ptr());
    auto v_h = value_and_holder_of<T>(object);
    pyd::deregister_instance(inst, v_h.value_ptr(), v_h.type);
    v_h.value_ptr() = target;
    pyd::register_instance(inst, target, v_h.type);
}

inline bool all_dead(const Bucket& bucket) {
    return std::ranges::all_of(bucket.entries, [](const Entry& e) { return !deref(e.ref); });
}

// Drops the bucket of views of a record slot once nothing in it is alive.
inline void drop_if_dead(const void* key) {
    auto& map = buckets();
    auto it = map.find(key);
    if (it != map.end() && all_dead(it->second)) {
        map.erase(it);
    }
}

inline void prune(Bucket& bucket) {
    std::vector<const void*> gone;
    std::erase_if(bucket.entries, [&gone](const Entry& e) {
        if (deref(e.ref)) {
            return false;
        }
        gone.push_back(e.address);
        return true;
    });
    for (const void* address : gone) {
        drop_if_dead(address);
    }
    bucket.prune_at = std::max<std::size_t>(64, 2 * bucket.entries.size());
}

// Called when a vector object that handed out items is destroyed.
inline void forget_vector(const void* key, py::handle ref) {
    auto& map = buckets();
    auto it = map.find(key);
    if (it == map.end() || it->second.owner.ptr() != ref.ptr()) {
        return;
    }
    Bucket bucket = std::move(it->second);
    map.erase(it);
    graveyard().push_back(std::move(bucket.owner));
    for (const Entry& e : bucket.entries) {
        drop_if_dead(e.address);
    }
}

inline Bucket& bucket_for(const void* key, py::handle owner) {
    graveyard().clear();
    Bucket& bucket = buckets()[key];
    if (owner && deref(bucket.owner).ptr() != owner.ptr()) {
        // A fresh vector at this address: whatever is left belongs to a dead one.
        for (const Entry& e : bucket.entries) {
            drop_if_dead(e.address);
        }
        bucket.entries.clear();
        bucket.prune_at = 64;
        auto on_death = py::cpp_function([key](py::handle ref) { forget_vector(key, ref); });
        bucket.owner = weak(owner, on_death);
    }
    if (bucket.entries.size() >= bucket.prune_at) {
        prune(bucket);
    }
    return bucket;
}

// Records `object`, handed out from the vector `owner` (native address `key`) and pointing at
// `address` in its storage.
inline void track(const void* key, py::handle owner, py::handle object, const void* address) {
    bucket_for(key, owner).entries.push_back(Entry{weak(object), py::object(), address});
}

// Records a waveform view of the record object `record`, which points at `record_address`.
inline void track_view(const void* record_address, py::handle record, py::handle view) {
    bucket_for(record_address, py::handle()).entries.push_back(Entry{weak(view), weak(record), record_address});
}

// Moves the waveform views of the record slot `address` to their records' own copies.
inline void release_views(const void* address) {
    auto& map = buckets();
    auto it = map.find(address);
    if (it == map.end()) {
        return;
    }
    Bucket bucket = std::move(it->second);
    map.erase(it);
    for (const Entry& e : bucket.entries) {
        py::object view = deref(e.ref);
        if (!view || !borrows<std::vector<unsigned short>>(view)) {
            continue;
        }
        py::object record = deref(e.record);
        if (record && !borrows<FlashCamTrigger>(record)) {
            repoint(view, &value_of<FlashCamTrigger>(record)->waveform);
        } else {
            // A view outliving its record cannot happen (the view keeps it alive); copy anyway.
            adopt(view, std::make_unique<std::vector<unsigned short>>(*value_of<std::vector<unsigned short>>(view)));
        }
    }
}

// Detaches everything handed out from the vector at `key`; `Item` is the type of the handed-out
// objects. Copies are made before anything is changed, so a failed allocation leaves all as is.
template <typename Item>
void release(const void* key) {
    auto& map = buckets();
    auto it = map.find(key);
    if (it == map.end()) {
        return;
    }
    std::vector<std::pair<py::object, std::unique_ptr<Item>>> copies;
    for (const Entry& e : it->second.entries) {
        py::object object = deref(e.ref);
        if (object && borrows<Item>(object)) {
            copies.emplace_back(object, std::make_unique<Item>(*value_of<Item>(object)));
        }
    }
    // The bucket stays, with its owner, for the items the vector hands out next.
    std::vector<Entry> entries = std::exchange(it->second.entries, {});
    it->second.prune_at = 64;
    for (auto& [object, copy] : copies) {
        if (borrows<Item>(object)) {
            adopt(object, std::move(copy));
        }
    }
    for (const Entry& e : entries) {
        if constexpr (std::is_same_v<Item, FlashCamTrigger>) {
            release_views(e.address);
        } else {
            drop_if_dead(e.address);
        }
    }
}

// Waveform of a record: a view of the record's own vector that keeps the record alive.
inline py::object waveform_view(py::object self) {
    auto& record = self.cast<FlashCamTrigger&>();
    py::object view = existing(record.waveform);
    if (view) {
        return view;
    }
    view = py::cast(&record.waveform, py::return_value_policy::reference_internal, self);
    if (borrows<FlashCamTrigger>(self)) {
        track_view(&record, self, view);
    }
    return view;
}

}  // namespace deravirazev::python::handout
