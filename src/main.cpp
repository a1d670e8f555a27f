// The Python module: vector types, records, cameras and the PE-list helpers.
#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "deravirazev/TriggerRecords.h"

namespace py = pybind11;
namespace pyd = pybind11::detail;

using chargereco::FlashCamTrigger;
using chargereco::MultiPMTTrigger;
using PEEntry = std::pair<int, std::vector<double>>;
using PEList = std::vector<PEEntry>;

PYBIND11_MAKE_OPAQUE(std::vector<double>)
PYBIND11_MAKE_OPAQUE(std::vector<int>)
PYBIND11_MAKE_OPAQUE(std::vector<unsigned short>)
PYBIND11_MAKE_OPAQUE(std::vector<FlashCamTrigger>)
PYBIND11_MAKE_OPAQUE(std::vector<MultiPMTTrigger>)
PYBIND11_MAKE_OPAQUE(PEList)

namespace deravirazev {

using FlashCamTriggers = std::vector<FlashCamTrigger>;
using MultiPMTTriggers = std::vector<MultiPMTTrigger>;
using PEArray = py::array_t<double, py::array::forcecast>;

namespace {

// Private copy of an array's elements in row-major order of their indices, whatever the
// memory layout (strided, reversed, unaligned); any shape is flattened.
std::vector<double> pe_times_from(const PEArray& array) {
    const auto ndim = static_cast<std::size_t>(array.ndim());
    const py::ssize_t* shape = array.shape();
    const py::ssize_t* strides = array.strides();
    std::size_t n = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        n *= static_cast<std::size_t>(shape[d]);
    }
    std::vector<double> times(n);
    if (n == 0) {
        return times;
    }
    const auto* base = static_cast<const char*>(array.py::array::data());
    // The common case, a C-contiguous array, in one copy.
    if (array.flags() & py::array::c_style) {
        std::memcpy(times.data(), base, n * sizeof(double));
        return times;
    }
    std::vector<py::ssize_t> index(ndim, 0);
    py::ssize_t offset = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::memcpy(&times[k], base + offset, sizeof(double));
        for (std::size_t d = ndim; d-- > 0;) {
            offset += strides[d];
            if (++index[d] < shape[d]) {
                break;
            }
            offset -= shape[d] * strides[d];
            index[d] = 0;
        }
    }
    return times;
}

}  // namespace

FlashCamTriggers simulate_overload_helper(FlashCam& camera, const PEArray& pe_times, int channel) {
    return camera.simulate(pe_times_from(pe_times), channel);
}

FlashCamTriggers simulate_external_trigger_overload_helper(FlashCam& camera, const PEArray& pe_times,
                                                           const PEArray& trigger_times,
                                                           double readout_window, int channel) {
    return camera.simulate_external_trigger(pe_times_from(pe_times), pe_times_from(trigger_times),
                                            readout_window, channel);
}

MultiPMTTriggers simulate_overload_helper_multipmt(MultiPMT& camera, const PEArray& pe_times,
                                                   int channel) {
    return camera.simulate(pe_times_from(pe_times), channel);
}

FlashCamTriggers simulate_pe_list_helper(FlashCam& camera, const PEList& pe_list) {
    FlashCamTriggers records;
    for (const auto& [channel, times] : pe_list) {
        auto part = camera.simulate(times, channel);
        records.insert(records.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
    }
    return records;
}

MultiPMTTriggers simulate_pe_list_helper_multipmt(MultiPMT& camera, const PEList& pe_list) {
    MultiPMTTriggers records;
    for (const auto& [channel, times] : pe_list) {
        auto part = camera.simulate(times, channel);
        records.insert(records.end(), part.begin(), part.end());
    }
    return records;
}

PEList generate_pe_list_helper(int num_channels, int pes_per_channel, double time_interval) {
    PEList pe_list;
    if (num_channels < 1) {
        return pe_list;
    }
    pe_list.reserve(static_cast<std::size_t>(num_channels));
    for (int channel = 0; channel < num_channels; ++channel) {
        std::vector<double> times;
        if (pes_per_channel > 0) {
            times.reserve(static_cast<std::size_t>(pes_per_channel));
        }
        for (int i = 0; i < pes_per_channel; ++i) {
            times.push_back(static_cast<double>(i) * time_interval);
        }
        pe_list.emplace_back(channel, std::move(times));
    }
    return pe_list;
}

}  // namespace deravirazev

