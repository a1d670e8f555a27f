// The camera as a whole: the patch-sum trigger (PatchTrigger), FlashCam.simulate_events and
// neighbour_patches. Registered after everything else, so that the module's earlier
// attributes keep their order.
#include "register.h"

#include "bulk.h"
#include "docstrings.h"
#include "unlocked.h"

#include <pybind11/numpy.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "deravirazev/FlashCam.h"
#include "deravirazev/Geometry.h"
#include "deravirazev/PatchTrigger.h"

namespace deravirazev::python {
namespace {

// Parameter and return types that only name what the stub should show (see ArrayLike).
class PatchList : public py::object {
public:
    // Any object passes this check, so the parameter takes whatever Python passes; patches_from
    // does the real checking and raises a TypeError that names the patch at fault.
    static bool accepts(PyObject* /*object*/) { return true; }
    // The macro builds the wrapper's constructors and its type check from accepts; the class
    // exists only so that the signature shows the stub name given in handle_type_name below.
    PYBIND11_OBJECT_DEFAULT(PatchList, py::object, accepts)
};

// Return type of the baseline property; apart from the stub name below it behaves as a plain
// object.
class BaselineValue : public py::object {
public:
    using py::object::object;
    // Taking the object by rvalue lets baseline_value hand over a float, an array or None without
    // another reference being taken.
    explicit BaselineValue(py::object&& value) : py::object(std::move(value)) {}
};

}  // namespace
}  // namespace deravirazev::python

namespace pybind11::detail {
// These specialisations set the text pybind11 writes into signatures and docstrings for the two
// wrappers, in place of a bare object.
template <>
struct handle_type_name<deravirazev::python::PatchList> {
    static constexpr auto name = const_name("collections.abc.Iterable[collections.abc.Iterable[typing.SupportsIndex]]");
};
template <>
struct handle_type_name<deravirazev::python::BaselineValue> {
    static constexpr auto name = const_name("float | numpy.typing.NDArray[numpy.float64] | None");
};
}  // namespace pybind11::detail

namespace deravirazev::python {

namespace {

using PatchLists = py::typing::List<py::typing::List<int>>;

// The iterator of `object`, or a TypeError that says what was expected.
py::iterator iterate(py::handle object, const std::string& what) {
    // Strings and bytes are iterable, but read one character at a time they are no list of pixels,
    // so they get the same TypeError as objects that cannot be iterated.
    if (!PyUnicode_Check(object.ptr()) && !PyBytes_Check(object.ptr())) {
        PyObject* iterator = PyObject_GetIter(object.ptr());
        // PyObject_GetIter returns a new reference, which is stolen here; on failure its Python
        // error is cleared so that the TypeError below is the one raised.
        if (iterator != nullptr) return py::reinterpret_steal<py::iterator>(iterator);
        PyErr_Clear();
    }
    throw py::type_error("patches must be a list of lists of pixel numbers (" + what + " is " +
                         bulk_detail::type_name(object) + ").");
}

// One pixel number: an integer (anything with __index__) but not a bool. Negative numbers
// within 32 bits are left to the core; numbers beyond 32 bits name no pixel.
std::int32_t pixel_from(py::handle item, std::size_t patch) {
    // bool is a subclass of int and has __index__, so it is refused first: without this check True
    // would be read as pixel 1.
    if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
        throw py::type_error("patches must hold integer pixel numbers (got " + bulk_detail::type_name(item) +
                             " in patch " + std::to_string(patch) + ").");
    }
    // PyNumber_Index turns anything with __index__, such as a NumPy integer, into a Python int; a
    // null result carries the Python error.
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    // A number beyond long long gives -1 with overflow set to +1 or -1 and no error; -1 with an
    // error set is a real failure.
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Numbers from INT32_MIN to -1 go on to the core; anything lower ends here, e.g. -5 passes
    // while -2**40 raises ValueError.
    if (overflow < 0 || (overflow == 0 && value < INT32_MIN)) {
        throw py::value_error("PatchTrigger: patch " + std::to_string(patch) + " lists a negative pixel number (" +
                              std::string(py::str(number)) + ").");
    }
    // The OverflowError is set on the interpreter and rethrown as error_already_set, so Python
    // sees OverflowError rather than ValueError; 2**31 is the smallest number that lands here.
    if (overflow > 0 || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, ("pixel " + std::string(py::str(number)) + " in patch " +
                                              std::to_string(patch) + " does not fit a 32-bit signed integer.")
                                                 .c_str());
        throw py::error_already_set();
    }
    return static_cast<std::int32_t>(value);
}

