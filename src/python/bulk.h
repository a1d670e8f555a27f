#pragma once
// Whole arrays in and out: record vectors as NumPy structured arrays, and the channel and time
// arrays of simulate_pe_arrays as native vectors. Both run in tight loops over raw buffers, so
// that no Python object is made per record or per PE (except for the items of a Python list).
#include "opaque.h"

#include <pybind11/numpy.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace deravirazev::python {

// Parameter and return types that only name what the stub should show; the values are taken
// and checked by hand, with errors more precise than a failed overload match.
class ArrayLike : public py::object {
public:
    static bool accepts(PyObject* /*object*/) { return true; }
    PYBIND11_OBJECT_DEFAULT(ArrayLike, py::object, accepts)
};

class OptionalArrayLike : public py::object {
public:
    static bool accepts(PyObject* /*object*/) { return true; }
    PYBIND11_OBJECT_DEFAULT(OptionalArrayLike, py::object, accepts)
};

class RecordArray : public py::array {
public:
    using py::array::array;
    explicit RecordArray(py::array&& array) : py::array(std::move(array)) {}
};

}  // namespace deravirazev::python

namespace pybind11::detail {
template <>
struct handle_type_name<deravirazev::python::ArrayLike> {
    static constexpr auto name = const_name("numpy.typing.ArrayLike");
};
template <>
struct handle_type_name<deravirazev::python::OptionalArrayLike> {
    static constexpr auto name = const_name("numpy.typing.ArrayLike | None");
};
template <>
struct handle_type_name<deravirazev::python::RecordArray> {
    static constexpr auto name = const_name("numpy.typing.NDArray[numpy.void]");
};
}  // namespace pybind11::detail

namespace deravirazev::python {

// --- records out ----------------------------------------------------------------------------

namespace bulk_detail {

static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4 && sizeof(float) == 4 && sizeof(double) == 8 &&
                  sizeof(unsigned short) == 2,
              "record fields must match the sizes of the NumPy fields");

// Copies `value` to `out` and returns the position after it: packed rows need unaligned writes.
template <typename T>
inline char* put(char* out, const T& value) {
    std::memcpy(out, &value, sizeof(T));
    return out + sizeof(T);
}

inline py::tuple field(const char* name, const py::dtype& type) { return py::make_tuple(name, type); }

inline RecordArray empty_records(const py::list& fields, std::size_t n) {
    // A list of (name, type) pairs gives a packed dtype: the rows are exactly the fields.
    const py::dtype dtype = py::dtype::from_args(fields);
    return RecordArray(py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)}));
}

}  // namespace bulk_detail

inline RecordArray to_numpy(const FlashCamTriggers& records) {
    using namespace bulk_detail;
    const std::size_t k = records.empty() ? 0 : records.front().waveform.size();
    for (const FlashCamTrigger& r : records) {
        if (r.waveform.size() != k) {
            throw py::value_error("records have waveforms of different lengths (" + std::to_string(k) + " and " +
                                  std::to_string(r.waveform.size()) + "); to_numpy() needs one length.");
        }
    }
    py::list fields;
    fields.append(field("channel", py::dtype::of<std::int32_t>()));
    fields.append(field("trigger_time_s", py::dtype::of<std::uint32_t>()));
    fields.append(field("trigger_time_ticks", py::dtype::of<std::uint32_t>()));
    fields.append(field("baseline", py::dtype::of<float>()));
    fields.append(field("intsum", py::dtype::of<float>()));
    fields.append(py::make_tuple("waveform", py::dtype::of<std::uint16_t>(), py::make_tuple(k)));
    RecordArray array = empty_records(fields, records.size());
    const std::size_t waveform_bytes = k * sizeof(unsigned short);
    if (static_cast<std::size_t>(array.itemsize()) != 20 + waveform_bytes) {
        throw std::logic_error("unexpected FlashCam record dtype layout");
    }
    char* out = static_cast<char*>(array.mutable_data());
    for (const FlashCamTrigger& r : records) {
        out = put(out, r.channel);
        out = put(out, r.trigger_time_s);
        out = put(out, r.trigger_time_ticks);
        out = put(out, r.baseline);
        out = put(out, r.intsum);
        if (waveform_bytes != 0) {
            std::memcpy(out, r.waveform.data(), waveform_bytes);
        }
        out += waveform_bytes;
    }
    return array;
}

