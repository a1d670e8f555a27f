// deravirazev.coincidences (deravirazev/Coincidences.h): coincidences of multi-PMT modules
// from hit tables, as NumPy arrays. The counting runs without the interpreter lock.
#include "register.h"

// After the opaque declarations, which the std::vector casters of stl.h must not override.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bulk.h"
#include "docstrings.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "deravirazev/Coincidences.h"

namespace deravirazev::python {

namespace {

using coincidences::Coincidence;
using coincidences::Coincidences;

// Sorting buffers, kept from call to call on a thread.
thread_local Coincidences finder;

// The input as a span: the array's own memory when it is one-dimensional, of type T and
// native byte order, otherwise a copy (through `convert` where the type differs). The copies
// go into buffers kept on the thread, so that a table of a few hundred million hits is not
// allocated anew for every call.
template <typename T, typename Convert>
std::span<const T> view(const py::handle& object, std::vector<T>& buffer, Convert convert) {
    // True only for a NumPy array whose dtype matches T; lists and arrays of other types skip to
    // the conversion at the end.
    if (py::isinstance<py::array_t<T>>(object)) {
        const auto array = py::reinterpret_borrow<py::array>(object);
        if (array.ndim() == 1) {
            const auto n = static_cast<std::size_t>(array.shape(0));
            const auto* in = static_cast<const char*>(array.data());
            const py::ssize_t stride = array.strides(0);
            const bool aligned = reinterpret_cast<std::uintptr_t>(in) % alignof(T) == 0;
            // Contiguous and aligned: the span points straight into the array's memory, with no
            // copy. It stays valid only while the argument object lives, which covers the call.
            // With fewer than two elements the stride does not matter.
            if ((stride == static_cast<py::ssize_t>(sizeof(T)) || n < 2) && aligned) {
                return {reinterpret_cast<const T*>(in), n};
            }
            // A strided or misaligned array, such as a column of a structured array with a 16-byte
            // stride, is copied element by element; memcpy avoids reading a misaligned T.
            buffer.resize(n);
            for (std::size_t i = 0; i < n; ++i, in += stride) {
                std::memcpy(&buffer[i], in, sizeof(T));
            }
            return buffer;
        }
    }
    // Everything else goes through convert, whose result replaces the thread's buffer.
    buffer = convert(object);
    return buffer;
}

// One buffer per input, so that the time and channel spans can both point into thread storage at
// once.
thread_local std::vector<double> times_buffer;
thread_local std::vector<std::int32_t> channels_buffer;

std::int32_t pmts_from(long long pmts_per_module) {
    if (pmts_per_module < 1 || pmts_per_module > INT32_MAX) {
        throw py::value_error("pmts_per_module must be in [1, 2**31) (got " + std::to_string(pmts_per_module) + ").");
    }
    return static_cast<std::int32_t>(pmts_per_module);
}

// Turns an optional count from Python into a size, refusing negative numbers before the cast would
// wrap them.
std::size_t count_from(long long value, const char* what) {
    if (value < 0) {
        throw py::value_error(std::string(what) + " must be >= 0 (got " + std::to_string(value) + ").");
    }
    return static_cast<std::size_t>(value);
}

// Fields module (int32), time (double) and multiplicity (int32) are written in this order.
RecordArray to_records(const std::vector<Coincidence>& found) {
    using namespace bulk_detail;
    py::list fields;
    fields.append(field("module", py::dtype::of<std::int32_t>()));
    fields.append(field("time", py::dtype::of<double>()));
    fields.append(field("multiplicity", py::dtype::of<std::int32_t>()));
    RecordArray array = empty_records(fields, found.size());
    char* out = static_cast<char*>(array.mutable_data());
    for (const Coincidence& c : found) {
        out = put(out, c.module);
        out = put(out, c.time);
        out = put(out, c.multiplicity);
    }
    return array;
}

// One field of the coincidences as a contiguous array of T.
template <typename T>
py::array_t<T> column(const py::handle& table, const char* name) {
    // Any structured array is accepted, whether or not find made it, as long as it has the named
    // field and one dimension.
    const py::array array = bulk_detail::as_ndarray(table);
    const py::object names = array.dtype().attr("names");
    if (names.is_none() || !py::bool_(names.attr("__contains__")(name))) {
        throw py::value_error(std::string("coincidences must have a field '") + name +
                              "' (a structured array with fields module, time and multiplicity, as find returns).");
    }
    if (array.ndim() != 1) {
        throw py::value_error("coincidences must be one-dimensional (got " + std::to_string(array.ndim()) +
                              " dimensions).");
    }
    // array[name] selects the field; ensure with c_style and forcecast makes it contiguous and of
    // type T, converting where needed, as for the int32 module field read as int64 by
    // slice_counts.
    auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array[py::str(name)]);
    // A field of a packed record is not aligned, and one of a single record counts as
    // contiguous without a copy: such a column is copied into aligned memory.
    if (reinterpret_cast<std::uintptr_t>(values.data()) % alignof(T) != 0) {
        py::array_t<T> aligned(values.size());
        std::memcpy(aligned.mutable_data(), values.data(), static_cast<std::size_t>(values.size()) * sizeof(T));
        return aligned;
    }
    return values;
}

template <typename T>
std::span<const T> span_of(const py::array_t<T>& array) {
    return {array.data(), static_cast<std::size_t>(array.size())};
}

}  // namespace

