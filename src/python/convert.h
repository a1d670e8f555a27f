#pragma once
// PE times as Python hands them over, and the camera methods as the module binds them.
#include "bulk.h"
#include "opaque.h"
#include "unlocked.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace deravirazev::python {

using PEArray = py::array_t<double, py::array::forcecast>;

// Private copy of an array's elements in row-major order of their indices, whatever the
// memory layout (strided, reversed, unaligned); any shape is flattened.
inline std::vector<double> pe_times_from(const PEArray& array) {
    const auto ndim = static_cast<std::size_t>(array.ndim());
    const py::ssize_t* shape = array.shape();
    const py::ssize_t* strides = array.strides();
    std::size_t n = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        n *= static_cast<std::size_t>(shape[d]);
    }
    std::vector<double> times(n);
    if (n == 0) {
        return times;
    }
    const auto* base = static_cast<const char*>(array.py::array::data());
    // The common case, a C-contiguous array, in one copy.
    if (array.flags() & py::array::c_style) {
        std::memcpy(times.data(), base, n * sizeof(double));
        return times;
    }
    std::vector<py::ssize_t> index(ndim, 0);
    py::ssize_t offset = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::memcpy(&times[k], base + offset, sizeof(double));
        for (std::size_t d = ndim; d-- > 0;) {
            offset += strides[d];
            if (++index[d] < shape[d]) {
                break;
            }
            offset -= shape[d] * strides[d];
            index[d] = 0;
        }
    }
    return times;
}

// Binds a method that takes PE times twice: for a list (or DoubleVector), then for anything
// NumPy reads. Overloads are tried in this order, and a list, which NumPy would also take,
// must keep reaching the first. `doc` builds the docstring from the type name of the times.
template <typename Class, typename ListFunction, typename ArrayFunction, typename Doc, typename... Extra>
void def_list_and_array(Class& cl, const char* name, ListFunction list_function, ArrayFunction array_function, Doc doc,
                        const Extra&... extra) {
    cl.def(name, list_function, extra..., doc("List[float]").c_str());
    cl.def(name, array_function, extra..., doc("numpy.ndarray").c_str());
}

// The camera methods as bound: inputs copied with the interpreter lock held (a DoubleVector
// belongs to Python, and another thread may change it), the simulation run without it.
template <typename Camera>
auto simulate_list(Camera& camera, const std::vector<double>& pe_times, int channel) {
    std::vector<double> times = pe_times;
    return unlocked(&camera, [&] { return camera.simulate(times, channel); });
}

template <typename Camera>
auto simulate_array(Camera& camera, const PEArray& pe_times, int channel) {
    std::vector<double> times = pe_times_from(pe_times);
    return unlocked(&camera, [&] { return camera.simulate(times, channel); });
}

template <typename Camera>
auto simulate_external_trigger_list(Camera& camera, const std::vector<double>& pe_times,
                                    const std::vector<double>& trigger_times, double readout_window, int channel) {
    std::vector<double> times = pe_times;
    std::vector<double> triggers = trigger_times;
    return unlocked(&camera,
                    [&] { return camera.simulate_external_trigger(times, triggers, readout_window, channel); });
}

template <typename Camera>
auto simulate_external_trigger_array(Camera& camera, const PEArray& pe_times, const PEArray& trigger_times,
                                     double readout_window, int channel) {
    std::vector<double> times = pe_times_from(pe_times);
    std::vector<double> triggers = pe_times_from(trigger_times);
    return unlocked(&camera,
                    [&] { return camera.simulate_external_trigger(times, triggers, readout_window, channel); });
}

template <typename Camera>
double calibrate_delay(Camera& camera, std::size_t num_pes, std::size_t num_sim) {
    return unlocked(&camera, [&] { return camera.calibrate_delay(num_pes, num_sim); });
}

// The entries in list order with one camera, their records concatenated.
template <typename Camera>
auto simulate_pe_list(Camera& camera, const PEList& pe_list) {
    std::size_t position = 0;
    const NextEntry next = entries_of(pe_list, position);
    return unlocked(&camera, [&] { return camera.simulate_batch(next); });
}

// PEs as a channel, a time and optionally a weight each; checked and copied before the
// camera starts.
template <typename Camera>
auto simulate_pe_arrays(Camera& camera, const ArrayLike& channels, const ArrayLike& times,
                        const OptionalArrayLike& weights) {
    const std::vector<std::int32_t> channel_of = channels_from(channels);
    const std::vector<double> time_of = times_from(times);
    const std::vector<double> weight_of = weights_from(weights, time_of.size());
    return unlocked(&camera, [&] { return camera.simulate_pe_arrays(channel_of, time_of, weight_of); });
}

}  // namespace deravirazev::python
