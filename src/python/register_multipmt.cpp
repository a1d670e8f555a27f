// MultiPMT: the record of one time-over-threshold hit and the camera.
#include "register.h"

#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include "convert.h"
#include "docstrings.h"

#include <filesystem>

#include "deravirazev/MultiPMT.h"

namespace deravirazev::python {

namespace {

using Path = std::filesystem::path;

// Builds a fresh dict on each call, with keys spelled like the constructor's keyword arguments,
// and one entry per field of MultiPMT::Settings.
py::typing::Dict<py::str, py::object> settings_dict(const MultiPMT::Settings& s) {
    py::typing::Dict<py::str, py::object> d;
    d["time_spectrum"] = s.time_spectrum;
    d["amplitude_spectrum"] = s.amplitude_spectrum;
    d["pmt_time_step"] = s.pmt_time_step;
    d["tot_step"] = s.tot_step;
    d["tot_pulse_shape"] = s.tot_pulse_shape;
    d["tot_threshold"] = s.tot_threshold;
    d["tot_dead_time"] = s.tot_dead_time;
    d["tot_noise"] = s.tot_noise;
    d["tot_jitter"] = s.tot_jitter;
    d["adc_step"] = s.adc_step;
    d["adc_pulse_shape"] = s.adc_pulse_shape;
    d["adc_jitter"] = s.adc_jitter;
    d["adc_gain"] = s.adc_gain;
    d["adc_offset"] = s.adc_offset;
    d["adc_noise"] = s.adc_noise;
    d["adc_clip"] = s.adc_clip;
    d["sample_delay"] = s.sample_delay;
    d["seed"] = s.seed;
    return d;
}

}  // namespace

// module_local keeps the binding private to this extension; the four fields are plain read-write
// attributes, and unlike FlashCamTrigger there is no waveform.
void register_multipmt_trigger(py::module_& m) {
    py::class_<MultiPMTTrigger>(m, "MultiPMTTrigger", py::module_local())
        .def_readwrite("time", &MultiPMTTrigger::time, "Trigger time in seconds")
        .def_readwrite("channel", &MultiPMTTrigger::channel, "Channel number")
        .def_readwrite("time_over_threshold", &MultiPMTTrigger::time_over_threshold, "Time over threshold in seconds")
        .def_readwrite("adc_sample", &MultiPMTTrigger::adc_sample, "ADC sample in LSB");
}

void register_multipmt(py::module_& m) {
    py::class_<MultiPMT> cl(m, "MultiPMT");
    // The 18 template types pair with the py::arg names by position; both pulse shapes,
    // tot_pulse_shape and adc_pulse_shape, are Path arguments next to amplitude_spectrum, so a
    // swap between them would still compile.
    cl.def(py::init<const Path&, const Path&, double, double, const Path&, double, double, double, double, double,
                    const Path&, int, double, double, double, double, double, int>(),
           py::arg("time_spectrum"), py::arg("amplitude_spectrum"), py::arg("pmt_time_step"), py::arg("tot_step"),
           py::arg("tot_pulse_shape"), py::arg("tot_threshold"), py::arg("tot_dead_time"), py::arg("tot_noise"),
           py::arg("tot_jitter"), py::arg("adc_step"), py::arg("adc_pulse_shape"), py::arg("adc_jitter"),
           py::arg("adc_gain"), py::arg("adc_offset"), py::arg("adc_noise"), py::arg("adc_clip"),
           py::arg("sample_delay"), py::arg("seed"), multipmt_init_doc().c_str());
    // Only the self-triggered simulate is bound for this camera; no simulate_external_trigger is
    // registered, unlike FlashCam.
    def_list_and_array(cl, "simulate", &simulate_list<MultiPMT>, &simulate_array<MultiPMT>, &multipmt_simulate_doc,
                       py::arg("pe_times"), py::arg("channel") = 0);
    cl.def("calibrate_delay", &calibrate_delay<MultiPMT>, py::arg("num_pes"), py::arg("num_sim"),
           calibrate_delay_doc().c_str());
    cl.def("simulate_pe_list", &simulate_pe_list<MultiPMT>, py::arg("pe_list"), multipmt_pe_list_doc().c_str());
    // weights defaults to None, so callers may pass just channels and times.
    cl.def("simulate_pe_arrays", &simulate_pe_arrays<MultiPMT>, py::arg("channels"), py::arg("times"),
           py::arg("weights") = py::none(), multipmt_pe_arrays_doc().c_str());
    // A new dict is built per access, so it is a snapshot and editing it changes nothing in the
    // camera.
    cl.def_property_readonly(
        "settings", [](const MultiPMT& c) { return settings_dict(c.settings()); }, settings_doc("MultiPMT").c_str());
}

}  // namespace deravirazev::python
