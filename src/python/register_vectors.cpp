// The vectors the module shares with Python by reference: numbers, records and PE lists, and
// the helper that makes a PE list.
#include "register.h"

#include "bulk.h"
#include "docstrings.h"
#include "vector_binding.h"

#include <climits>
#include <cstddef>
#include <utility>
#include <vector>

namespace deravirazev::python {

namespace {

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

PEList generate_pe_list(int num_channels, int pes_per_channel, double time_interval) {
    PEList pe_list;
    if (num_channels < 1) {
        return pe_list;
    }
    pe_list.reserve(static_cast<std::size_t>(num_channels));
    for (int channel = 0; channel < num_channels; ++channel) {
        std::vector<double> times;
        if (pes_per_channel > 0) {
            times.reserve(static_cast<std::size_t>(pes_per_channel));
        }
        for (int i = 0; i < pes_per_channel; ++i) {
            times.push_back(static_cast<double>(i) * time_interval);
        }
        pe_list.emplace_back(channel, std::move(times));
    }
    return pe_list;
}

}  // namespace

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

void register_pe_list_helpers(py::module_& m) {
    m.def("generate_pe_list", &generate_pe_list, py::arg("num_channels"), py::arg("pes_per_channel"),
          py::arg("time_interval"), generate_pe_list_doc().c_str());
}

}  // namespace deravirazev::python
