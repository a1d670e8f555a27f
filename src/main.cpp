// The Python module, deravirazev._core: its table of contents. Each bound area registers
// itself from a file of its own in src/python/ (declared in register.h); the calls below run
// in registration order, which is the order of the module's attributes and of each class's
// methods.
#include "python/register.h"

// The core is imported as deravirazev._core and re-exported by the package, whose name its
// classes and functions carry: pybind11 takes __module__ (and the names in the signatures it
// writes into docstrings) from the module's __name__ at registration.
PYBIND11_MODULE(_core, m) {
    using namespace deravirazev::python;
    const py::object own_name = m.attr("__name__");
    m.attr("__name__") = "deravirazev";
    register_number_vectors(m);    // register_vectors.cpp
    register_record_vectors(m);    // register_vectors.cpp
    register_pe_list_vector(m);    // register_vectors.cpp
    register_early_handling(m);    // register_flashcam.cpp
    register_flashcam_trigger(m);  // register_flashcam.cpp
    register_flashcam(m);          // register_flashcam.cpp
    register_multipmt_trigger(m);  // register_multipmt.cpp
    register_multipmt(m);          // register_multipmt.cpp
    register_pe_list_helpers(m);   // register_vectors.cpp
    register_patch_trigger(m);     // register_camera_trigger.cpp
    register_camera_events(m);     // register_camera_trigger.cpp: FlashCam.simulate_events
    register_geometry(m);          // register_camera_trigger.cpp
    register_response(m);          // register_response.cpp
    m.attr("__name__") = own_name;
    // A submodule is entered in sys.modules under its full name: deravirazev._core.sources,
    // which leaves deravirazev.sources to the package's module that re-exports it.
    register_sources(m);       // register_sources.cpp
    register_coincidences(m);  // register_coincidences.cpp
    m.attr("__version__") = DERAVIRAZEV_VERSION;
}
