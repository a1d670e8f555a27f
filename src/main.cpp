// The Python module: one function per bound area, called in registration order (the order of
// the module's attributes). The pieces they share live in src/python/.
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "python/bulk.h"
#include "python/camera_trigger.h"
#include "python/convert.h"
#include "python/docstrings.h"
#include "python/handout.h"
#include "python/opaque.h"
#include "python/response.h"
#include "python/vector_binding.h"

#include <climits>
#include <filesystem>
#include <vector>

#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "deravirazev/TriggerRecords.h"

namespace deravirazev::python {
namespace {

using Path = std::filesystem::path;

// Numbers: a Python list converts to these wherever one is expected.
template <typename Vector>
void bind_number_vector(py::module_& m, const char* name) {
    bind_opaque_vector<Vector>(m, name);
    py::implicitly_convertible<py::list, Vector>();
}

// Any other sequence of integers (a tuple, a NumPy integer array, a range) converts to an
// IntVector too. Every item must be an integer (have __index__) within the range of int: a
// float is refused rather than truncated, and so are strings and bytes.
class IntSequence : public py::object {
public:
    static bool accepts(PyObject* object) {
        if (PyList_Check(object) || PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) ||
            !PySequence_Check(object)) {
            return false;
        }
        const Py_ssize_t n = PySequence_Size(object);
        if (n < 0) {
            PyErr_Clear();  // a zero-dimensional array has no length
            return false;
        }
        for (Py_ssize_t k = 0; k < n; ++k) {
            const auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(object, k));
            if (!item || PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
                PyErr_Clear();
                return false;
            }
            const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
            int overflow = 0;
            const long value = number ? PyLong_AsLongAndOverflow(number.ptr(), &overflow) : -1;
            if (PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                return false;
            }
            if (overflow != 0 || value < INT_MIN || value > INT_MAX) return false;
        }
        return true;
    }
    PYBIND11_OBJECT_DEFAULT(IntSequence, py::object, accepts)
};

void register_number_vectors(py::module_& m) {
    bind_number_vector<std::vector<double>>(m, "DoubleVector");
    bind_number_vector<std::vector<int>>(m, "IntVector");
    py::implicitly_convertible<IntSequence, std::vector<int>>();
    bind_number_vector<std::vector<unsigned short>>(m, "uint16Vector");
}

void register_record_vectors(py::module_& m) {
    bind_opaque_vector<FlashCamTriggers>(m, "FlashCamTriggerVector")
        .def("to_numpy", py::overload_cast<const FlashCamTriggers&>(&to_numpy), flashcam_to_numpy_doc().c_str());
    bind_opaque_vector<MultiPMTTriggers>(m, "MultiPMTTriggerVector")
        .def("to_numpy", py::overload_cast<const MultiPMTTriggers&>(&to_numpy), multipmt_to_numpy_doc().c_str());
}

void register_pe_list_vector(py::module_& m) { bind_opaque_vector<PEList>(m, "PEListVector"); }

// Before FlashCam: its constructor's default argument is converted at registration.
void register_early_handling(py::module_& m) {
    py::enum_<FlashCam::EarlyHandling>(m, "EarlyHandling")
        .value("IGNORE", FlashCam::EarlyHandling::IGNORE, "Ignore early triggers")
        .value("ZERO", FlashCam::EarlyHandling::ZERO, "Clamp early triggers to zero")
        .value("WARN", FlashCam::EarlyHandling::WARN, "Warn and ignore early triggers")
        .value("THROW", FlashCam::EarlyHandling::THROW, "Throw on early triggers")
        .export_values();
}

void register_flashcam_trigger(py::module_& m) {
    py::class_<FlashCamTrigger>(m, "FlashCamTrigger", py::module_local())
        .def_readwrite("channel", &FlashCamTrigger::channel, "Channel number")
        .def_readwrite("trigger_time_s", &FlashCamTrigger::trigger_time_s, "Seconds since run start")
        .def_readwrite("trigger_time_ticks", &FlashCamTrigger::trigger_time_ticks,
                       "Ticks since last full second (tick = 4ns)")
        .def_readwrite("baseline", &FlashCamTrigger::baseline, "Baseline in LSB")
        .def_readwrite("intsum", &FlashCamTrigger::intsum, "Waveform sum in LSB")
        .def_property("waveform", py::cpp_function(&handout::waveform_view),
                      py::cpp_function([](FlashCamTrigger& record, const std::vector<unsigned short>& value) {
                          record.waveform = value;
                      }),
                      "ADC samples in LSB")
        .def_readonly_static("SECONDS_PER_TICK", &FlashCamTrigger::SECONDS_PER_TICK,
                             "Number of seconds per tick (4ns)");
}