inline RecordArray to_numpy(const MultiPMTTriggers& records) {
    using namespace bulk_detail;
    py::list fields;
    fields.append(field("time", py::dtype::of<double>()));
    fields.append(field("channel", py::dtype::of<std::int32_t>()));
    fields.append(field("time_over_threshold", py::dtype::of<double>()));
    fields.append(field("adc_sample", py::dtype::of<std::uint16_t>()));
    RecordArray array = empty_records(fields, records.size());
    if (array.itemsize() != 22) {
        throw std::logic_error("unexpected MultiPMT record dtype layout");
    }
    char* out = static_cast<char*>(array.mutable_data());
    for (const MultiPMTTrigger& r : records) {
        out = put(out, r.time);
        out = put(out, r.channel);
        out = put(out, r.time_over_threshold);
        out = put(out, r.adc_sample);
    }
    return array;
}

// --- PE arrays in ---------------------------------------------------------------------------

namespace bulk_detail {

inline std::string type_name(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

[[noreturn]] inline void not_one_dimensional(const char* what, py::ssize_t ndim) {
    throw py::value_error(std::string(what) + " must be one-dimensional (got " + std::to_string(ndim) +
                          (ndim == 1 ? " dimension" : " dimensions") + ").");
}

[[noreturn]] inline void channel_out_of_range(const std::string& value) {
    PyErr_SetString(PyExc_OverflowError, ("channel " + value + " does not fit a 32-bit signed integer.").c_str());
    throw py::error_already_set();
}

// One channel number given as a Python object: an integer (anything with __index__) but not
// a bool, within int32.
inline std::int32_t channel_from(py::handle item, std::size_t index) {
    if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
        throw py::type_error("channels must be integers (got " + type_name(item) + " at index " +
                             std::to_string(index) + ").");
    }
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!number) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        channel_out_of_range(py::str(number));
    }
    return static_cast<std::int32_t>(value);
}

inline bool is_nested(py::handle item) { return PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()); }

// The items of a list or tuple; nested sequences are a second dimension.
template <typename Convert>
auto from_sequence(py::handle sequence, const char* what, Convert convert) {
    const py::ssize_t n = PySequence_Fast_GET_SIZE(sequence.ptr());
    PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
    std::vector<decltype(convert(py::handle(), std::size_t{}))> values;
    values.reserve(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        const py::handle item(items[i]);
        if (is_nested(item)) {
            not_one_dimensional(what, 2);
        }
        values.push_back(convert(item, static_cast<std::size_t>(i)));
    }
    return values;
}

template <typename T>
std::vector<std::int32_t> channels_of_type(const py::array& array) {
    const auto n = static_cast<std::size_t>(array.shape(0));
    const py::ssize_t stride = array.strides(0);
    const auto* in = static_cast<const char*>(array.data());
    std::vector<std::int32_t> channels(n);
    for (std::size_t i = 0; i < n; ++i, in += stride) {
        T value;
        std::memcpy(&value, in, sizeof(T));
        if constexpr (std::numeric_limits<T>::digits > 31) {
            if (std::cmp_less(value, INT32_MIN) || std::cmp_greater(value, INT32_MAX)) {
                channel_out_of_range(std::to_string(value));
            }
        }
        channels[i] = static_cast<std::int32_t>(value);
    }
    return channels;
}

inline py::array as_ndarray(py::handle object) {
    if (py::isinstance<py::array>(object)) {
        return py::reinterpret_borrow<py::array>(object);
    }
    return py::module_::import("numpy").attr("asarray")(object);
}

}  // namespace bulk_detail

