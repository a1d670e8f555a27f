// What the cameras' settings imply on average (deravirazev/Response.h): the numbers a study
// converts its records with.
#include "register.h"

// After the opaque declarations, which the std::vector casters of stl.h must not override.
#include <pybind11/stl.h>

#include "docstrings.h"

#include <cmath>
#include <optional>
#include <variant>

#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "deravirazev/Response.h"

namespace deravirazev::python {

namespace {

using AnyCamera = std::variant<const FlashCam*, const MultiPMT*>;

// std::visit calls response() on whichever camera pointer the variant holds, so the functions
// below accept either a FlashCam or a MultiPMT through one argument type.
Response response_of(const AnyCamera& camera) {
    return std::visit([](const auto* c) { return c->response(); }, camera);
}

}  // namespace

void register_response(py::module_& m) {
    m.def(
        "transit_delay", [](const AnyCamera& c) { return response_of(c).delay.mean; }, py::arg("camera"),
        transit_delay_doc().c_str());
    // The spread is the square root of the delay variance: a variance of 4e-18 gives 2e-9.
    m.def(
        "transit_delay_spread", [](const AnyCamera& c) { return std::sqrt(response_of(c).delay.variance); },
        py::arg("camera"), transit_delay_spread_doc().c_str());
    m.def(
        "single_pe_charge", [](const AnyCamera& c) { return response_of(c).single_pe_charge(); }, py::arg("camera"),
        single_pe_charge_doc().c_str());
    m.def(
        "excess_noise_factor", [](const AnyCamera& c) { return response_of(c).excess_noise_factor(); },
        py::arg("camera"), excess_noise_factor_doc().c_str());
    m.def(
        "pulse_area", [](const AnyCamera& c) { return response_of(c).pulse_area(); }, py::arg("camera"),
        pulse_area_doc().c_str());
    // This one takes a FlashCam only, so passing a MultiPMT fails argument conversion with a
    // TypeError instead of reaching response().
    m.def(
        "trigger_peak", [](const FlashCam& c) { return c.response().trigger_peak(); }, py::arg("camera"),
        trigger_peak_doc().c_str());
    // Both baseline functions take the rate as a second argument and pass it straight to Response,
    // with no check here.
    m.def(
        "baseline", [](const AnyCamera& c, double rate) { return response_of(c).baseline_mean(rate); },
        py::arg("camera"), py::arg("rate"), baseline_doc().c_str());
    m.def(
        "baseline_variance", [](const AnyCamera& c, double rate) { return response_of(c).baseline_variance(rate); },
        py::arg("camera"), py::arg("rate"), baseline_variance_doc().c_str());
    m.def(
        "background_pes",
        [](const FlashCam& c, double rate, std::optional<double> window) {
            // With no window given, the readout window defaults to waveform_samples times
            // adc_step: 128 samples at adc_step 4e-9 give 5.12e-7.
            const FlashCam::Settings& s = c.settings();
            return Response::background_pes(rate, window ? *window : s.waveform_samples * s.adc_step);
        },
        py::arg("camera"), py::arg("rate"), py::arg("window") = py::none(), background_pes_doc().c_str());
}

}  // namespace deravirazev::python