// Patches keep their input order; k, the index of the patch being read, appears in every error
// message. Tuples, generators and NumPy arrays are read like lists.
std::vector<std::vector<std::int32_t>> patches_from(py::handle object) {
    std::vector<std::vector<std::int32_t>> patches;
    for (py::handle patch : iterate(object, "the argument")) {
        const std::size_t k = patches.size();
        std::vector<std::int32_t> pixels;
        for (py::handle item : iterate(patch, "patch " + std::to_string(k))) pixels.push_back(pixel_from(item, k));
        patches.push_back(std::move(pixels));
    }
    return patches;
}

// numpy.asarray with dtype float64 raises for input that cannot become numbers.
py::array float64_array(py::handle object) {
    return py::module_::import("numpy").attr("asarray")(object, py::arg("dtype") = "float64");
}

// None, one number, or one per pixel (anything NumPy reads as a one-dimensional array).
PatchTrigger::Baseline baseline_from(py::handle object) {
    // None becomes the empty alternative, which the baseline property reports as the camera's ADC
    // offset.
    if (object.is_none()) return std::monostate{};
    // Checked before the number case, because bool would also pass PyLong_Check.
    if (PyBool_Check(object.ptr()))
        throw py::type_error("baseline must be a number or a sequence of numbers (got bool).");
    // Python floats and ints are read directly; an int too large for a double fails with an error
    // set, which the -1 check turns into an exception.
    if (PyFloat_Check(object.ptr()) || PyLong_Check(object.ptr())) {
        const double level = PyFloat_AsDouble(object.ptr());
        if (level == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return level;
    }
    const py::array array = float64_array(object);
    // A zero-dimensional array, such as a NumPy scalar, is one level for all pixels, like a plain
    // number.
    if (array.ndim() == 0) return py::float_(array.attr("item")()).cast<double>();
    if (array.ndim() != 1) {
        throw py::value_error("baseline must be a number or one-dimensional (got " + std::to_string(array.ndim()) +
                              " dimensions).");
    }
    // at() reads by index through the strides, so a sliced or reversed array is read correctly; an
    // empty one-dimensional array yields an empty per-pixel list, left to the core.
    const auto values = py::array_t<double, py::array::forcecast>::ensure(array);
    std::vector<double> levels(static_cast<std::size_t>(values.shape(0)));
    for (std::size_t p = 0; p < levels.size(); ++p) levels[p] = values.at(static_cast<py::ssize_t>(p));
    return levels;
}

// Pixel coordinates: anything NumPy reads as a one-dimensional array of numbers.
std::vector<double> coordinates_from(py::handle object, const char* name) {
    // Shares float64_array with the baseline, but without a scalar case: a single number has zero
    // dimensions and is refused.
    const py::array array = float64_array(object);
    if (array.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be one-dimensional (got " + std::to_string(array.ndim()) +
                              (array.ndim() == 1 ? " dimension" : " dimensions") + ").");
    }
    const auto values = py::array_t<double, py::array::forcecast>::ensure(array);
    std::vector<double> out(static_cast<std::size_t>(values.shape(0)));
    for (std::size_t p = 0; p < out.size(); ++p) out[p] = values.at(static_cast<py::ssize_t>(p));
    return out;
}

// Builds new Python lists on every call, so the patches property returns a copy that the trigger
// never sees changed.
PatchLists to_lists(const std::vector<std::vector<std::int32_t>>& patches) {
    PatchLists out;
    for (const auto& patch : patches) {
        py::typing::List<int> pixels;
        for (const std::int32_t p : patch) pixels.append(py::int_(p));
        out.append(std::move(pixels));
    }
    return out;
}

// Fields are written back to back, advancing out after each one. That holds only for a packed item
// of 8 + 4 + 8 = 20 bytes; any other itemsize means padding and is refused before anything is
// written.
RecordArray to_numpy(const std::vector<CameraTrigger>& triggers) {
    using namespace bulk_detail;
    py::list fields;
    fields.append(field("time", py::dtype::of<double>()));
    fields.append(field("patch", py::dtype::of<std::int32_t>()));
    fields.append(field("first_record", py::dtype::of<std::int64_t>()));
    RecordArray array = empty_records(fields, triggers.size());
    if (array.itemsize() != 20) throw std::logic_error("unexpected camera trigger dtype layout");
    char* out = static_cast<char*>(array.mutable_data());
    for (const CameraTrigger& t : triggers) {
        out = put(out, t.time);
        out = put(out, t.patch);
        out = put(out, t.first_record);
    }
    return array;
}

// The three cases mirror the variant: a double becomes a float, a vector a read-only array, the
// empty alternative None.
BaselineValue baseline_value(const PatchTrigger& trigger) {
    const PatchTrigger::Baseline& baseline = trigger.baseline();
    if (const double* level = std::get_if<double>(&baseline)) return BaselineValue(py::float_(*level));
    if (const auto* levels = std::get_if<std::vector<double>>(&baseline)) {
        py::array_t<double> array(static_cast<py::ssize_t>(levels->size()));
        std::copy(levels->begin(), levels->end(), array.mutable_data());
        // A copy: changing it would not change the trigger, so it is not offered.
        array.attr("flags").attr("writeable") = false;
        return BaselineValue(std::move(array));
    }
    return BaselineValue(py::none());
}

// Numbers are formatted through Python's str, so 250 appears as 250.0 rather than 250.000000; e.g.
// PatchTrigger(3 patches, pixel_clip=100.0, threshold=250.0, baseline=<1764 pixels>).
std::string repr(const PatchTrigger& trigger) {
    const PatchTrigger::Baseline& baseline = trigger.baseline();
    std::string text = "PatchTrigger(" + std::to_string(trigger.patches().size()) +
                       " patches, pixel_clip=" + std::string(py::str(py::float_(trigger.pixel_clip()))) +
                       ", threshold=" + std::string(py::str(py::float_(trigger.threshold()))) + ", baseline=";
    if (const double* level = std::get_if<double>(&baseline)) {
        text += std::string(py::str(py::float_(*level)));
    } else if (const auto* levels = std::get_if<std::vector<double>>(&baseline)) {
        text += "<" + std::to_string(levels->size()) + " pixels>";
    } else {
        text += "None";
    }
    return text + ")";
}

// Channels, times and weights are turned into C++ vectors before unlocked is called, so the core
// works on C++ data only. The records come back as the opaque vector, the camera triggers as a
// NumPy record array.
std::pair<FlashCamTriggers, RecordArray> simulate_events(FlashCam& camera, const ArrayLike& channels,
                                                         const ArrayLike& times, const PatchTrigger& trigger,
                                                         int num_pixels, const OptionalArrayLike& weights) {
    const std::vector<std::int32_t> channel_of = channels_from(channels);
    const std::vector<double> time_of = times_from(times);
    const std::vector<double> weight_of = weights_from(weights, time_of.size());
    FlashCam::Events events =
        unlocked(&camera, [&] { return camera.simulate_events(channel_of, time_of, trigger, num_pixels, weight_of); });
    RecordArray triggers = to_numpy(events.triggers);
    return {std::move(events.records), std::move(triggers)};
}

// Both coordinate arrays are read before the call; the result becomes new Python lists.
PatchLists neighbour_patches(const ArrayLike& x, const ArrayLike& y) {
    const std::vector<double> xs = coordinates_from(x, "x");
    const std::vector<double> ys = coordinates_from(y, "y");
    const auto patches = unlocked([&] { return deravirazev::neighbour_patches(xs, ys); });
    return to_lists(patches);
}

}  // namespace

