// deravirazev.sources (deravirazev/Sources.h): PE lists drawn from a seed, as NumPy arrays.
// The draws run without the interpreter lock, straight into the arrays handed back.
#include "register.h"

// After the opaque declarations, which the std::vector casters of stl.h must not override.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bulk.h"
#include "docstrings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "deravirazev/Random.h"
#include "deravirazev/Sources.h"

namespace deravirazev::python {

namespace {

using sources::Afterpulse;

// The cameras cast their int seed to the engine's 32 bits; the same here, for every seed that
// names one engine state.
std::uint32_t seed_from(long long seed) {
    // Negative seeds down to INT32_MIN are accepted and wrap modulo 2**32 in the cast, so -1 and
    // 4294967295 both give engine seed 4294967295; anything outside the range is rejected instead
    // of being truncated.
    if (seed < INT32_MIN || seed > static_cast<long long>(UINT32_MAX)) {
        throw py::value_error("seed must be in [-2**31, 2**32) (got " + std::to_string(seed) + ").");
    }
    return static_cast<std::uint32_t>(seed);
}

// A one-dimensional float64 copy of anything NumPy reads as numbers.
std::vector<double> doubles_from(py::handle object, const std::string& what) {
    // Lists, tuples and arrays are checked by dtype kind first, so booleans, strings or complex
    // numbers get a clear message; other objects go straight to the forcecast conversion below.
    if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()) || py::isinstance<py::array>(object)) {
        const py::array array = bulk_detail::as_ndarray(object);
        // Nested lists such as [[1, 2]] are rejected here with the number of dimensions they have.
        if (array.ndim() != 1) {
            throw py::value_error(what + " must be one-dimensional (got " + std::to_string(array.ndim()) +
                                  " dimensions).");
        }
        const char kind = array.dtype().kind();
        if (kind != 'f' && kind != 'i' && kind != 'u') {
            throw py::value_error(what + " must be numbers (got an array of dtype " +
                                  std::string(py::str(array.dtype())) + ").");
        }
    }
    const auto array = py::array_t<double, py::array::forcecast>::ensure(object);
    if (!array) {
        PyErr_Clear();
        throw py::value_error(what + " must be a one-dimensional sequence of numbers (got " +
                              bulk_detail::type_name(object) + ").");
    }
    // A bare scalar such as 5.0 converts to a zero-dimensional array and is rejected here with "0
    // dimensions".
    if (array.ndim() != 1) {
        throw py::value_error(what + " must be one-dimensional (got " + std::to_string(array.ndim()) + " dimensions).");
    }
    // Elements are copied one at a time through a strided view, so sliced input such as a[::2] is
    // read correctly.
    std::vector<double> values(static_cast<std::size_t>(array.shape(0)));
    const auto view = array.unchecked<1>();
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
        values[static_cast<std::size_t>(i)] = view(i);
    }
    return values;
}

// The array's contents are left unset, so each caller writes all n elements.
template <typename T>
py::array_t<T> new_array(std::size_t n) {
    return py::array_t<T>(static_cast<py::ssize_t>(n));
}

py::array_t<double> array_of(const std::vector<double>& values) {
    py::array_t<double> array = new_array<double>(values.size());
    // The copy is skipped for an empty vector, because data() may then be null and memcpy with a
    // null pointer is undefined even for zero bytes.
    if (!values.empty()) {
        std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return array;
}

// The genuine coincidence rates of a module at multiplicity 2, 3, 4 and 5, Hz.
py::tuple default_multiplicity_rates() { return py::make_tuple(568.0, 49.1, 5.48, 0.48); }
// 2e-9 is the default time_sigma for both correlated_decays and module_background.
constexpr double default_time_sigma = 2e-9;

// Summarises the delay table by its first and last delays and its number of points rather than
// printing every point.
std::string repr(const Afterpulse& c) {
    std::ostringstream out;
    out << "Afterpulse(probability=" << c.probability << ", delays " << c.delay_times.front() << " to "
        << c.delay_times.back() << " s in " << c.delay_times.size() << " points, weight=" << c.weight << ")";
    return out.str();
}

// A callable of the pair cosines, or None; only names what the stub should show.
class OptionalPairRate : public py::object {
public:
    // Every object is accepted at conversion, so a non-callable reaches pair_weights_from, which
    // reports it with the pair_rate name.
    static bool accepts(PyObject* /*object*/) { return true; }
    PYBIND11_OBJECT_DEFAULT(OptionalPairRate, py::object, accepts)
};

}  // namespace
}  // namespace deravirazev::python

