// FlashCam: the early-trigger policy, the record of one readout window and the camera.
#include "register.h"

#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include "convert.h"
#include "docstrings.h"
#include "handout.h"

#include <filesystem>
#include <vector>

#include "deravirazev/FlashCam.h"

namespace deravirazev::python {

namespace {

using Path = std::filesystem::path;

// Builds a fresh dict from the camera's Settings on each call; each key is spelled exactly like
// the matching constructor keyword argument, so a key renamed here or there no longer lines up
// with the other.
py::typing::Dict<py::str, py::object> settings_dict(const FlashCam::Settings& s) {
    py::typing::Dict<py::str, py::object> d;
    // Path-valued fields such as this one are converted by the caster from
    // pybind11/stl/filesystem.h, which is included above.
    d["time_spectrum"] = s.time_spectrum;
    d["amplitude_spectrum"] = s.amplitude_spectrum;
    d["pmt_time_step"] = s.pmt_time_step;
    d["adc_step"] = s.adc_step;
    d["pulse_shape"] = s.pulse_shape;
    d["jitter"] = s.jitter;
    d["gain"] = s.gain;
    d["offset"] = s.offset;
    d["preamp_clip"] = s.preamp_clip;
    d["noise"] = s.noise;
    d["clip"] = s.clip;
    d["waveform_samples"] = s.waveform_samples;
    d["retrigger_offset"] = s.retrigger_offset;
    // The kernel is copied into a plain list one int at a time; an empty kernel gives an empty
    // list, and the list is new on each call, so editing it leaves the camera unchanged.
    py::list kernel;
    for (const int k : s.trigger_kernel) kernel.append(k);
    d["trigger_kernel"] = kernel;
    d["adc_threshold"] = s.adc_threshold;
    d["trigger_norm"] = s.trigger_norm;
    d["trigger_offset"] = s.trigger_offset;
    d["seed"] = s.seed;
    // Casting this value needs the EarlyHandling enum to be registered already; without it, the
    // conversion fails when the dict is built.
    d["early_handling"] = s.early_handling;
    return d;
}

}  // namespace

// Before FlashCam: its constructor's default argument is converted at registration.
void register_early_handling(py::module_& m) {
    // export_values also places IGNORE, ZERO, WARN and THROW directly on the module next to the
    // enum, as well as on the enum itself.
    py::enum_<FlashCam::EarlyHandling>(m, "EarlyHandling")
        .value("IGNORE", FlashCam::EarlyHandling::IGNORE, "Ignore early triggers")
        .value("ZERO", FlashCam::EarlyHandling::ZERO, "Clamp early triggers to zero")
        .value("WARN", FlashCam::EarlyHandling::WARN, "Warn and ignore early triggers")
        .value("THROW", FlashCam::EarlyHandling::THROW, "Throw on early triggers")
        .export_values();
}

void register_flashcam_trigger(py::module_& m) {
    // module_local keeps this binding private to this extension module, so another module that
    // binds FlashCamTrigger does not clash with it.
    py::class_<FlashCamTrigger>(m, "FlashCamTrigger", py::module_local())
        .def_readwrite("channel", &FlashCamTrigger::channel, "Channel number")
        .def_readwrite("trigger_time_s", &FlashCamTrigger::trigger_time_s, "Seconds since run start")
        .def_readwrite("trigger_time_ticks", &FlashCamTrigger::trigger_time_ticks,
                       "Ticks since last full second (tick = 4ns)")
        .def_readwrite("baseline", &FlashCamTrigger::baseline, "Baseline in LSB")
        .def_readwrite("intsum", &FlashCamTrigger::intsum, "Waveform sum in LSB")
        .def_property("waveform", py::cpp_function(&handout::waveform_view),
                      py::cpp_function([](FlashCamTrigger& record, const std::vector<unsigned short>& value) {
                          // Assigning replaces the whole waveform with a converted copy of the
                          // given sequence; reads go through handout::waveform_view instead.
                          record.waveform = value;
                      }),
                      "ADC samples in LSB")
        .def_readonly_static("SECONDS_PER_TICK", &FlashCamTrigger::SECONDS_PER_TICK,
                             "Number of seconds per tick (4ns)");
}

void register_flashcam(py::module_& m) {
    // The init template types and the py::arg names pair up by position, all 19 of them;
    // reordering one list without the other binds each name to the wrong type or value.
    py::class_<FlashCam> cl(m, "FlashCam");
    cl.def(py::init<const Path&, const Path&, double, double, const Path&, int, double, double, double, double, double,
                    int, int, std::vector<int>, int, int, int, int, FlashCam::EarlyHandling>(),
           py::arg("time_spectrum"), py::arg("amplitude_spectrum"), py::arg("pmt_time_step"), py::arg("adc_step"),
           py::arg("pulse_shape"), py::arg("jitter"), py::arg("gain"), py::arg("offset"), py::arg("preamp_clip"),
           py::arg("noise"), py::arg("clip"), py::arg("waveform_samples"), py::arg("retrigger_offset"),
           py::arg("trigger_kernel"), py::arg("adc_threshold"), py::arg("trigger_norm"), py::arg("trigger_offset"),
           py::arg("seed"), py::arg("early_handling") = FlashCam::EarlyHandling::WARN, flashcam_init_doc().c_str());
    // simulate is registered in its list form and its array form under one name; channel defaults
    // to 0.
    def_list_and_array(cl, "simulate", &simulate_list<FlashCam>, &simulate_array<FlashCam>, &flashcam_simulate_doc,
                       py::arg("pe_times"), py::arg("channel") = 0);
    // Unlike simulate, this form needs trigger_times and readout_window; only channel has a
    // default.
    def_list_and_array(cl, "simulate_external_trigger", &simulate_external_trigger_list<FlashCam>,
                       &simulate_external_trigger_array<FlashCam>, &flashcam_external_doc, py::arg("pe_times"),
                       py::arg("trigger_times"), py::arg("readout_window"), py::arg("channel") = 0);
    cl.def("calibrate_delay", &calibrate_delay<FlashCam>, py::arg("num_pes"), py::arg("num_sim"),
           calibrate_delay_doc().c_str());
    cl.def("simulate_pe_list", &simulate_pe_list<FlashCam>, py::arg("pe_list"), flashcam_pe_list_doc().c_str());
    // weights defaults to None, so only channels and times are required.
    cl.def("simulate_pe_arrays", &simulate_pe_arrays<FlashCam>, py::arg("channels"), py::arg("times"),
           py::arg("weights") = py::none(), flashcam_pe_arrays_doc().c_str());
    // The property rebuilds the dict on every access, so changes made to the returned dict never
    // reach the camera.
    cl.def_property_readonly(
        "settings", [](const FlashCam& c) { return settings_dict(c.settings()); }, settings_doc("FlashCam").c_str());
}

}  // namespace deravirazev::python