void register_patch_trigger(py::module_& m) {
    py::class_<PatchTrigger>(m, "PatchTrigger", patch_trigger_doc().c_str())
        .def(py::init(
                 [](const PatchList& patches, double pixel_clip, double threshold, const OptionalArrayLike& baseline) {
                     // patches_from and baseline_from run before the constructor, so a malformed
                     // argument raises before any PatchTrigger exists.
                     return PatchTrigger(patches_from(patches), pixel_clip, threshold, baseline_from(baseline));
                 }),
             py::arg("patches"), py::arg("pixel_clip"), py::arg("threshold"), py::arg("baseline") = py::none(),
             patch_trigger_init_doc().c_str())
        .def_property_readonly(
            "patches", [](const PatchTrigger& t) { return to_lists(t.patches()); },
            "The patches: lists of pixel numbers, in list order (a copy)")
        .def_property_readonly("pixel_clip", &PatchTrigger::pixel_clip,
                               "The largest contribution of one pixel to a patch sum, in LSB")
        .def_property_readonly("threshold", &PatchTrigger::threshold, "The patch level in LSB")
        .def_property_readonly("baseline", &baseline_value,
                               "What the trigger subtracts from each pixel's samples, in LSB: None for the camera's "
                               "ADC offset, one number, or a read-only array with one per pixel")
        .def("__repr__", &repr);
}

// Added to the FlashCam class after its other methods.
void register_camera_events(py::module_& m) {
    // Borrows the FlashCam class already registered on the module, so register_flashcam must have
    // run first; def then adds the method to that class.
    auto cl = py::reinterpret_borrow<py::class_<FlashCam>>(m.attr("FlashCam"));
    cl.def("simulate_events", &simulate_events, py::arg("channels"), py::arg("times"), py::arg("trigger"),
           py::arg("num_pixels"), py::arg("weights") = py::none(), simulate_events_doc().c_str());
}

void register_geometry(py::module_& m) {
    // Takes any array-like x and y; coordinates_from refuses anything that is not one-dimensional.
    m.def("neighbour_patches", &neighbour_patches, py::arg("x"), py::arg("y"), neighbour_patches_doc().c_str());
}

}  // namespace deravirazev::python
