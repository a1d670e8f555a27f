#pragma once
// The bound areas of the module, one file each; src/main.cpp calls these in registration
// order. Every binding file includes this header first: it brings the opaque declarations
// (opaque.h), which must come before anything that binds or casts the shared containers.
#include "opaque.h"

namespace deravirazev::python {

// register_vectors.cpp: the number vectors, the record vectors, the PE list and its helper.
void register_number_vectors(py::module_& m);
void register_record_vectors(py::module_& m);
void register_pe_list_vector(py::module_& m);
void register_pe_list_helpers(py::module_& m);

// register_flashcam.cpp: the early-trigger policy, the FlashCam record and camera.
void register_early_handling(py::module_& m);
void register_flashcam_trigger(py::module_& m);
void register_flashcam(py::module_& m);

// register_multipmt.cpp: the MultiPMT record and camera.
void register_multipmt_trigger(py::module_& m);
void register_multipmt(py::module_& m);

// register_camera_trigger.cpp: the camera as a whole (PatchTrigger, FlashCam.simulate_events,
// neighbour_patches).
void register_patch_trigger(py::module_& m);
void register_camera_events(py::module_& m);
void register_geometry(py::module_& m);

// register_response.cpp: what the cameras' settings imply on average.
void register_response(py::module_& m);

// register_sources.cpp: the submodule sources (PE lists drawn from a seed).
void register_sources(py::module_& m);

// register_coincidences.cpp: the submodule coincidences (runs of hits in multi-PMT modules).
void register_coincidences(py::module_& m);

}  // namespace deravirazev::python