namespace pybind11::detail {
// This specialisation only changes the type text that pybind11 shows in signatures for the
// pair_rate argument.
template <>
struct handle_type_name<deravirazev::python::OptionalPairRate> {
    static constexpr auto name =
        const_name("collections.abc.Callable[[numpy.typing.NDArray[numpy.float64]], numpy.typing.ArrayLike] | None");
};
}  // namespace pybind11::detail

namespace deravirazev::python {
namespace {

// The PMT directions as num_pmts x 3 numbers, row-major: the module's own by default.
std::vector<double> directions_from(const py::object& directions) {
    // When directions is None, deravirazev.geometry is imported at call time and its
    // multipmt_directions() is used.
    const py::object given =
        directions.is_none() ? py::module_::import("deravirazev.geometry").attr("multipmt_directions")() : directions;
    const py::array array = bulk_detail::as_ndarray(given);
    const char kind = array.dtype().kind();
    // An array of shape (19, 3) passes; shape (3,) fails with the message "got shape (3)", and so
    // does a string dtype.
    if (array.ndim() != 2 || array.shape(1) != 3 || (kind != 'f' && kind != 'i' && kind != 'u')) {
        std::string shape;
        for (py::ssize_t d = 0; d < array.ndim(); ++d) {
            shape += (d > 0 ? ", " : "") + std::to_string(array.shape(d));
        }
        throw py::value_error("directions must be an (N, 3) array of numbers, one unit vector per PMT (got shape (" +
                              shape + ") of dtype " + std::string(py::str(array.dtype())) + ").");
    }
    // Requesting c_style makes a contiguous float64 copy when needed, so row i's x, y and z sit at
    // 3i, 3i+1 and 3i+2 of the returned vector.
    const auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    const auto* data = doubles.data();
    return {data, data + doubles.size()};
}

// The weight of every pair: pair_rate (or the template) at the pair cosines, checked here so
// that a message names pair_rate rather than the core's weights.
std::vector<double> pair_weights_from(const py::object& pair_rate, const std::vector<double>& cosines) {
    std::vector<double> weights(cosines.size());
    // With no callable given, the built-in template gives the weight of each cosine.
    if (pair_rate.is_none()) {
        std::ranges::transform(cosines, weights.begin(), sources::pair_rate_template);
        return weights;
    }
    if (!PyCallable_Check(pair_rate.ptr())) {
        throw py::type_error("pair_rate must be None or a callable of the pair cosines (got " +
                             bulk_detail::type_name(pair_rate) + ").");
    }
    // numpy.asarray accepts a list or an array from the callable; a scalar becomes
    // zero-dimensional and fails the check below, and so does a result of the wrong length.
    const py::object values = py::module_::import("numpy").attr("asarray")(pair_rate(array_of(cosines)), "float64");
    const auto array = py::array_t<double, py::array::forcecast>::ensure(values);
    if (!array || array.ndim() != 1 || static_cast<std::size_t>(array.shape(0)) != cosines.size()) {
        throw py::value_error("pair_rate must return one value per pair cosine (" + std::to_string(cosines.size()) +
                              " of them).");
    }
    const auto view = array.unchecked<1>();
    bool any = false;
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const double w = view(static_cast<py::ssize_t>(i));
        // NaN, infinities and negative values are rejected, and the message names the first such
        // value together with its cosine.
        if (!std::isfinite(w) || w < 0.0) {
            std::ostringstream message;
            message << "pair_rate gave " << w << " at cos theta = " << cosines[i]
                    << "; it must give finite values >= 0.";
            throw py::value_error(message.str());
        }
        any = any || w > 0.0;
        weights[i] = w;
    }
    // All-zero weights are rejected, since no pair could then be drawn.
    if (!any) {
        throw py::value_error("pair_rate is 0 at every pair; at least one pair must have a positive rate.");
    }
    return weights;
}

// Groups the arguments that correlated_decays and module_background share, so both build their
// decays through the same checks.
struct DecayArguments {
    long long num_modules;
    double duration;
    py::object directions;
    py::object multiplicity_rates;
    py::object pair_rate;
    double time_sigma;
    double start;
};

std::optional<sources::CorrelatedDecays> decays_from(const DecayArguments& a, std::uint32_t seed) {
    // The value is checked before the cast to size_t below, where -1 would otherwise wrap to a
    // huge module count.
    if (a.num_modules < 0) {
        throw py::value_error("num_modules must be >= 0 (got " + std::to_string(a.num_modules) + ").");
    }
    // All conversions, including the call to the user's pair_rate, run while the lock is still
    // held; only the construction at 433 runs without it.
    const std::vector<double> directions = directions_from(a.directions);
    const std::vector<double> cosines = sources::pair_cosines(directions);
    const std::vector<double> weights = pair_weights_from(a.pair_rate, cosines);
    const std::vector<double> rates = doubles_from(a.multiplicity_rates, "multiplicity_rates");
    std::optional<sources::CorrelatedDecays> decays;
    const py::gil_scoped_release release;
    // The number of PMTs per module is the number of direction rows: 57 doubles give 19.
    decays.emplace(static_cast<std::size_t>(a.num_modules), directions.size() / 3, a.duration, seed, rates, weights,
                   a.time_sigma, a.start);
    return decays;
}

// The channels and times of a source, written without the interpreter lock.
template <typename Source>
std::tuple<py::array_t<std::int32_t>, py::array_t<double>> written(Source&& source) {
    // The arrays are allocated and their pointers taken while the lock is held; write then fills
    // exactly source.size() entries with the lock released.
    auto channels = new_array<std::int32_t>(source.size());
    auto times = new_array<double>(source.size());
    std::int32_t* c = channels.mutable_data();
    double* t = times.mutable_data();
    {
        const py::gil_scoped_release release;
        source.write(c, t);
    }
    return {channels, times};
}

}  // namespace

