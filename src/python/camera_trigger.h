/*
 * Binds the camera-level trigger to Python by turning Python objects into the core's vectors and
 * variants, and results back into lists, NumPy records and floats. The PatchTrigger constructor
 * reads its patches through patches_from and pixel_from and its baseline through baseline_from;
 * its properties rebuild Python values from the stored state with to_lists and baseline_value.
 * simulate_events reads channels and times with bulk.h's helpers, runs the core call inside
 * unlocked, then packs the camera triggers with to_numpy while the records leave as the opaque
 * vector. register_camera_events fetches FlashCam from the module, so register_flashcam must have
 * run before it.
 */
#pragma once
// The camera as a whole: the patch-sum trigger (PatchTrigger), FlashCam.simulate_events and
// neighbour_patches. Registered after everything else, so that the module's earlier
// attributes keep their order.
#include "bulk.h"
#include "docstrings.h"
#include "opaque.h"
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

// Parameter and return types that only name what the stub should show (see ArrayLike).
class PatchList : public py::object {
public:
    // Every object passes pybind11's check, so a bad argument reaches patches_from and fails there
    // with its own message rather than as an overload mismatch.
    static bool accepts(PyObject* /*object*/) { return true; }
    PYBIND11_OBJECT_DEFAULT(PatchList, py::object, accepts)
};

class OptionalArrayLike : public py::object {
public:
    static bool accepts(PyObject* /*object*/) { return true; }
    PYBIND11_OBJECT_DEFAULT(OptionalArrayLike, py::object, accepts)
};

// Used only as a return type: it wraps whichever of float, array or None baseline_value builds, so
// that the stub shows the union.
class BaselineValue : public py::object {
public:
    using py::object::object;
    // Moving the py::object takes over its reference, so the value built in baseline_value is
    // handed on without an extra increment.
    explicit BaselineValue(py::object&& value) : py::object(std::move(value)) {}
};

}  // namespace deravirazev::python

namespace pybind11::detail {
template <>
struct handle_type_name<deravirazev::python::PatchList> {
    // The name appears only in generated signatures and stubs; it does not limit what is accepted.
    static constexpr auto name = const_name("collections.abc.Iterable[collections.abc.Iterable[typing.SupportsIndex]]");
};
template <>
struct handle_type_name<deravirazev::python::OptionalArrayLike> {
    static constexpr auto name = const_name("numpy.typing.ArrayLike | None");
};
template <>
struct handle_type_name<deravirazev::python::BaselineValue> {
    // The three alternatives match the three shapes baseline_value can return.
    static constexpr auto name = const_name("float | numpy.typing.NDArray[numpy.float64] | None");
};
}  // namespace pybind11::detail

namespace deravirazev::python {

using PatchLists = py::typing::List<py::typing::List<int>>;

namespace camera_detail {

// The iterator of `object`, or a TypeError that says what was expected.
inline py::iterator iterate(py::handle object, const std::string& what) {
    // Strings and bytes are iterable, and bytes would yield integers that pixel_from accepts, so
    // b"\x01\x02" would become pixels 1 and 2; refusing both here gives the "list of lists"
    // TypeError instead.
    if (!PyUnicode_Check(object.ptr()) && !PyBytes_Check(object.ptr())) {
        PyObject* iterator = PyObject_GetIter(object.ptr());
        // PyObject_GetIter returns a new reference, so reinterpret_steal owns it without
        // incrementing.
        if (iterator != nullptr) return py::reinterpret_steal<py::iterator>(iterator);
        // The failed GetIter left an error set; clearing it lets the TypeError below be the one
        // raised.
        PyErr_Clear();
    }
    throw py::type_error("patches must be a list of lists of pixel numbers (" + what + " is " +
                         bulk_detail::type_name(object) + ").");
}

// One pixel number: an integer (anything with __index__) but not a bool. Negative numbers
// within 32 bits are left to the core; numbers beyond 32 bits name no pixel.
inline std::int32_t pixel_from(py::handle item, std::size_t patch) {
    // bool subclasses int, so it must be refused before the __index__ test, which also lets NumPy
    // integer scalars through.
    if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
        throw py::type_error("patches must hold integer pixel numbers (got " + bulk_detail::type_name(item) +
                             " in patch " + std::to_string(patch) + ").");
    }
    // PyNumber_Index returns a new reference, or null with the error from __index__ set.
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    // A value beyond long long does not raise: it returns -1 and sets overflow to +1 or -1, so
    // huge numbers are sorted by sign below.
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is also a valid result, so only PyErr_Occurred tells an error apart from the number -1.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Example: -3000000000 (below INT32_MIN) and -2^70 (overflow -1) both raise this ValueError,
    // while -5 is returned and left to the core.
    if (overflow < 0 || (overflow == 0 && value < INT32_MIN)) {
        throw py::value_error("PatchTrigger: patch " + std::to_string(patch) + " lists a negative pixel number (" +
                              std::string(py::str(number)) + ").");
    }
    // Example: 2^31 = 2147483648 raises OverflowError naming the pixel and the patch; 2^31 - 1 is
    // returned as it is.
    if (overflow > 0 || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, ("pixel " + std::string(py::str(number)) + " in patch " +
                                              std::to_string(patch) + " does not fit a 32-bit signed integer.")
                                                 .c_str());
        throw py::error_already_set();
    }
    return static_cast<std::int32_t>(value);
}

