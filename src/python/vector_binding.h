/*
 * Exposes std::vector types to Python as mutable list-like classes that pybind11 does not convert.
 * Each mutating method calls before_resize, which passes the vector's address to handout::release,
 * before changing the storage. Reading an item goes through read_item, which either casts a number
 * by value or casts the element's target with reference_internal, ties it to the vector's Python
 * object from python_owner, and records it with handout::track. wrap_index applies Python's index
 * rules, and resolve plus SliceIndices apply its slice rules.
 */
#pragma once
// The opaque vector binding. Same names, overload order, docstrings and accepted inputs as
// pybind11's bind_vector, with three repairs: items handed out by reference are detached
// before the storage can move, iteration goes by index (a resized vector cannot leave an
// iterator dangling), and a vector may be extended or slice-assigned from itself.
#include <pybind11/operators.h>
#include <pybind11/typing.h>

#include "handout.h"
#include "opaque.h"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace deravirazev::python {

// What reading an item of a vector hands out by reference (`type`), where that lives in the
// element (`target`) and what the read returns (`present`): records, and the times of a PE-list
// entry. Numbers are handed out by value.
template <typename T>
struct borrowed_item {
    using type = void;
};

// For records, the borrowed target is the whole element, and the Python object is returned as it
// is.
template <typename Record>
    requires std::same_as<Record, FlashCamTrigger> || std::same_as<Record, MultiPMTTrigger>
struct borrowed_item<Record> {
    using type = Record;
    static Record& target(Record& record) { return record; }
    static py::object present(Record& /*record*/, py::object item) { return item; }
};

// For a PE-list entry, only the times are borrowed. present builds a new tuple each time, and its
// channel is copied at read time.
template <>
struct borrowed_item<PEEntry> {
    using type = std::vector<double>;
    static type& target(PEEntry& entry) { return entry.second; }
    static py::object present(PEEntry& entry, py::object times) { return py::make_tuple(entry.first, times); }
};

// Decides whether __repr__ is bound at all.
template <typename T>
concept streamable = requires(std::ostream& os, const T& value) { os << value; };

// Finds the Python object that wraps v. It serves as the keep-alive parent of borrowed items and
// as the sequence that __iter__ walks. A vector with no Python object is treated as a logic error.
template <typename Vector>
py::object python_owner(const Vector& v) {
    py::object self = handout::existing(v);
    if (!self) {
        throw std::logic_error("vector without a Python object");
    }
    return self;
}

// Item read by index: a record or an entry's times refer into the vector; see handout.h.
template <typename Vector>
py::object read_item(Vector& v, std::size_t i) {
    using T = typename Vector::value_type;
    using Borrowed = borrowed_item<T>;
    // This is a mutable reference because borrowed targets must point into the stored element and
    // not into a copy.
    T& element = v[i];
    if constexpr (std::is_void_v<typename Borrowed::type>) {
        return py::cast(element);
    } else {
        auto* target = &Borrowed::target(element);
        py::object item = handout::existing(*target);
        // Only the first read of an element creates and tracks a new Python object. Later reads
        // get the one that handout::existing returns.
        if (!item) {
            py::object self = python_owner(v);
            item = py::cast(target, py::return_value_policy::reference_internal, self);
            handout::track(&v, self, item, target);
        }
        return Borrowed::present(element, std::move(item));
    }
}

// Run before anything that may move or free the vector's storage.
template <typename Vector>
void before_resize(const Vector& v) {
    using Item = typename borrowed_item<typename Vector::value_type>::type;
    // Number vectors hand nothing out by reference, so there is nothing to release.
    if constexpr (!std::is_void_v<Item>) {
        handout::release<Item>(&v);
    }
}

// Python's index rule: a negative index counts from the end. `end_ok` also admits the index
// one past the last item, where insert may put a new one.
template <typename Vector>
typename Vector::difference_type wrap_index(const Vector& v, typename Vector::difference_type i, bool end_ok = false) {
    // For n = 3: -1 becomes 2, 3 is an error unless end_ok is set (it is for insert), and -4 stays
    // negative after wrapping, so it is an error.
    const auto n = static_cast<typename Vector::difference_type>(v.size());
    if (i < 0) {
        i += n;
    }
    if (i < 0 || i > n || (i == n && !end_ok)) {
        throw py::index_error();
    }
    return i;
}