void register_sources(py::module_& m) {
    py::module_ s = m.def_submodule("sources", sources_module_doc().c_str());
    // Its names carry the package's module that re-exports them, as the core's carry the package.
    const py::object own_name = s.attr("__name__");
    s.attr("__name__") = "deravirazev.sources";

    py::class_<Afterpulse>(s, "Afterpulse", afterpulse_doc().c_str())
        .def(py::init(
                 [](double probability, const ArrayLike& delay_times, const ArrayLike& delay_density, double weight) {
                     // Both tables are converted with the lock held, then check_afterpulse
                     // validates the record and names "Afterpulse" in its messages.
                     Afterpulse c{probability, doubles_from(delay_times, "delay_times"),
                                  doubles_from(delay_density, "delay_density"), weight};
                     sources::check_afterpulse(c, "Afterpulse");
                     return c;
                 }),
             py::arg("probability"), py::arg("delay_times"), py::arg("delay_density"), py::arg("weight") = 1.0,
             afterpulse_init_doc().c_str())
        .def_property_readonly(
            "probability", [](const Afterpulse& c) { return c.probability; }, "Mean number of pulses per PE")
        .def_property_readonly(
            "delay_times", [](const Afterpulse& c) { return array_of(c.delay_times); },
            "Delays of the table's points in seconds (a copy)")
        .def_property_readonly(
            "delay_density", [](const Afterpulse& c) { return array_of(c.delay_density); },
            "Density at the table's points, not normalised (a copy)")
        .def_property_readonly(
            "weight", [](const Afterpulse& c) { return c.weight; }, "Charge of a pulse relative to its PE's")
        .def("__repr__", &repr);

    s.def(
        "poisson",
        [](const ArrayLike& rates, double duration, long long seed, double start) {
            const std::vector<double> r = doubles_from(rates, "rates");
            // Bad rates or a bad seed fail here, before written() releases the lock for the draws.
            sources::PoissonSource source(r, duration, seed_from(seed), start);
            return written(source);
        },
        py::arg("rates"), py::arg("duration"), py::arg("seed"), py::arg("start") = 0.0, poisson_doc().c_str());

    s.def(
        "afterpulses",
        [](const ArrayLike& channels, const ArrayLike& times, long long seed, const std::vector<Afterpulse>& components,
           const std::optional<ArrayLike>& weights, bool recursive) {
            const std::vector<std::int32_t> c = channels_from(channels);
            const std::vector<double> t = doubles_from(times, "times");
            // When weights is None, an empty vector is passed to the source in its place.
            const std::vector<double> w = weights ? doubles_from(*weights, "weights") : std::vector<double>{};
            const std::uint32_t engine_seed = seed_from(seed);
            std::optional<sources::AfterpulseSource> source;
            {
                const py::gil_scoped_release release;
                // The source is built without the lock; the channels, times, weights and
                // components were all converted beforehand.
                source.emplace(c, t, w, components, engine_seed, recursive);
            }
            // The output length is known only once the source is built, so all three arrays are
            // sized from source->size().
            auto out_channels = new_array<std::int32_t>(source->size());
            auto out_times = new_array<double>(source->size());
            auto out_weights = new_array<double>(source->size());
            std::int32_t* oc = out_channels.mutable_data();
            double* ot = out_times.mutable_data();
            double* ow = out_weights.mutable_data();
            {
                const py::gil_scoped_release release;
                source->write(oc, ot, ow);
            }
            return std::tuple{out_channels, out_times, out_weights};
        },
        py::arg("channels"), py::arg("times"), py::arg("seed"), py::arg("components"), py::arg("weights") = py::none(),
        py::arg("recursive") = false, afterpulses_doc().c_str());

    // Bound directly, with no wrapper and no argument names.
    s.def("reference_afterpulses", &sources::reference_afterpulses, reference_afterpulses_doc().c_str());

    s.def(
        "channel_spread",
        [](long long num_channels, long long seed, double gain_sigma, double delay_sigma) {
            // Negative counts are rejected before the cast to size_t, where they would wrap.
            if (num_channels < 0) {
                throw py::value_error("num_channels must be >= 0 (got " + std::to_string(num_channels) + ").");
            }
            const auto n = static_cast<std::size_t>(num_channels);
            const std::uint32_t engine_seed = seed_from(seed);
            auto gains = new_array<double>(n);
            auto delays = new_array<double>(n);
            double* g = gains.mutable_data();
            double* d = delays.mutable_data();
            {
                const py::gil_scoped_release release;
                sources::channel_spread(n, engine_seed, gain_sigma, delay_sigma, g, d);
            }
            return std::tuple{gains, delays};
        },
        py::arg("num_channels"), py::arg("seed"), py::arg("gain_sigma") = 0.0, py::arg("delay_sigma") = 0.0,
        channel_spread_doc().c_str());

    s.def(
        "correlated_decays",
        [](long long num_modules, double duration, long long seed, const OptionalArrayLike& directions,
           const ArrayLike& multiplicity_rates, const OptionalPairRate& pair_rate, double time_sigma, double start) {
            // The seed is checked before decays_from runs, so an invalid seed fails before
            // directions are loaded or pair_rate is called.
            const std::uint32_t engine_seed = seed_from(seed);
            return written(*decays_from(
                {num_modules, duration, directions, multiplicity_rates, pair_rate, time_sigma, start}, engine_seed));
        },
        py::arg("num_modules"), py::arg("duration"), py::arg("seed"), py::arg("directions") = py::none(),
        py::arg("multiplicity_rates") = default_multiplicity_rates(), py::arg("pair_rate") = py::none(),
        py::arg("time_sigma") = default_time_sigma, py::arg("start") = 0.0, correlated_decays_doc().c_str());

    s.def(
        "module_background",
        [](long long num_modules, double duration, long long seed, double singles_rate,
           const OptionalArrayLike& directions, const ArrayLike& multiplicity_rates, const OptionalPairRate& pair_rate,
           double time_sigma, double start) {
            // Two seeds from one: the first two outputs of an engine seeded with `seed`.
            Engine split(seed_from(seed));
            // The singles use the engine's first output and the decays its second, so the decays
            // here generally differ from correlated_decays called with the same seed.
            const std::uint32_t singles_seed = split();
            const std::uint32_t decays_seed = split();
            const std::optional<sources::CorrelatedDecays> decays = decays_from(
                {num_modules, duration, directions, multiplicity_rates, pair_rate, time_sigma, start}, decays_seed);
            // The singles cover the same channels as the decays, each at singles_rate, which
            // defaults to 5200.
            const std::size_t channels = decays->channels();
            const std::vector<double> rates(channels, singles_rate);
            std::optional<sources::PoissonSource> singles;
            std::vector<std::int32_t> sc, dc;
            std::vector<double> st, dt;
            {
                const py::gil_scoped_release release;
                // Both sources are built and written into plain vectors in a single unlocked
                // block, because the combined size is known only afterwards.
                singles.emplace(rates, duration, singles_seed, start);
                sc.resize(singles->size());
                st.resize(singles->size());
                singles->write(sc.data(), st.data());
                dc.resize(decays->size());
                dt.resize(decays->size());
                decays->write(dc.data(), dt.data());
            }
            // The output arrays hold every singles entry plus every decay entry.
            auto out_channels = new_array<std::int32_t>(sc.size() + dc.size());
            auto out_times = new_array<double>(sc.size() + dc.size());
            std::int32_t* oc = out_channels.mutable_data();
            double* ot = out_times.mutable_data();
            {
                const py::gil_scoped_release release;
                // merge_sorted combines the two channel and time lists into the output arrays,
                // again without the lock.
                sources::merge_sorted(sc, st, dc, dt, oc, ot);
            }
            return std::tuple{out_channels, out_times};
        },
        py::arg("num_modules"), py::arg("duration"), py::arg("seed"), py::arg("singles_rate") = 5200.0,
        py::arg("directions") = py::none(), py::arg("multiplicity_rates") = default_multiplicity_rates(),
        py::arg("pair_rate") = py::none(), py::arg("time_sigma") = default_time_sigma, py::arg("start") = 0.0,
        module_background_doc().c_str());
    // Restores the submodule's own __name__ now that every name has been defined under
    // deravirazev.sources.
    s.attr("__name__") = own_name;
}

}  // namespace deravirazev::python