// Builds one vector per patch in iteration order, so any iterables, generators included, are
// consumed once. k is the number of patches already read, so messages name a patch by its
// zero-based position. No patches, or an empty patch, are returned unchanged and left to
// PatchTrigger's constructor.
inline std::vector<std::vector<std::int32_t>> patches_from(py::handle object) {
    std::vector<std::vector<std::int32_t>> patches;
    for (py::handle patch : iterate(object, "the argument")) {
        const std::size_t k = patches.size();
        std::vector<std::int32_t> pixels;
        for (py::handle item : iterate(patch, "patch " + std::to_string(k))) pixels.push_back(pixel_from(item, k));
        patches.push_back(std::move(pixels));
    }
    return patches;
}

// numpy.asarray with dtype float64 accepts lists, tuples, scalars and arrays of other dtypes;
// items it cannot convert raise NumPy's own error.
inline py::array float64_array(py::handle object) {
    return py::module_::import("numpy").attr("asarray")(object, py::arg("dtype") = "float64");
}

// None, one number, or one per pixel (anything NumPy reads as a one-dimensional array).
inline PatchTrigger::Baseline baseline_from(py::handle object) {
    // None keeps the monostate alternative, which the docstring describes as using the camera's
    // ADC offset.
    if (object.is_none()) return std::monostate{};
    // Checked before PyLong_Check, which would otherwise accept True and False as 1 and 0.
    if (PyBool_Check(object.ptr()))
        throw py::type_error("baseline must be a number or a sequence of numbers (got bool).");
    // Plain floats and ints skip NumPy; PyFloat_AsDouble also converts ints and raises
    // OverflowError for one beyond the range of double.
    if (PyFloat_Check(object.ptr()) || PyLong_Check(object.ptr())) {
        const double level = PyFloat_AsDouble(object.ptr());
        if (level == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return level;
    }
    const py::array array = float64_array(object);
    // A NumPy scalar or 0-d array counts as one number; item() on a float64 array gives a Python
    // float.
    if (array.ndim() == 0) return py::float_(array.attr("item")()).cast<double>();
    if (array.ndim() != 1) {
        throw py::value_error("baseline must be a number or one-dimensional (got " + std::to_string(array.ndim()) +
                              " dimensions).");
    }
    // The array is already float64, so ensure gives a typed view; at() reads through the stride,
    // so a non-contiguous input such as a[::2] is read correctly.
    const auto values = py::array_t<double, py::array::forcecast>::ensure(array);
    std::vector<double> levels(static_cast<std::size_t>(values.shape(0)));
    // The length is not compared with the pixel count here; the per-pixel ValueError in the
    // simulate_events docstring comes from the camera call.
    for (std::size_t p = 0; p < levels.size(); ++p) levels[p] = values.at(static_cast<py::ssize_t>(p));
    return levels;
}

// Pixel coordinates: anything NumPy reads as a one-dimensional array of numbers.
inline std::vector<double> coordinates_from(py::handle object, const char* name) {
    const py::array array = float64_array(object);
    // A scalar has ndim 0 and is refused, so a lone number is never taken as a single pixel's
    // coordinate.
    if (array.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be one-dimensional (got " + std::to_string(array.ndim()) +
                              (array.ndim() == 1 ? " dimension" : " dimensions") + ").");
    }
    const auto values = py::array_t<double, py::array::forcecast>::ensure(array);
    std::vector<double> out(static_cast<std::size_t>(values.shape(0)));
    for (std::size_t p = 0; p < out.size(); ++p) out[p] = values.at(static_cast<py::ssize_t>(p));
    return out;
}

// Builds new Python lists on every call, so changing the list returned by the patches property
// does not change the trigger.
inline PatchLists to_lists(const std::vector<std::vector<std::int32_t>>& patches) {
    PatchLists out;
    for (const auto& patch : patches) {
        py::typing::List<int> pixels;
        for (const std::int32_t p : patch) pixels.append(py::int_(p));
        out.append(std::move(pixels));
    }
    return out;
}

// Rows are packed as 8 + 4 + 8 = 20 bytes; the itemsize check runs before any write, so the put
// sequence cannot run past a row whose dtype differs. Rows keep the order of the given triggers.
inline RecordArray to_numpy(const std::vector<CameraTrigger>& triggers) {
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

// Maps each alternative of the variant back to Python: a double to float, a per-pixel vector to a
// new float64 array, monostate to None.
inline BaselineValue baseline_value(const PatchTrigger& trigger) {
    const PatchTrigger::Baseline& baseline = trigger.baseline();
    if (const double* level = std::get_if<double>(&baseline)) return BaselineValue(py::float_(*level));
    if (const auto* levels = std::get_if<std::vector<double>>(&baseline)) {
        // An array built from a size is contiguous, so copying the levels into mutable_data fills
        // it in order.
        py::array_t<double> array(static_cast<py::ssize_t>(levels->size()));
        std::copy(levels->begin(), levels->end(), array.mutable_data());
        // A copy: changing it would not change the trigger, so it is not offered.
        array.attr("flags").attr("writeable") = false;
        return BaselineValue(std::move(array));
    }
    return BaselineValue(py::none());
}

// Example: 3 patches, clip 120, threshold 400 and no baseline give "PatchTrigger(3 patches,
// pixel_clip=120.0, threshold=400.0, baseline=None)"; a per-pixel baseline shows only its count,
// such as "<1000 pixels>", to keep the text short.
inline std::string repr(const PatchTrigger& trigger) {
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

}  // namespace camera_detail

// --- docstrings -----------------------------------------------------------------------------

inline std::string patch_trigger_doc() {
    return numpydoc(FullDoc{
        .summary = "The trigger of a camera: pixel signals summed over patches of neighbouring pixels.",
        .notes = "A pixel's signal is its ADC sample minus its baseline, at most pixel_clip (no lower bound), so that "
                 "one bright pixel or an afterpulse cannot trigger the camera alone. For every ADC sample each patch "
                 "sums its pixels' signals; the sum is filtered with the camera's trigger_kernel and divided by its "
                 "trigger_norm in floating point, and the camera triggers where the result of any patch exceeds "
                 "threshold. FlashCam.simulate_events uses it.",
        .examples = ">>> trigger = PatchTrigger(neighbour_patches(x, y), pixel_clip=120.0, threshold=400.0)"});
}

inline std::string patch_trigger_init_doc() {
    return numpydoc(FullDoc{
        .summary = "Constructor for PatchTrigger.",
        .params = {{"patches", "Iterable[Iterable[int]]",
                    "The patches: for each, the pixel (channel) numbers it sums. Patches may overlap, and their "
                    "order decides which patch a trigger reports when several cross at once"},
                   {"pixel_clip", "float",
                    "The largest contribution of one pixel to a patch sum, in LSB above its "
                    "baseline"},
                   {"threshold", "float",
                    "The patch level in LSB: the filtered sum divided by trigger_norm must exceed it"},
                   {"baseline", "float or numpy.typing.ArrayLike, optional",
                    "What the trigger subtracts from each pixel's samples, in LSB: None (the default) for the "
                    "camera's ADC offset (DC-coupled), one number for all pixels, or one per pixel"}},
        .raises = {{"ValueError",
                    "If there are no patches, a patch is empty or lists a pixel twice, a pixel number is negative, "
                    "pixel_clip is not positive and finite, or threshold or baseline is not finite"},
                   {"TypeError", "If a pixel number is not an integer"}}});
}

inline std::string simulate_events_doc() {
    // The notes describe the core's FlashCam::simulate_events; the binding below only converts its
    // arguments and results.
    return numpydoc(FullDoc{
        .summary = "Simulates the FlashCam camera as a whole: a camera trigger on patch sums, and every pixel read "
                   "out for each trigger.",
        .params = {{"channels", "numpy.typing.ArrayLike",
                    "One-dimensional pixel numbers, one per PE, from 0 to num_pixels - 1 (as for "
                    "simulate_pe_arrays)"},
                   {"times", "numpy.typing.ArrayLike", "One-dimensional PE times in seconds, as long as channels"},
                   {"trigger", "PatchTrigger", "The patches, pixel clip, threshold and baseline of the trigger"},
                   {"num_pixels", "int", "The number of pixels of the camera; every one is read out"}},
        .returns = {{"tuple[FlashCamTriggerVector, numpy.ndarray]",
                     "The records, camera trigger by camera trigger and within each pixel by pixel; and the camera "
                     "triggers as a packed structured array with the fields time (float64, seconds), patch (int32, "
                     "the first patch in list order that crossed at the triggering sample) and first_record "
                     "(int64, the index of the trigger's first record, -1 where early_handling dropped its "
                     "window), one row per camera trigger, also for those whose records early_handling dropped. "
                     "The records of a trigger whose first_record is i are records[i:i + num_pixels], pixels 0 to "
                     "num_pixels - 1"}},
        .raises = {{"ValueError",
                    "If the lengths differ, an input has other than one dimension, a time is not finite or too "
                    "large for the time grid (the message gives its position in times), a channel or a patch's pixel "
                    "is not below num_pixels, a channel is "
                    "negative, num_pixels is negative, or a per-pixel baseline does not have num_pixels values"},
                   {"TypeError", "If the channels are not integers (floats or bools)"},
                   {"OverflowError",
                    "If a channel does not fit a 32-bit signed integer, or a window starts at 2^32 s or later"},
                   {"RuntimeError", "If a window starts before time 0 with early_handling THROW"},
                   {"MemoryError",
                    "If the readout of one camera trigger (before anything is drawn), or of all the camera triggers "
                    "found (before the records are allocated), would take more than the machine's physical memory; "
                    "the message gives the estimate"}},
        .notes =
            "One sampling clock: with jitter -1 the call draws one sampling phase for all pixels. Each pixel's PEs "
            "go through the camera's PMT model and ADC. A pixel's trigger signal is its ADC sample minus the "
            "trigger's baseline, at most pixel_clip; grid points where the pixel has no ADC sample count as 0. For "
            "every ADC sample index each patch adds up its pixels' signals in the order it lists them; the sum is "
            "filtered with trigger_kernel (f[j] = sum_k sum[j - k] * kernel[k]) and divided by trigger_norm in "
            "floating point, on the indices where a pixel of the patch has a sample or that the filter reaches "
            "from one (elsewhere the sum is 0). A sample where any patch's value exceeds threshold is a candidate. "
            "Candidates follow the rule of the pixel trigger: the first triggers at its own sample; after a "
            "trigger placed at sample L, a candidate j passes if j - L >= retrigger_offset and is placed at j if "
            "j - L >= waveform_samples, else at L + waveform_samples. The trigger time is the placed sample times "
            "adc_step.\n\n"
            "For each camera trigger every pixel from 0 to num_pixels - 1 gives one record, in pixel order, over "
            "the window of the self trigger (from the trigger time plus trigger_offset ADC steps, "
            "waveform_samples samples): samples where the ADC simulated one keep it, the others read the ADC "
            "offset with a noise draw, digitised as the ADC treats a sample without signal (as "
            "simulate_external_trigger gives them). Records are stamped and summed like the other records. A "
            "window that starts before time 0 is handled for all pixels at once by early_handling (WARN writes "
            "one line per trigger); where it drops the window, the trigger has no records and its first_record "
            "is -1, so pair triggers and records through first_record, not by position.\n\n"
            "Draws, in this order: the sampling phase (jitter -1); then for each pixel with PEs, in pixel order, "
            "the PMT model's draws and the ADC's noise draws; then for each camera trigger in time order, for "
            "each pixel in pixel order, one normal draw per filled window sample in window order. Windows that "
            "early_handling drops draw nothing. Two cameras built with the same seed give the same events. The "
            "inputs are checked before anything is drawn: a call that fails on them leaves the random engine as "
            "it was.",
        .examples = ">>> trigger = PatchTrigger(neighbour_patches(x, y), pixel_clip=120.0, threshold=400.0)\n"
                    ">>> records, triggers = camera.simulate_events(channels, times, trigger, len(x))\n"
                    ">>> table = records.to_numpy()\n"
                    ">>> for time, patch, first in triggers:\n"
                    "...     if first >= 0:  # -1: early_handling dropped the window\n"
                    "...         pixels = table[first : first + len(x)]  # pixels 0 to len(x) - 1"});
}

inline std::string neighbour_patches_doc() {
    return numpydoc(FullDoc{
        .summary = "One trigger patch per pixel from the pixel positions: the pixel, then its direct neighbours.",
        .params = {{"x", "numpy.typing.ArrayLike", "One-dimensional x coordinates of the pixels, one per pixel"},
                   {"y", "numpy.typing.ArrayLike", "One-dimensional y coordinates of the pixels, as long as x"}},
        .returns = {{"list[list[int]]",
                     "For pixel p (in pixel order): p first, then the pixels closer to it than 1.5 times the "
                     "smallest distance between two pixels, in increasing pixel order. On a hexagonal grid these are "
                     "the 6 surrounding pixels, on a square grid the 8 (diagonals included)"}},
        .raises = {{"ValueError",
                    "If the lengths differ, there are fewer than 2 pixels, a coordinate is not finite, two pixels "
                    "are at the same position, or the layout spans more than 2^30 times its smallest distance"}},
        .notes = "Works for any layout; a uniform grid hash finds the smallest distance and the neighbours in "
                 "expected linear time.",
        .examples = ">>> neighbour_patches([0.0, 1.0, 2.0], [0.0, 0.0, 0.0])\n[[0, 1], [1, 0, 2], [2, 1]]"});
}

// --- registration ---------------------------------------------------------------------------

inline void register_patch_trigger(py::module_& m) {
    using namespace camera_detail;
    // The class has no setters: after construction its state is read only through the read-only
    // properties and __repr__.
    py::class_<PatchTrigger>(m, "PatchTrigger", patch_trigger_doc().c_str())
        .def(py::init(
                 [](const PatchList& patches, double pixel_clip, double threshold, const OptionalArrayLike& baseline) {
                     // patches_from and baseline_from run before the constructor, so their
                     // TypeError, OverflowError and ValueError come first; rules they do not
                     // check, such as an empty patch or a repeated pixel, are left to the
                     // constructor.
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

// Every Python object is read before the unlocked call and the result is packed after it, so the
// lambda touches only C++ vectors, the trigger and the camera.
inline std::pair<FlashCamTriggers, RecordArray> simulate_events(FlashCam& camera, const ArrayLike& channels,
                                                                const ArrayLike& times, const PatchTrigger& trigger,
                                                                int num_pixels) {
    // The lengths of channels and times are not compared here; the core call checks them along
    // with the ranges named in the docstring.
    const std::vector<std::int32_t> channel_of = channels_from(channels);
    const std::vector<double> time_of = times_from(times);
    FlashCam::Events events =
        unlocked(&camera, [&] { return camera.simulate_events(channel_of, time_of, trigger, num_pixels); });
    // The triggers are packed before the records are moved out of events; the records leave as the
    // opaque FlashCamTriggers vector, the triggers as a NumPy array.
    RecordArray triggers = camera_detail::to_numpy(events.triggers);
    return {std::move(events.records), std::move(triggers)};
}

// Added to the FlashCam class after its other methods.
inline void register_camera_events(py::module_& m) {
    // Wraps the FlashCam class already on the module; m.attr raises if register_flashcam has not
    // run, which is why this registration comes after it.
    auto cl = py::reinterpret_borrow<py::class_<FlashCam>>(m.attr("FlashCam"));
    // Since simulate_events takes FlashCam& first, def on the class binds it as a method of
    // FlashCam instances.
    cl.def("simulate_events", &simulate_events, py::arg("channels"), py::arg("times"), py::arg("trigger"),
           py::arg("num_pixels"), simulate_events_doc().c_str());
}

// Follows simulate_events: both coordinate arrays are read first, and the core compares their
// lengths and checks their values.
inline PatchLists neighbour_patches(const ArrayLike& x, const ArrayLike& y) {
    const std::vector<double> xs = camera_detail::coordinates_from(x, "x");
    const std::vector<double> ys = camera_detail::coordinates_from(y, "y");
    // Unlike the camera call, unlocked gets no object here, only the computation.
    const auto patches = unlocked([&] { return deravirazev::neighbour_patches(xs, ys); });
    return camera_detail::to_lists(patches);
}

inline void register_geometry(py::module_& m) {
    // A module-level function, unlike simulate_events, which is attached to FlashCam.
    m.def("neighbour_patches", &neighbour_patches, py::arg("x"), py::arg("y"), neighbour_patches_doc().c_str());
}

}  // namespace deravirazev::python