void register_coincidences(py::module_& m) {
    // The submodule's __name__ is set to the package path while the functions are defined, so each
    // takes it as its module name; the name def_submodule gave it is restored at the end.
    py::module_ s = m.def_submodule("coincidences", coincidences_module_doc().c_str());
    const py::object own_name = s.attr("__name__");
    s.attr("__name__") = "deravirazev.coincidences";

    s.def(
        "find",
        [](const ArrayLike& times, const ArrayLike& channels, long long pmts_per_module, double window) {
            const std::span<const double> t = view(times, times_buffer, times_from);
            const std::span<const std::int32_t> c = view(channels, channels_buffer, channels_from);
            const std::int32_t pmts = pmts_from(pmts_per_module);
            // find returns a reference to results held in the thread's finder, which last until
            // that thread's next call; to_records copies them into NumPy before returning.
            const std::vector<Coincidence>* found = nullptr;
            {
                const py::gil_scoped_release release;
                found = &finder.find(c, t, pmts, window);
            }
            return to_records(*found);
        },
        py::arg("times"), py::arg("channels"), py::arg("pmts_per_module"), py::arg("window"), find_doc().c_str());

    s.def(
        "slice_counts",
        [](const RecordArray& table, double slice_length, long long min_multiplicity, long long max_multiplicity,
           std::optional<long long> num_modules, std::optional<long long> num_slices, double start) {
            const auto modules = column<std::int64_t>(table, "module");
            const auto times = column<double>(table, "time");
            const auto multiplicities = column<std::int32_t>(table, "multiplicity");
            // At least two hits form a coincidence, hence the lower bound; the upper bound keeps
            // the casts to int32 below exact.
            if (min_multiplicity < 2 || max_multiplicity < min_multiplicity || max_multiplicity > INT32_MAX) {
                throw py::value_error("multiplicities must satisfy 2 <= min_multiplicity <= max_multiplicity (got " +
                                      std::to_string(min_multiplicity) + " and " + std::to_string(max_multiplicity) +
                                      ").");
            }
            // Module and slice counts start at zero. The first check_layout validates slice
            // length, start and multiplicities before slices_reaching relies on them; the second
            // checks the layout again once the counts are filled in.
            coincidences::SliceLayout layout{slice_length,
                                             start,
                                             static_cast<std::int32_t>(min_multiplicity),
                                             static_cast<std::int32_t>(max_multiplicity),
                                             0,
                                             0};
            coincidences::check_layout(layout);
            // A count left as None is derived from the table itself.
            layout.num_modules = num_modules ? count_from(*num_modules, "num_modules")
                                             : coincidences::modules_reaching(span_of(modules));
            layout.num_slices = num_slices ? count_from(*num_slices, "num_slices")
                                           : coincidences::slices_reaching(span_of(times), start, slice_length);
            coincidences::check_layout(layout);
            // The counts array is allocated, with the lock held, before slice_counts fills it; its
            // shape is modules × slices × multiplicities.
            py::array_t<std::int64_t> counts(std::vector<py::ssize_t>{
                static_cast<py::ssize_t>(layout.num_modules), static_cast<py::ssize_t>(layout.num_slices),
                static_cast<py::ssize_t>(layout.multiplicities())});
            std::int64_t* out = counts.mutable_data();
            {
                const py::gil_scoped_release release;
                coincidences::slice_counts(span_of(modules), span_of(times), span_of(multiplicities), layout, out);
            }
            return counts;
        },
        py::arg("coincidences"), py::arg("slice_length") = 0.1, py::arg("min_multiplicity") = 2,
        py::arg("max_multiplicity") = 31, py::arg("num_modules") = py::none(), py::arg("num_slices") = py::none(),
        py::arg("start") = 0.0, slice_counts_doc().c_str());

    s.def(
        "pair_time_differences",
        [](const ArrayLike& times, const ArrayLike& channels, long long pmts_per_module, double window,
           long long bins) {
            // Here the inputs are copied into fresh vectors, not viewed through the thread
            // buffers.
            const std::vector<double> t = times_from(times);
            const std::vector<std::int32_t> c = channels_from(channels);
            const std::int32_t pmts = pmts_from(pmts_per_module);
            if (bins < 1) {
                throw py::value_error("bins must be >= 1 (got " + std::to_string(bins) + ").");
            }
            // The window is checked before the sort, so a bad window fails without any sorting
            // work.
            coincidences::check_window(window);
            {
                const py::gil_scoped_release release;
                // The sort groups the hits by module inside finder; modules() below reads its
                // result.
                finder.sort(c, t, pmts);
            }
            const auto n = static_cast<std::size_t>(pmts);
            // One histogram per PMT pair, e.g. 31 PMTs give 31 × 30 / 2 = 465 pairs.
            const std::size_t pairs = n * (n - 1) / 2;
            const auto b = static_cast<std::size_t>(bins);
            // The product is taken in double so that it cannot overflow; e.g. 1000 modules × 465
            // pairs × 41 bins is about 1.9e7 cells, well below the limit.
            if (static_cast<double>(finder.modules()) * static_cast<double>(pairs) * static_cast<double>(b) > 1e12) {
                throw py::value_error("the histograms would have more than 1e12 cells; use fewer bins or PMTs.");
            }
            py::array_t<std::int64_t> counts(std::vector<py::ssize_t>{static_cast<py::ssize_t>(finder.modules()),
                                                                      static_cast<py::ssize_t>(pairs),
                                                                      static_cast<py::ssize_t>(b)});
            // b bins need b + 1 edges, which finder writes next to the counts.
            py::array_t<double> edges(static_cast<py::ssize_t>(b + 1));
            std::int64_t* out = counts.mutable_data();
            double* e = edges.mutable_data();
            {
                const py::gil_scoped_release release;
                finder.pair_time_differences(pmts, window, b, out, e);
            }
            return std::tuple{counts, edges};
        },
        py::arg("times"), py::arg("channels"), py::arg("pmts_per_module"), py::arg("window") = 20e-9,
        py::arg("bins") = 41, pair_time_differences_doc().c_str());
    // Gives the submodule back its own __name__ once its functions carry the package path.
    s.attr("__name__") = own_name;
}

}  // namespace deravirazev::python