// A slice resolved against the vector's length, or the error Python raises for a bad one.
struct SliceIndices {
    // length is the number of selected items, and can be 0 for an empty slice.
    py::ssize_t start = 0, stop = 0, step = 0, length = 0;

    // Index of the k-th selected item (k < length), computed directly: stepping on past the
    // last item could overflow for a huge step.
    std::size_t at(py::ssize_t k) const { return static_cast<std::size_t>(start + k * step); }
};

inline SliceIndices resolve(const py::slice& slice, std::size_t size) {
    SliceIndices s;
    // compute fails with the Python error already set, for example when the step is 0.
    if (!slice.compute(static_cast<py::ssize_t>(size), &s.start, &s.stop, &s.step, &s.length)) {
        throw py::error_already_set();
    }
    return s;
}

template <typename Vector>
py::class_<Vector> bind_opaque_vector(py::module_& m, const char* name) {
    using T = typename Vector::value_type;
    using SizeType = typename Vector::size_type;
    using DiffType = typename Vector::difference_type;

    // module_local keeps this registration private to the module, so another extension that binds
    // the same std::vector type does not clash with it.
    py::class_<Vector> cl(m, name, py::module_local());

    cl.def(py::init<>());
    cl.def(py::init<const Vector&>(), "Copy constructor");

    // Comparison, count, remove and __contains__ exist only for element types with operator==.
    if constexpr (std::equality_comparable<T>) {
        cl.def(py::self == py::self);
        cl.def(py::self != py::self);
        cl.def(
            "count", [](const Vector& v, const T& x) { return std::count(v.begin(), v.end(), x); }, py::arg("x"),
            "Return the number of times ``x`` appears in the list");
        cl.def(
            "remove",
            [](Vector& v, const T& x) {
                auto p = std::find(v.begin(), v.end(), x);
                // The search runs before before_resize, so a missing value raises ValueError
                // without releasing anything.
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
            "__contains__", [](const Vector& v, const T& x) { return std::find(v.begin(), v.end(), x) != v.end(); },
            py::arg("x"), "Return true the container contains ``x``");
    }

    if constexpr (streamable<T>) {
        cl.def(
            "__repr__",
            [n = std::string(name)](const Vector& v) {
                // For example, IntVector holding 1, 2, 3 prints as "IntVector[1, 2, 3]", and an
                // empty one prints as "IntVector[]".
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
            // push_back may reallocate, so release runs first.
            before_resize(v);
            v.push_back(value);
        },
        py::arg("x"), "Add an item to the end of the list");

    cl.def(py::init([](const py::iterable& it) {
        auto v = std::make_unique<Vector>();
        // len_hint only sizes the reservation. If a cast fails, the exception frees the partly
        // built vector through the unique_ptr.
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
            // Inserting a vector's own range into itself could reallocate before the copy is done,
            // so the items are copied out first. [1, 2] extended by itself gives [1, 2, 1, 2].
            if (&src == &v) {
                const Vector copy = src;
                before_resize(v);
                v.insert(v.end(), copy.begin(), copy.end());
            } else {
                before_resize(v);
                v.insert(v.end(), src.begin(), src.end());
            }
        },
        py::arg("L"), "Extend the list by appending all the items in the given list");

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
                    // h.cast runs Python code that may read items between two pushes, so release
                    // runs again before every push_back.
                    before_resize(v);
                    v.push_back(std::move(value));
                }
            } catch (const py::cast_error&) {
                // A failed cast restores the old length and returns the spare capacity. A failure
                // while shrinking is ignored, so the original cast_error is the one that
                // propagates.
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
        py::arg("L"), "Extend the list by appending all the items in the given list");

    cl.def(
        "insert",
        [](Vector& v, DiffType i, const T& x) {
            i = wrap_index(v, i, /*end_ok=*/true);
            before_resize(v);
            v.insert(v.begin() + i, x);
        },
        py::arg("i"), py::arg("x"), "Insert an item at a given position.");

    cl.def(
        "pop",
        [](Vector& v) {
            if (v.empty()) {
                throw py::index_error();
            }
            // The last item is moved out and returned by value, after release.
            before_resize(v);
            T t = std::move(v.back());
            v.pop_back();
            return t;
        },
        "Remove and return the last item");

    cl.def(
        "pop",
        [](Vector& v, DiffType i) {
            i = wrap_index(v, i);
            before_resize(v);
            T t = std::move(v[static_cast<SizeType>(i)]);
            v.erase(std::next(v.begin(), i));
            return t;
        },
        py::arg("i"), "Remove and return the item at index ``i``");

    // Overwrites the element in place without changing its size, and no release runs.
    cl.def("__setitem__", [](Vector& v, DiffType i, const T& t) { v[static_cast<SizeType>(wrap_index(v, i))] = t; });

    cl.def(
        "__getitem__",
        [](const Vector& v, const py::slice& slice) {
            // Returns a new vector of copies. For a length of 5, [::-2] resolves to start 4, step
            // -2, length 3, which selects indices 4, 2 and 0.
            const SliceIndices s = resolve(slice, v.size());
            auto seq = std::make_unique<Vector>();
            seq->reserve(static_cast<SizeType>(s.length));
            for (py::ssize_t k = 0; k < s.length; ++k) {
                seq->push_back(v[s.at(k)]);
            }
            return seq;
        },
        py::arg("s"), "Retrieve list elements using a slice object");

    cl.def(
        "__setitem__",
        [](Vector& v, const py::slice& slice, const Vector& value) {
            const SliceIndices s = resolve(slice, v.size());
            // The sizes must match exactly, so slice assignment never changes the vector's length.
            if (static_cast<SizeType>(s.length) != value.size()) {
                throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
            }
            // The copy is made only when value is v itself. For v = [1, 2, 3], v[::-1] = v gives
            // [3, 2, 1] with the copy, but would give [1, 2, 1] without it, because writes would
            // land on items not yet read.
            const Vector copy = &value == &v ? value : Vector();
            const Vector& source = &value == &v ? copy : value;
            before_resize(v);
            for (py::ssize_t k = 0; k < s.length; ++k) {
                v[s.at(k)] = source[static_cast<SizeType>(k)];
            }
        },
        "Assign list elements using a slice object");

    cl.def(
        "__delitem__",
        [](Vector& v, DiffType i) {
            i = wrap_index(v, i);
            before_resize(v);
            v.erase(v.begin() + i);
        },
        "Delete the list elements at index ``i``");

    cl.def(
        "__delitem__",
        [](Vector& v, const py::slice& slice) {
            auto [start, stop, step, length] = resolve(slice, v.size());
            before_resize(v);
            // A step of 1 is one contiguous range and is erased with a single call.
            if (step == 1) {
                v.erase(v.begin() + static_cast<DiffType>(start), v.begin() + static_cast<DiffType>(start + length));
            } else if (length > 0) {
                // Descending order, so that no erase shifts an index still to be erased.
                if (step > 0) {
                    // A positive step is turned around to start at the last selected item. For a
                    // length of 10, [1::3] selects 1, 4 and 7, so erasing goes 7, then 4, then 1.
                    start += (length - 1) * step;
                    step = -step;
                }
                while (true) {
                    v.erase(v.begin() + static_cast<DiffType>(start));
                    if (--length == 0) {
                        break;
                    }
                    start += step;
                }
            }
        },
        "Delete list elements using a slice object");

    // Every single-item read goes through read_item, so records and times come back as references,
    // not copies.
    cl.def("__getitem__", [](Vector& v, DiffType i) { return read_item(v, static_cast<SizeType>(wrap_index(v, i))); });

    cl.def("__iter__", [](const Vector& v) {
        // PySeqIter_New calls __getitem__ with 0, 1, 2 and so on, until IndexError. Iteration
        // therefore stops at the vector's current end if the vector shrinks midway, and each item
        // goes through read_item.
        PyObject* it = PySeqIter_New(python_owner(v).ptr());
        if (it == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::typing::Iterator<T>>(it);
    });

    cl.def("__bool__", [](const Vector& v) -> bool { return !v.empty(); }, "Check whether the list is nonempty");

    // Returns the size in items.
    cl.def("__len__", [](const Vector& v) { return v.size(); });

    return cl;
}

}  // namespace deravirazev::python