// The channel of every PE: a list or tuple of integers, or a one-dimensional array of any
// integer dtype (others through numpy.asarray). Bools are refused: a boolean array is a mask,
// not channel numbers.
inline std::vector<std::int32_t> channels_from(py::handle object) {
    using namespace bulk_detail;
    if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr())) {
        return from_sequence(object, "channels", channel_from);
    }
    py::array array = as_ndarray(object);
    if (array.ndim() == 0 && array.dtype().kind() == 'O' && !py::isinstance<py::array>(object)) {
        // Nothing NumPy reads as numbers, such as None.
        throw py::type_error("channels must be integers (got " + type_name(object) + ").");
    }
    if (array.ndim() != 1) {
        not_one_dimensional("channels", array.ndim());
    }
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    if (kind == 'O') {
        return from_sequence(py::list(array), "channels", channel_from);
    }
    if (kind != 'i' && kind != 'u') {
        throw py::type_error("channels must be integers (got an array of dtype " + std::string(py::str(dtype)) + ").");
    }
    if (dtype.byteorder() == '>' || (dtype.byteorder() == '<' && !(PY_LITTLE_ENDIAN))) {
        array = array.attr("astype")(dtype.attr("newbyteorder")("="));
    }
    const bool is_signed = kind == 'i';
    switch (dtype.itemsize()) {
        case 1: return is_signed ? channels_of_type<std::int8_t>(array) : channels_of_type<std::uint8_t>(array);
        case 2: return is_signed ? channels_of_type<std::int16_t>(array) : channels_of_type<std::uint16_t>(array);
        case 4: return is_signed ? channels_of_type<std::int32_t>(array) : channels_of_type<std::uint32_t>(array);
        case 8: return is_signed ? channels_of_type<std::int64_t>(array) : channels_of_type<std::uint64_t>(array);
        default:
            throw py::type_error("channels must be integers of at most 64 bits (got an array of dtype " +
                                 std::string(py::str(dtype)) + ").");
    }
}

// One number per PE, `what` in messages: a list or tuple of numbers, or a one-dimensional
// array of anything NumPy casts to float64 (as simulate takes PE times).
inline std::vector<double> numbers_from(py::handle object, const char* what) {
    using namespace bulk_detail;
    if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr())) {
        return from_sequence(object, what, [what](py::handle item, std::size_t index) {
            const double value = PyFloat_AsDouble(item.ptr());
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                throw py::type_error(std::string(what) + " must be numbers (got " + type_name(item) + " at index " +
                                     std::to_string(index) + ").");
            }
            return value;
        });
    }
    if (py::isinstance<py::array>(object)) {
        const auto ndim = py::reinterpret_borrow<py::array>(object).ndim();
        if (ndim != 1) {
            not_one_dimensional(what, ndim);
        }
    }
    const auto array = py::array_t<double, py::array::forcecast>::ensure(object);
    if (!array) {
        throw py::error_already_set();
    }
    if (array.ndim() != 1) {
        not_one_dimensional(what, array.ndim());
    }
    const auto n = static_cast<std::size_t>(array.shape(0));
    std::vector<double> values(n);
    const py::ssize_t stride = array.strides(0);
    const auto* in = static_cast<const char*>(array.py::array::data());
    if (stride == static_cast<py::ssize_t>(sizeof(double)) && n != 0) {
        std::memcpy(values.data(), in, n * sizeof(double));
    } else {
        for (std::size_t i = 0; i < n; ++i, in += stride) {
            std::memcpy(&values[i], in, sizeof(double));
        }
    }
    return values;
}

// The time of every PE in seconds.
inline std::vector<double> times_from(py::handle object) { return numbers_from(object, "times"); }

// The weight of every PE, or none (an empty vector) for None. A length other than that of
// the times is refused here; the values are checked by the cameras, which name the position
// of a bad one.
inline std::vector<double> weights_from(py::handle object, std::size_t pes) {
    if (object.is_none()) return {};
    std::vector<double> weights = numbers_from(object, "weights");
    if (weights.size() != pes) {
        throw py::value_error("weights must have the same length as times (got " + std::to_string(weights.size()) +
                              " and " + std::to_string(pes) + ").");
    }
    return weights;
}

}  // namespace deravirazev::python
