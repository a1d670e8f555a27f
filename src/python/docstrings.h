#pragma once
// The docstrings of the module, all in docstrings.cpp. Functions that bind one method for
// lists and for arrays take the type name of the times, which is all their texts differ in.
#include <string>
#include <string_view>

namespace deravirazev::python {

// PE lists and the record vectors.
std::string generate_pe_list_doc();
std::string flashcam_to_numpy_doc();
std::string multipmt_to_numpy_doc();

// Both cameras.
std::string calibrate_delay_doc();
std::string settings_doc(std::string_view camera);

// FlashCam.
std::string flashcam_init_doc();
std::string flashcam_simulate_doc(std::string_view pe_times_type);
std::string flashcam_external_doc(std::string_view times_type);
std::string flashcam_pe_list_doc();
std::string flashcam_pe_arrays_doc();

// MultiPMT.
std::string multipmt_init_doc();
std::string multipmt_simulate_doc(std::string_view pe_times_type);
std::string multipmt_pe_list_doc();
std::string multipmt_pe_arrays_doc();

// The camera as a whole.
std::string patch_trigger_doc();
std::string patch_trigger_init_doc();
std::string simulate_events_doc();
std::string neighbour_patches_doc();

// The cameras' response.
std::string transit_delay_doc();
std::string transit_delay_spread_doc();
std::string single_pe_charge_doc();
std::string excess_noise_factor_doc();
std::string pulse_area_doc();
std::string trigger_peak_doc();
std::string baseline_doc();
std::string baseline_variance_doc();
std::string background_pes_doc();

// deravirazev.sources.
std::string sources_module_doc();
std::string poisson_doc();
std::string afterpulse_doc();
std::string afterpulse_init_doc();
std::string afterpulses_doc();
std::string reference_afterpulses_doc();
std::string channel_spread_doc();
std::string correlated_decays_doc();
std::string module_background_doc();

// deravirazev.coincidences.
std::string coincidences_module_doc();
std::string find_doc();
std::string slice_counts_doc();
std::string pair_time_differences_doc();

}  // namespace deravirazev::python
