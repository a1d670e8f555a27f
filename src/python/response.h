/*
 * Turns a camera's settings, and the averages its settings imply, into Python values. The two
 * settings_dict overloads copy each field of a FlashCam or a MultiPMT into a new str-keyed dict,
 * and def_settings exposes that dict as a read-only property on a camera class. register_response
 * adds module functions that take either camera through the AnyCamera variant, fetch its Response
 * through response_of, and return one number from it. opaque.h must come before the pybind11 STL
 * headers.
 */
#pragma once
// The cameras' settings as a dict, and what they imply on average (deravirazev/Response.h):
// the numbers a study converts its records with.
#include "opaque.h"

// After the opaque declarations, which the std::vector casters of stl.h must not override.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "deravirazev/Response.h"
#include "docstrings.h"

namespace deravirazev::python {

using SettingsDict = py::typing::Dict<py::str, py::object>;

// Each field is converted to a Python object as it is assigned, so the dict owns copies and
// editing it leaves the camera unchanged. The keys follow the settings property's docstring, which
// promises that FlashCam(**camera.settings) rebuilds the camera, so a renamed or new setting has
// to be added here as well.
inline SettingsDict settings_dict(const FlashCam::Settings& s) {
    SettingsDict d;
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
    // Built item by item, so the dict always holds a plain Python list of ints, whatever container
    // trigger_kernel is.
    py::list kernel;
    for (const int k : s.trigger_kernel) kernel.append(k);
    d["trigger_kernel"] = kernel;
    d["adc_threshold"] = s.adc_threshold;
    d["trigger_norm"] = s.trigger_norm;
    d["trigger_offset"] = s.trigger_offset;
    d["seed"] = s.seed;
    d["early_handling"] = s.early_handling;
    return d;
}

// The MultiPMT counterpart has no list-valued setting, so every field is assigned directly.
inline SettingsDict settings_dict(const MultiPMT::Settings& s) {
    SettingsDict d;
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

// The docstring is built when the property is defined. With camera "MultiPMT" it ends in
// "MultiPMT(**camera.settings) builds a camera that gives the same records." Each read of the
// property builds a new dict.
template <typename Camera>
void def_settings(py::class_<Camera>& cl, const char* camera) {
    const std::string doc = std::string("The keyword arguments this ") + camera +
                            " was built with, as a new dict (spectra and pulse shapes as paths): " + camera +
                            "(**camera.settings) builds a camera that gives the same records.";
    cl.def_property_readonly("settings", [](const Camera& c) { return settings_dict(c.settings()); }, doc.c_str());
}

using AnyCamera = std::variant<const FlashCam*, const MultiPMT*>;

// std::visit calls response() on whichever camera pointer the variant holds, so a single Python
// function can accept a FlashCam or a MultiPMT.
inline Response response_of(const AnyCamera& camera) {
    return std::visit([](const auto* c) { return c->response(); }, camera);
}

inline void register_response(py::module_& m) {
    // Used as the type text of the camera parameter in the docstrings of every function below that
    // takes either camera.
    constexpr std::string_view camera_param = "FlashCam or MultiPMT";
    m.def(
        "transit_delay", [](const AnyCamera& c) { return response_of(c).delay.mean; }, py::arg("camera"),
        numpydoc("Mean PMT transit delay of the camera's time spectrum, in seconds.\n\n"
                 "Every PE is moved by a delay drawn from this spectrum before it reaches the PMT grid, so "
                 "record and hit times include it (the grid adds on average half a PMT step less).",
                 {{"camera", camera_param, "The camera whose settings are read."}}, {"float", "Mean delay, s."})
            .c_str());
    // The spread is the square root of the stored variance. For example, a variance of 4e-18 s^2
    // gives 2e-9 s.
    m.def(
        "transit_delay_spread", [](const AnyCamera& c) { return std::sqrt(response_of(c).delay.variance); },
        py::arg("camera"),
        numpydoc("Standard deviation of the PMT transit delay (the transit-time spread), in seconds.",
                 {{"camera", camera_param, "The camera whose settings are read."}},
                 {"float", "Standard deviation of the delay, s."})
            .c_str());
    // Delegates to Response::single_pe_charge, which the docstring describes as a mean in intsum
    // units.
    m.def(
        "single_pe_charge", [](const AnyCamera& c) { return response_of(c).single_pe_charge(); }, py::arg("camera"),
        numpydoc("Mean charge of one PE in intsum units, in LSB.\n\n"
                 "The sum above the baseline of the ADC samples of one PE's pulse, averaged over the amplitude "
                 "spectrum and the sampling phase: gain x mean amplitude x pulse area / adc_step. A FlashCam "
                 "record's intsum holds this per PE when its window holds the whole pulse and no sample is "
                 "clipped. For a MultiPMT, the same sum over its ADC's samples (adc_gain).",
                 {{"camera", camera_param, "The camera whose settings are read."}},
                 {"float", "Mean single-PE charge, LSB."})
            .c_str());
    // Delegates to Response::excess_noise_factor, which the docstring defines as E[a^2] / E[a]^2.
    m.def(
        "excess_noise_factor", [](const AnyCamera& c) { return response_of(c).excess_noise_factor(); },
        py::arg("camera"),
        numpydoc("Excess noise factor of the amplitude spectrum: E[a^2] / E[a]^2, 1 plus the relative variance "
                 "of the single-PE charge.\n\n"
                 "The charge of N PEs spreads by sqrt(ENF / N) relative to its mean for a Poisson N, and by "
                 "sqrt((ENF - 1) / N) for a fixed N, before electronic noise.",
                 {{"camera", camera_param, "The camera whose settings are read."}},
                 {"float", "Excess noise factor (dimensionless, at least 1)."})
            .c_str());
    // Delegates to Response::pulse_area. For a MultiPMT, the docstring says it is taken from
    // adc_pulse_shape.
    m.def(
        "pulse_area", [](const AnyCamera& c) { return response_of(c).pulse_area(); }, py::arg("camera"),
        numpydoc("Time integral of the ADC pulse shape, in seconds: its samples summed times pmt_time_step.\n\n"
                 "A PE of amplitude a raises the ADC's level by gain x a x pulse area, spread over the pulse: in "
                 "ADC samples, pulse_area(camera) / adc_step.",
                 {{"camera", camera_param, "The camera whose settings are read (MultiPMT: its adc_pulse_shape)."}},
                 {"float", "Pulse area, s (pulse shape units x s)."})
            .c_str());
    // Takes a FlashCam only, so passing a MultiPMT fails pybind11's argument matching with a
    // TypeError.
    m.def(
        "trigger_peak", [](const FlashCam& c) { return c.response().trigger_peak(); }, py::arg("camera"),
        numpydoc("Peak of the trigger filter's output for one PE of mean amplitude, in LSB.\n\n"
                 "The largest value over time of the ADC samples above the baseline filtered with trigger_kernel "
                 "and divided by trigger_norm, at the most favourable sampling phase: adc_threshold over this is "
                 "the pixel trigger's threshold in PEs, and a PatchTrigger threshold over it that of a patch.",
                 {{"camera", "FlashCam", "The camera whose settings are read."}},
                 {"float", "Single-PE peak of the filtered, normalised signal, LSB."})
            .c_str());
    // The rate is passed unchanged to baseline_mean, in Hz.
    m.def(
        "baseline", [](const AnyCamera& c, double rate) { return response_of(c).baseline_mean(rate); },
        py::arg("camera"), py::arg("rate"),
        numpydoc("Mean ADC level under Poisson background PEs, in LSB (Campbell's theorem).\n\n"
                 "offset + gain x rate x mean amplitude x pulse area: what PatchTrigger's baseline should be "
                 "for a pixel with this background rate. Clipping is not modelled.",
                 {{"camera", camera_param, "The camera whose settings are read."},
                  {"rate", "float", "Background PE rate of the channel, Hz."}},
                 {"float", "Mean ADC sample, LSB."})
            .c_str());
    // Same argument as baseline, but the result is in LSB^2, not LSB.
    m.def(
        "baseline_variance", [](const AnyCamera& c, double rate) { return response_of(c).baseline_variance(rate); },
        py::arg("camera"), py::arg("rate"),
        numpydoc("Variance of one ADC sample under Poisson background PEs, in LSB^2 (Campbell's theorem).\n\n"
                 "gain^2 x rate x pmt_time_step x E[a^2] x (sum of the squared pulse samples), plus the "
                 "electronic noise squared and 1/12 for the rounding to whole LSB. Clipping is not modelled.",
                 {{"camera", camera_param, "The camera whose settings are read."},
                  {"rate", "float", "Background PE rate of the channel, Hz."}},
                 {"float", "Variance of a sample, LSB^2."})
            .c_str());
    m.def(
        "background_pes",
        [](const FlashCam& c, double rate, std::optional<double> window) {
            // Bound as a reference, so the settings are read without being copied.
            const FlashCam::Settings& s = c.settings();
            // The optional is tested for presence, not value, so an explicit window of 0.0 is used
            // as given. With no window, 128 waveform_samples at an adc_step of 4e-9 s give a
            // window of 5.12e-7 s.
            return Response::background_pes(rate, window ? *window : s.waveform_samples * s.adc_step);
        },
        py::arg("camera"), py::arg("rate"), py::arg("window") = py::none(),
        numpydoc("Mean number of background PEs in a readout window.\n\n"
                 "rate x window. Their mean charge in the window's intsum is this times single_pe_charge, "
                 "the background charge to subtract from a window's intsum.",
                 {{"camera", "FlashCam", "The camera whose settings are read."},
                  {"rate", "float", "Background PE rate of the channel, Hz."},
                  {"window", "float, optional", "Window length, s; default waveform_samples x adc_step."}},
                 {"float", "Mean number of PEs."})
            .c_str());
}

}  // namespace deravirazev::python