namespace {

// ---------------------------------------------------------------------------------------------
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
// ---------------------------------------------------------------------------------------------
namespace handout {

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
std::unordered_map<const void*, Bucket>& buckets() {
    static auto* map = new std::unordered_map<const void*, Bucket>();
    return *map;
}

// Weak references whose callback is running cannot be released inside it; they wait here.
std::vector<py::object>& graveyard() {
    static auto* objects = new std::vector<py::object>();
    return *objects;
}

py::object weak(py::handle object, py::handle callback = py::handle()) {
    PyObject* ref = PyWeakref_NewRef(object.ptr(), callback.ptr());
    if (ref == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(ref);
}

// Strong reference to the referent, or a null object when it is gone.
py::object deref(const py::object& ref) {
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

bool all_dead(const Bucket& bucket) {
    return std::ranges::all_of(bucket.entries, [](const Entry& e) { return !deref(e.ref); });
}

// Drops the bucket of views of a record slot once nothing in it is alive.
void drop_if_dead(const void* key) {
    auto& map = buckets();
    auto it = map.find(key);
    if (it != map.end() && all_dead(it->second)) {
        map.erase(it);
    }
}

void prune(Bucket& bucket) {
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
void forget_vector(const void* key, py::handle ref) {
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

Bucket& bucket_for(const void* key, py::handle owner) {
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
void track(const void* key, py::handle owner, py::handle object, const void* address) {
    bucket_for(key, owner).entries.push_back(Entry{weak(object), py::object(), address});
}

// Records a waveform view of the record object `record`, which points at `record_address`.
void track_view(const void* record_address, py::handle record, py::handle view) {
    bucket_for(record_address, py::handle())
        .entries.push_back(Entry{weak(view), weak(record), record_address});
}

// Moves the waveform views of the record slot `address` to their records' own copies.
void release_views(const void* address) {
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
            adopt(view, std::make_unique<std::vector<unsigned short>>(
                            *value_of<std::vector<unsigned short>>(view)));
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

}  // namespace handout

// What reading an item of a vector hands out by reference: records, and the times of a PE-list
// entry. Numbers are handed out by value.
template <typename T>
struct borrowed_item {
    using type = void;
};
template <>
struct borrowed_item<FlashCamTrigger> {
    using type = FlashCamTrigger;
};
template <>
struct borrowed_item<MultiPMTTrigger> {
    using type = MultiPMTTrigger;
};
template <>
struct borrowed_item<PEEntry> {
    using type = std::vector<double>;
};

template <typename T>
concept streamable = requires(std::ostream& os, const T& value) { os << value; };

template <typename Vector>
py::object python_owner(const Vector& v) {
    py::object self = handout::existing(v);
    if (!self) {
        throw std::logic_error("vector without a Python object");
    }
    return self;
}

// Item read by index: a record or an entry's times refer into the vector; see handout above.
template <typename Vector>
py::object read_item(Vector& v, std::size_t i) {
    using T = typename Vector::value_type;
    using Item = typename borrowed_item<T>::type;
    T& element = v[i];
    if constexpr (std::is_void_v<Item>) {
        return py::cast(element);
    } else {
        Item* target = nullptr;
        if constexpr (std::is_same_v<T, PEEntry>) {
            target = &element.second;
        } else {
            target = &element;
        }
        py::object item = handout::existing(*target);
        if (!item) {
            py::object self = python_owner(v);
            item = py::cast(target, py::return_value_policy::reference_internal, self);
            handout::track(&v, self, item, target);
        }
        if constexpr (std::is_same_v<T, PEEntry>) {
            return py::make_tuple(element.first, item);
        } else {
            return item;
        }
    }
}

// Run before anything that may move or free the vector's storage.
template <typename Vector>
void before_resize(const Vector& v) {
    using Item = typename borrowed_item<typename Vector::value_type>::type;
    if constexpr (!std::is_void_v<Item>) {
        handout::release<Item>(&v);
    }
}

// The opaque vector binding. Same names, overload order, docstrings and accepted inputs as
// pybind11's bind_vector, with three repairs: items handed out by reference are detached
// before the storage can move, iteration goes by index (a resized vector cannot leave an
// iterator dangling), and a vector may be extended or slice-assigned from itself.
template <typename Vector>
py::class_<Vector> bind_opaque_vector(py::module_& m, const char* name) {
    using T = typename Vector::value_type;
    using SizeType = typename Vector::size_type;
    using DiffType = typename Vector::difference_type;

    auto wrap_i = [](DiffType i, SizeType n) {
        if (i < 0) {
            i += static_cast<DiffType>(n);
        }
        if (i < 0 || static_cast<SizeType>(i) >= n) {
            throw py::index_error();
        }
        return i;
    };

    py::class_<Vector> cl(m, name, py::module_local());

    cl.def(py::init<>());
    cl.def(py::init<const Vector&>(), "Copy constructor");

    if constexpr (std::equality_comparable<T>) {
        cl.def(py::self == py::self);
        cl.def(py::self != py::self);
        cl.def(
            "count",
            [](const Vector& v, const T& x) { return std::count(v.begin(), v.end(), x); },
            py::arg("x"),
            "Return the number of times ``x`` appears in the list");
        cl.def(
            "remove",
            [](Vector& v, const T& x) {
                auto p = std::find(v.begin(), v.end(), x);
                if (p == v.end()) {
                    throw py::value_error();
                }
                before_resize(v);
                v.erase(p);
            },
            py::arg("x"),
            "Remove the first item from the list whose value is x. "
            "It is an error if there is no such item.");
        cl.def(
            "__contains__",
            [](const Vector& v, const T& x) { return std::find(v.begin(), v.end(), x) != v.end(); },
            py::arg("x"),
            "Return true the container contains ``x``");
    }

    if constexpr (streamable<T>) {
        cl.def(
            "__repr__",
            [n = std::string(name)](const Vector& v) {
                std::ostringstream s;
                s << n << '[';
                for (SizeType i = 0; i < v.size(); ++i) {
                    s << v[i];
                    if (i != v.size() - 1) {
                        s << ", ";
                    }
                }
                s << ']';
                return s.str();
            },
            "Return the canonical string representation of this list.");
    }

    cl.def(
        "append",
        [](Vector& v, const T& value) {
            before_resize(v);
            v.push_back(value);
        },
        py::arg("x"),
        "Add an item to the end of the list");

    cl.def(py::init([](const py::iterable& it) {
        auto v = std::make_unique<Vector>();
        v->reserve(py::len_hint(it));
        for (py::handle h : it) {
            v->push_back(h.cast<T>());
        }
        return v.release();
    }));

    cl.def(
        "clear",
        [](Vector& v) {
            before_resize(v);
            v.clear();
        },
        "Clear the contents");

    cl.def(
        "extend",
        [](Vector& v, const Vector& src) {
            if (&src == &v) {
                const Vector copy = src;
                before_resize(v);
                v.insert(v.end(), copy.begin(), copy.end());
            } else {
                before_resize(v);
                v.insert(v.end(), src.begin(), src.end());
            }
        },
        py::arg("L"),
        "Extend the list by appending all the items in the given list");

    cl.def(
        "extend",
        [](Vector& v, const py::iterable& it) {
            const std::size_t old_size = v.size();
            const std::size_t hint = py::len_hint(it);
            // Iteration runs Python code, which may read items; detach right before each change.
            before_resize(v);
            v.reserve(old_size + hint);
            try {
                for (py::handle h : it) {
                    T value = h.cast<T>();
                    before_resize(v);
                    v.push_back(std::move(value));
                }
            } catch (const py::cast_error&) {
                before_resize(v);
                if (v.size() > old_size) {
                    v.erase(v.begin() + static_cast<DiffType>(old_size), v.end());
                }
                try {
                    v.shrink_to_fit();
                } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
                }
                throw;
            }
        },
        py::arg("L"),
        "Extend the list by appending all the items in the given list");

    cl.def(
        "insert",
        [](Vector& v, DiffType i, const T& x) {
            if (i < 0) {
                i += static_cast<DiffType>(v.size());
            }
            if (i < 0 || static_cast<SizeType>(i) > v.size()) {
                throw py::index_error();
            }
            before_resize(v);
            v.insert(v.begin() + i, x);
        },
        py::arg("i"),
        py::arg("x"),
        "Insert an item at a given position.");

    cl.def(
        "pop",
        [](Vector& v) {
            if (v.empty()) {
                throw py::index_error();
            }
            before_resize(v);
            T t = std::move(v.back());
            v.pop_back();
            return t;
        },
        "Remove and return the last item");

    cl.def(
        "pop",
        [wrap_i](Vector& v, DiffType i) {
            i = wrap_i(i, v.size());
            before_resize(v);
            T t = std::move(v[static_cast<SizeType>(i)]);
            v.erase(std::next(v.begin(), i));
            return t;
        },
        py::arg("i"),
        "Remove and return the item at index ``i``");

    cl.def("__setitem__", [wrap_i](Vector& v, DiffType i, const T& t) {
        i = wrap_i(i, v.size());
        v[static_cast<SizeType>(i)] = t;
    });

    cl.def(
        "__getitem__",
        [](const Vector& v, const py::slice& slice) {
            std::size_t start = 0, stop = 0, step = 0, slicelength = 0;
            if (!slice.compute(v.size(), &start, &stop, &step, &slicelength)) {
                throw py::error_already_set();
            }
            auto seq = std::make_unique<Vector>();
            seq->reserve(slicelength);
            for (std::size_t i = 0; i < slicelength; ++i) {
                seq->push_back(v[start]);
                start += step;
            }
            return seq;
        },
        py::arg("s"),
        "Retrieve list elements using a slice object");

    cl.def(
        "__setitem__",
        [](Vector& v, const py::slice& slice, const Vector& value) {
            std::size_t start = 0, stop = 0, step = 0, slicelength = 0;
            if (!slice.compute(v.size(), &start, &stop, &step, &slicelength)) {
                throw py::error_already_set();
            }
            if (slicelength != value.size()) {
                throw std::runtime_error(
                    "Left and right hand size of slice assignment have different sizes!");
            }
            const Vector copy = &value == &v ? value : Vector();
            const Vector& source = &value == &v ? copy : value;
            before_resize(v);
            for (std::size_t i = 0; i < slicelength; ++i) {
                v[start] = source[i];
                start += step;
            }
        },
        "Assign list elements using a slice object");

    cl.def(
        "__delitem__",
        [wrap_i](Vector& v, DiffType i) {
            i = wrap_i(i, v.size());
            before_resize(v);
            v.erase(v.begin() + i);
        },
        "Delete the list elements at index ``i``");

    cl.def(
        "__delitem__",
        [](Vector& v, const py::slice& slice) {
            py::ssize_t start = 0, stop = 0, step = 0, slicelength = 0;
            if (!slice.compute(static_cast<py::ssize_t>(v.size()), &start, &stop, &step,
                               &slicelength)) {
                throw py::error_already_set();
            }
            before_resize(v);
            if (step == 1) {
                v.erase(v.begin() + static_cast<DiffType>(start),
                        v.begin() + static_cast<DiffType>(start + slicelength));
            } else if (slicelength > 0) {
                // Descending order, so that no erase shifts an index still to be erased.
                if (step > 0) {
                    start += (slicelength - 1) * step;
                    step = -step;
                }
                while (true) {
                    v.erase(v.begin() + static_cast<DiffType>(start));
                    if (--slicelength == 0) {
                        break;
                    }
                    start += step;
                }
            }
        },
        "Delete list elements using a slice object");

    cl.def("__getitem__", [wrap_i](Vector& v, DiffType i) {
        return read_item(v, static_cast<SizeType>(wrap_i(i, v.size())));
    });

    cl.def("__iter__", [](const Vector& v) {
        PyObject* it = PySeqIter_New(python_owner(v).ptr());
        if (it == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::typing::Iterator<T>>(it);
    });

    cl.def(
        "__bool__",
        [](const Vector& v) -> bool { return !v.empty(); },
        "Check whether the list is nonempty");

    cl.def("__len__", [](const Vector& v) { return v.size(); });

    return cl;
}

// Waveform of a record: a view of the record's own vector that keeps the record alive.
py::object waveform_view(py::object self) {
    auto& record = self.cast<FlashCamTrigger&>();
    py::object view = handout::existing(record.waveform);
    if (view) {
        return view;
    }
    view = py::cast(&record.waveform, py::return_value_policy::reference_internal, self);
    if (handout::borrows<FlashCamTrigger>(self)) {
        handout::track_view(&record, self, view);
    }
    return view;
}

// Docstrings share one numpydoc layout.
struct Param {
    std::string_view name;
    std::string_view type;
    std::string_view description;
};

struct Section {
    std::string_view type;
    std::string_view description;
};

std::string numpydoc(std::string_view summary, std::initializer_list<Param> params,
                     Section returns = {}, Section raises = {}) {
    std::string doc(summary);
    doc += "\n\nParameters\n----------";
    for (const Param& p : params) {
        doc.append("\n").append(p.name).append(" : ").append(p.type);
        doc.append("\n    ").append(p.description);
    }
    if (!returns.type.empty()) {
        doc.append("\n\nReturns\n-------\n").append(returns.type);
        doc.append("\n    ").append(returns.description);
    }
    if (!raises.type.empty()) {
        doc.append("\n\nRaises\n------\n").append(raises.type);
        doc.append("\n    ").append(raises.description);
    }
    return doc;
}

constexpr std::string_view pe_list_type = "List[Tuple[int, List[float]]]";
constexpr std::string_view pe_list_description =
    "A list of tuples containing the channel number and a vector of photo electron times in seconds";
constexpr std::string_view pe_times_description = "A vector of photo electron times in seconds";
constexpr Section flashcam_records{
    "List[FlashCamTrigger]", "A vector of FlashCamTrigger objects containing the simulated triggers"};
constexpr Section multipmt_records{
    "List[MultiPMTTrigger]", "A vector of MultiPMTTrigger objects containing the simulated triggers"};

std::string generate_pe_list_doc() {
    return numpydoc("Generates a PE list for testing purposes.",
                    {{"num_channels", "int", "Number of channels to generate PEs for"},
                     {"pes_per_channel", "int", "Number of PEs per channel"},
                     {"time_interval", "float", "Time interval between PEs in seconds"}},
                    {pe_list_type, pe_list_description});
}

std::string flashcam_init_doc() {
    return numpydoc(
        "Constructor for FlashCam.",
        {{"time_spectrum", "Path", "Path to the time spectrum of the PMT"},
         {"amplitude_spectrum", "Path", "Path to the amplitude spectrum of the PMT"},
         {"pmt_time_step", "float", "Time step of the PMT waveform in seconds"},
         {"adc_step", "float", "The time step for the ADC in seconds"},
         {"pulse_shape", "Path", "Path to the pulse shape of the electronics"},
         {"jitter", "int",
          "Offset of ADC samples relative to simulation times, 0 for no jitter, -1 for random jitter"},
         {"gain", "float", "ADC gain (scale factor of normalized amplitude) in LSB"},
         {"offset", "float", "ADC offset in LSB"},
         {"preamp_clip", "float", "Upper bound of ADC samples before noise is applied in LSB"},
         {"noise", "float", "Standard deviation of gaussian noise in LSB"},
         {"clip", "float", "Upper bound of ADC samples after noise is applied in LSB"},
         {"waveform_samples", "int", "number of waveform samples per trigger"},
         {"retrigger_offset", "int", "minimum number of samples between two triggers"},
         {"trigger_kernel", "List[int]",
          "kernel to convolve the waveform with before applying the threshold"},
         {"adc_threshold", "int", "trigger threshold in LSB"},
         {"trigger_norm", "int",
          "divide the trigger signal by this value before applying the threshold"},
         {"trigger_offset", "int",
          "offset of the waveform start relative to the trigger time in number of ADC steps"},
         {"seed", "int", "Random generator seed"},
         {"early_handling", "EarlyHandling, optional",
          "How to handle triggers that occur before time 0 (default is WARN)"}});
}

std::string flashcam_simulate_doc(std::string_view pe_times_type) {
    return numpydoc("Simulates the FlashCam triggers for the given PE times.",
                    {{"pe_times", pe_times_type, pe_times_description},
                     {"channel", "int, optional", "The channel number of the PMT (default is 0)"}},
                    flashcam_records);
}

std::string flashcam_external_doc(std::string_view times_type) {
    return numpydoc(
        "Simulates the FlashCam triggers for the given PE times and external trigger times.\n"
        "This functions simulates externally triggered readout, e.g. lab measurements."
        "ADC simulation is forced for the full readout window to make sure noise is properly "
        "accounted for.",
        {{"pe_times", times_type, pe_times_description},
         {"trigger_times", times_type, "A vector of external trigger times in seconds"},
         {"readout_window", "float", "The readout window for each trigger in seconds"},
         {"channel", "int, optional", "The channel number of the PMT (default is 0)"}},
        flashcam_records);
}

std::string calibrate_delay_doc() {
    return numpydoc("Calibrates the delay between PE times and trigger times.",
                    {{"num_pes", "int", "Number of PEs to simulate"},
                     {"num_sim", "int", "Number of simulations to run"}},
                    {"float", "The average delay in seconds"},
                    {"RuntimeError", "If too many simulations do not produce a valid trigger"});
}

std::string simulate_pe_list_doc(std::string_view camera, Section records) {
    return numpydoc("Simulates the " + std::string(camera) +
                        " triggers for a full PE list.\n"
                        "This function is meant to directly take the output of the background "
                        "simulation as input.",
                    {{"pe_list", pe_list_type, pe_list_description}}, records);
}

std::string multipmt_init_doc() {
    return numpydoc(
               "Constructor for MultiPMT.",
               {{"time_spectrum", "Path", "Path to the time spectrum of the PMT"},
                {"amplitude_spectrum", "Path", "Path to the amplitude spectrum of the PMT"},
                {"pmt_time_step", "float", "Time step of the PMT waveform in seconds"},
                {"tot_step", "float", "Time step of the ToT simulation TDC in seconds"},
                {"tot_pulse_shape", "Path", "Path to the pulse shape of the ToT electronics"},
                {"tot_threshold", "float", "Threshold for ToT measurement"},
                {"tot_dead_time", "float", "Dead time for ToT measurement in seconds"},
                {"tot_noise", "float", "Standard deviation of gaussian noise for ToT"},
                {"tot_jitter", "float",
                 "Standard deviation of time measurement in the ToT simulation in seconds"},
                {"adc_step", "float", "The time step for the ADC in seconds"},
                {"adc_pulse_shape", "Path", "Path to the pulse shape of the ADC electronics"},
                {"adc_jitter", "int",
                 "Offset of ADC samples relative to simulation times, 0 for no jitter, -1 for "
                 "random jitter"},
                {"adc_gain", "float", "ADC gain (scale factor of normalized amplitude) in LSB"},
                {"adc_offset", "float", "ADC offset in LSB"},
                {"adc_noise", "float", "Standard deviation of gaussian noise in LSB for ADC"},
                {"adc_clip", "float", "Upper bound of ADC samples after noise is applied in LSB"},
                {"sample_delay", "float",
                 "Delay of the ADC readout relative to the ToT start time in seconds"},
                {"seed", "int", "Random generator seed"}}) +
           "\n";
}

std::string multipmt_simulate_doc(std::string_view pe_times_type) {
    return numpydoc("Simulates the MultiPMT triggers for the given PE times.",
                    {{"pe_times", pe_times_type, pe_times_description},
                     {"channel", "int, optional", "The channel number of the PMT"}},
                    multipmt_records);
}

}  // namespace

PYBIND11_MODULE(deravirazev, m) {
    bind_opaque_vector<std::vector<double>>(m, "DoubleVector");
    py::implicitly_convertible<py::list, std::vector<double>>();
    bind_opaque_vector<std::vector<int>>(m, "IntVector");
    py::implicitly_convertible<py::list, std::vector<int>>();
    bind_opaque_vector<std::vector<unsigned short>>(m, "uint16Vector");
    py::implicitly_convertible<py::list, std::vector<unsigned short>>();
    bind_opaque_vector<std::vector<FlashCamTrigger>>(m, "FlashCamTriggerVector");
    bind_opaque_vector<std::vector<MultiPMTTrigger>>(m, "MultiPMTTriggerVector");
    bind_opaque_vector<PEList>(m, "PEListVector");

    using deravirazev::FlashCam;
    using deravirazev::MultiPMT;
    using Path = std::filesystem::path;

    // Before FlashCam: its constructor's default argument is converted at registration.
    py::enum_<FlashCam::EarlyHandling>(m, "EarlyHandling")
        .value("IGNORE", FlashCam::EarlyHandling::IGNORE, "Ignore early triggers")
        .value("ZERO", FlashCam::EarlyHandling::ZERO, "Clamp early triggers to zero")
        .value("WARN", FlashCam::EarlyHandling::WARN, "Warn and ignore early triggers")
        .value("THROW", FlashCam::EarlyHandling::THROW, "Throw on early triggers")
        .export_values();

    py::class_<FlashCamTrigger>(m, "FlashCamTrigger", py::module_local())
        .def_readwrite("channel", &FlashCamTrigger::channel, "Channel number")
        .def_readwrite("trigger_time_s", &FlashCamTrigger::trigger_time_s, "Seconds since run start")
        .def_readwrite("trigger_time_ticks", &FlashCamTrigger::trigger_time_ticks,
                       "Ticks since last full second (tick = 4ns)")
        .def_readwrite("baseline", &FlashCamTrigger::baseline, "Baseline in LSB")
        .def_readwrite("intsum", &FlashCamTrigger::intsum, "Waveform sum in LSB")
        .def_property(
            "waveform",
            py::cpp_function(&waveform_view),
            py::cpp_function([](FlashCamTrigger& record, const std::vector<unsigned short>& value) {
                record.waveform = value;
            }),
            "ADC samples in LSB")
        .def_readonly_static("SECONDS_PER_TICK", &FlashCamTrigger::SECONDS_PER_TICK,
                             "Number of seconds per tick (4ns)");

    // Each list overload precedes its NumPy overload: overloads are tried in this order.
    py::class_<FlashCam>(m, "FlashCam")
        .def(py::init<const Path&, const Path&, double, double, const Path&, int, double, double,
                      double, double, double, int, int, std::vector<int>, int, int, int, int,
                      FlashCam::EarlyHandling>(),
             py::arg("time_spectrum"), py::arg("amplitude_spectrum"), py::arg("pmt_time_step"),
             py::arg("adc_step"), py::arg("pulse_shape"), py::arg("jitter"), py::arg("gain"),
             py::arg("offset"), py::arg("preamp_clip"), py::arg("noise"), py::arg("clip"),
             py::arg("waveform_samples"), py::arg("retrigger_offset"), py::arg("trigger_kernel"),
             py::arg("adc_threshold"), py::arg("trigger_norm"), py::arg("trigger_offset"),
             py::arg("seed"), py::arg("early_handling") = FlashCam::EarlyHandling::WARN,
             flashcam_init_doc().c_str())
        .def("simulate", &FlashCam::simulate, py::arg("pe_times"), py::arg("channel") = 0,
             flashcam_simulate_doc("List[float]").c_str())
        .def("simulate", &deravirazev::simulate_overload_helper, py::arg("pe_times"),
             py::arg("channel") = 0, flashcam_simulate_doc("numpy.ndarray").c_str())
        .def("simulate_external_trigger", &FlashCam::simulate_external_trigger,
             py::arg("pe_times"), py::arg("trigger_times"), py::arg("readout_window"),
             py::arg("channel") = 0, flashcam_external_doc("List[float]").c_str())
        .def("simulate_external_trigger", &deravirazev::simulate_external_trigger_overload_helper,
             py::arg("pe_times"), py::arg("trigger_times"), py::arg("readout_window"),
             py::arg("channel") = 0, flashcam_external_doc("numpy.ndarray").c_str())
        .def("calibrate_delay", &FlashCam::calibrate_delay, py::arg("num_pes"),
             py::arg("num_sim"), calibrate_delay_doc().c_str())
        .def("simulate_pe_list", &deravirazev::simulate_pe_list_helper, py::arg("pe_list"),
             simulate_pe_list_doc("FlashCam", flashcam_records).c_str());

    py::class_<MultiPMTTrigger>(m, "MultiPMTTrigger", py::module_local())
        .def_readwrite("time", &MultiPMTTrigger::time, "Trigger time in seconds")
        .def_readwrite("channel", &MultiPMTTrigger::channel, "Channel number")
        .def_readwrite("time_over_threshold", &MultiPMTTrigger::time_over_threshold,
                       "Time over threshold in seconds")
        .def_readwrite("adc_sample", &MultiPMTTrigger::adc_sample, "ADC sample in LSB");

    py::class_<MultiPMT>(m, "MultiPMT")
        .def(py::init<const Path&, const Path&, double, double, const Path&, double, double,
                      double, double, double, const Path&, int, double, double, double, double,
                      double, int>(),
             py::arg("time_spectrum"), py::arg("amplitude_spectrum"), py::arg("pmt_time_step"),
             py::arg("tot_step"), py::arg("tot_pulse_shape"), py::arg("tot_threshold"),
             py::arg("tot_dead_time"), py::arg("tot_noise"), py::arg("tot_jitter"),
             py::arg("adc_step"), py::arg("adc_pulse_shape"), py::arg("adc_jitter"),
             py::arg("adc_gain"), py::arg("adc_offset"), py::arg("adc_noise"),
             py::arg("adc_clip"), py::arg("sample_delay"), py::arg("seed"),
             multipmt_init_doc().c_str())
        .def("simulate", &MultiPMT::simulate, py::arg("pe_times"), py::arg("channel") = 0,
             multipmt_simulate_doc("List[float]").c_str())
        .def("simulate", &deravirazev::simulate_overload_helper_multipmt, py::arg("pe_times"),
             py::arg("channel") = 0, multipmt_simulate_doc("numpy.ndarray").c_str())
        .def("calibrate_delay", &MultiPMT::calibrate_delay, py::arg("num_pes"),
             py::arg("num_sim"), calibrate_delay_doc().c_str())
        .def("simulate_pe_list", &deravirazev::simulate_pe_list_helper_multipmt,
             py::arg("pe_list"), simulate_pe_list_doc("MultiPMT", multipmt_records).c_str());

    m.def("generate_pe_list", &deravirazev::generate_pe_list_helper, py::arg("num_channels"),
          py::arg("pes_per_channel"), py::arg("time_interval"), generate_pe_list_doc().c_str());
}