void register_flashcam(py::module_& m) {
    py::class_<FlashCam> cl(m, "FlashCam");
    cl.def(py::init<const Path&, const Path&, double, double, const Path&, int, double, double, double, double, double,
                    int, int, std::vector<int>, int, int, int, int, FlashCam::EarlyHandling>(),
           py::arg("time_spectrum"), py::arg("amplitude_spectrum"), py::arg("pmt_time_step"), py::arg("adc_step"),
           py::arg("pulse_shape"), py::arg("jitter"), py::arg("gain"), py::arg("offset"), py::arg("preamp_clip"),
           py::arg("noise"), py::arg("clip"), py::arg("waveform_samples"), py::arg("retrigger_offset"),
           py::arg("trigger_kernel"), py::arg("adc_threshold"), py::arg("trigger_norm"), py::arg("trigger_offset"),
           py::arg("seed"), py::arg("early_handling") = FlashCam::EarlyHandling::WARN, flashcam_init_doc().c_str());
    def_list_and_array(cl, "simulate", &simulate_list<FlashCam>, &simulate_array<FlashCam>, &flashcam_simulate_doc,
                       py::arg("pe_times"), py::arg("channel") = 0);
    def_list_and_array(cl, "simulate_external_trigger", &simulate_external_trigger_list<FlashCam>,
                       &simulate_external_trigger_array<FlashCam>, &flashcam_external_doc, py::arg("pe_times"),
                       py::arg("trigger_times"), py::arg("readout_window"), py::arg("channel") = 0);
    cl.def("calibrate_delay", &calibrate_delay<FlashCam>, py::arg("num_pes"), py::arg("num_sim"),
           calibrate_delay_doc().c_str());
    cl.def("simulate_pe_list", &simulate_pe_list<FlashCam>, py::arg("pe_list"),
           simulate_pe_list_doc("FlashCam", docs::flashcam_records).c_str());
    cl.def("simulate_pe_arrays", &simulate_pe_arrays<FlashCam>, py::arg("channels"), py::arg("times"),
           simulate_pe_arrays_doc("FlashCam", docs::flashcam_records).c_str());
    def_settings(cl, "FlashCam");
}

void register_multipmt_trigger(py::module_& m) {
    py::class_<MultiPMTTrigger>(m, "MultiPMTTrigger", py::module_local())
        .def_readwrite("time", &MultiPMTTrigger::time, "Trigger time in seconds")
        .def_readwrite("channel", &MultiPMTTrigger::channel, "Channel number")
        .def_readwrite("time_over_threshold", &MultiPMTTrigger::time_over_threshold, "Time over threshold in seconds")
        .def_readwrite("adc_sample", &MultiPMTTrigger::adc_sample, "ADC sample in LSB");
}

void register_multipmt(py::module_& m) {
    py::class_<MultiPMT> cl(m, "MultiPMT");
    cl.def(py::init<const Path&, const Path&, double, double, const Path&, double, double, double, double, double,
                    const Path&, int, double, double, double, double, double, int>(),
           py::arg("time_spectrum"), py::arg("amplitude_spectrum"), py::arg("pmt_time_step"), py::arg("tot_step"),
           py::arg("tot_pulse_shape"), py::arg("tot_threshold"), py::arg("tot_dead_time"), py::arg("tot_noise"),
           py::arg("tot_jitter"), py::arg("adc_step"), py::arg("adc_pulse_shape"), py::arg("adc_jitter"),
           py::arg("adc_gain"), py::arg("adc_offset"), py::arg("adc_noise"), py::arg("adc_clip"),
           py::arg("sample_delay"), py::arg("seed"), multipmt_init_doc().c_str());
    def_list_and_array(cl, "simulate", &simulate_list<MultiPMT>, &simulate_array<MultiPMT>, &multipmt_simulate_doc,
                       py::arg("pe_times"), py::arg("channel") = 0);
    cl.def("calibrate_delay", &calibrate_delay<MultiPMT>, py::arg("num_pes"), py::arg("num_sim"),
           calibrate_delay_doc().c_str());
    cl.def("simulate_pe_list", &simulate_pe_list<MultiPMT>, py::arg("pe_list"),
           simulate_pe_list_doc("MultiPMT", docs::multipmt_records).c_str());
    cl.def("simulate_pe_arrays", &simulate_pe_arrays<MultiPMT>, py::arg("channels"), py::arg("times"),
           simulate_pe_arrays_doc("MultiPMT", docs::multipmt_records).c_str());
    def_settings(cl, "MultiPMT");
}

void register_pe_list_helpers(py::module_& m) {
    m.def("generate_pe_list", &generate_pe_list, py::arg("num_channels"), py::arg("pes_per_channel"),
          py::arg("time_interval"), generate_pe_list_doc().c_str());
}

}  // namespace
}  // namespace deravirazev::python

// The core is imported as deravirazev._core and re-exported by the package, whose name its
// classes and functions carry: pybind11 takes __module__ (and the names in the signatures it
// writes into docstrings) from the module's __name__ at registration.
PYBIND11_MODULE(_core, m) {
    using namespace deravirazev::python;
    const py::object own_name = m.attr("__name__");
    m.attr("__name__") = "deravirazev";
    register_number_vectors(m);
    register_record_vectors(m);
    register_pe_list_vector(m);
    register_early_handling(m);
    register_flashcam_trigger(m);
    register_flashcam(m);
    register_multipmt_trigger(m);
    register_multipmt(m);
    register_pe_list_helpers(m);
    register_patch_trigger(m);
    register_camera_events(m);
    register_geometry(m);
    register_response(m);
    m.attr("__name__") = own_name;
    m.attr("__version__") = DERAVIRAZEV_VERSION;
}
