#pragma once
// The docstrings of the module's functions, in one numpydoc layout.
#include <initializer_list>
#include <string>
#include <string_view>

namespace deravirazev::python {

struct Param {
    std::string_view name;
    std::string_view type;
    std::string_view description;
};

struct Section {
    std::string_view type;
    std::string_view description;
};

inline std::string numpydoc(std::string_view summary, std::initializer_list<Param> params, Section returns = {},
                            Section raises = {}) {
    std::string doc(summary);
    doc += "\n\nParameters\n----------";
    for (const Param& p : params) {
        doc.append("\n").append(p.name).append(" : ").append(p.type);
        doc.append("\n    ").append(p.description);
    }
    if (!returns.type.empty()) {
        doc.append("\n\nReturns\n-------\n").append(returns.type);
        doc.append("\n    ").append(returns.description);
    }
    if (!raises.type.empty()) {
        doc.append("\n\nRaises\n------\n").append(raises.type);
        doc.append("\n    ").append(raises.description);
    }
    return doc;
}

// The layout of numpydoc in full, for functions that need more than one exception, notes or
// examples; sections left empty are left out.
struct FullDoc {
    std::string_view summary = {};
    std::initializer_list<Param> params = {};
    std::initializer_list<Section> returns = {};
    std::initializer_list<Section> raises = {};
    std::string_view notes = {};
    std::string_view examples = {};
};

inline std::string numpydoc(const FullDoc& d) {
    std::string doc(d.summary);
    const auto section = [&doc](std::string_view title, std::initializer_list<Section> entries) {
        if (entries.size() == 0) {
            return;
        }
        doc.append("\n\n").append(title).append("\n").append(title.size(), '-');
        for (const Section& s : entries) {
            doc.append("\n").append(s.type).append("\n    ").append(s.description);
        }
    };
    if (d.params.size() != 0) {
        doc += "\n\nParameters\n----------";
        for (const Param& p : d.params) {
            doc.append("\n").append(p.name).append(" : ").append(p.type);
            doc.append("\n    ").append(p.description);
        }
    }
    section("Returns", d.returns);
    section("Raises", d.raises);
    if (!d.notes.empty()) {
        doc.append("\n\nNotes\n-----\n").append(d.notes);
    }
    if (!d.examples.empty()) {
        doc.append("\n\nExamples\n--------\n").append(d.examples);
    }
    return doc;
}

namespace docs {

// Parameters both cameras take, in the same words.
constexpr Param time_spectrum{"time_spectrum", "Path", "Path to the time spectrum of the PMT"};
constexpr Param amplitude_spectrum{"amplitude_spectrum", "Path", "Path to the amplitude spectrum of the PMT"};
constexpr Param pmt_time_step{"pmt_time_step", "float", "Time step of the PMT waveform in seconds"};
constexpr Param adc_step{"adc_step", "float", "The time step for the ADC in seconds"};
constexpr Param seed{"seed", "int", "Random generator seed"};
constexpr std::string_view adc_jitter =
    "Offset of ADC samples relative to simulation times, 0 for no jitter, -1 for random jitter";
constexpr std::string_view adc_gain = "ADC gain (scale factor of normalized amplitude) in LSB";
constexpr std::string_view adc_offset = "ADC offset in LSB";
constexpr std::string_view adc_clip = "Upper bound of ADC samples after noise is applied in LSB";

constexpr std::string_view pe_list_type = "List[Tuple[int, List[float]]]";
constexpr std::string_view pe_list_description =
    "A list of tuples containing the channel number and a vector of photo electron times in seconds";
constexpr std::string_view pe_times_description = "A vector of photo electron times in seconds";
constexpr Section flashcam_records{"List[FlashCamTrigger]",
                                   "A vector of FlashCamTrigger objects containing the simulated triggers"};
constexpr Section multipmt_records{"List[MultiPMTTrigger]",
                                   "A vector of MultiPMTTrigger objects containing the simulated triggers"};

}  // namespace docs

inline std::string generate_pe_list_doc() {
    return numpydoc("Generates a PE list for testing purposes.",
                    {{"num_channels", "int", "Number of channels to generate PEs for"},
                     {"pes_per_channel", "int", "Number of PEs per channel"},
                     {"time_interval", "float", "Time interval between PEs in seconds"}},
                    {docs::pe_list_type, docs::pe_list_description});
}

inline std::string flashcam_init_doc() {
    return numpydoc(
        "Constructor for FlashCam.",
        {docs::time_spectrum,
         docs::amplitude_spectrum,
         docs::pmt_time_step,
         docs::adc_step,
         {"pulse_shape", "Path", "Path to the pulse shape of the electronics"},
         {"jitter", "int", docs::adc_jitter},
         {"gain", "float", docs::adc_gain},
         {"offset", "float", docs::adc_offset},
         {"preamp_clip", "float", "Upper bound of ADC samples before noise is applied in LSB"},
         {"noise", "float", "Standard deviation of gaussian noise in LSB"},
         {"clip", "float", docs::adc_clip},
         {"waveform_samples", "int", "number of waveform samples per trigger"},
         {"retrigger_offset", "int", "minimum number of samples between two triggers"},
         {"trigger_kernel", "List[int]", "kernel to convolve the waveform with before applying the threshold"},
         {"adc_threshold", "int", "trigger threshold in LSB"},
         {"trigger_norm", "int", "divide the trigger signal by this value before applying the threshold"},
         {"trigger_offset", "int", "offset of the waveform start relative to the trigger time in number of ADC steps"},
         docs::seed,
         {"early_handling", "EarlyHandling, optional",
          "How to handle triggers that occur before time 0 (default is WARN)"}});
}

inline std::string flashcam_simulate_doc(std::string_view pe_times_type) {
    return numpydoc("Simulates the FlashCam triggers for the given PE times.",
                    {{"pe_times", pe_times_type, docs::pe_times_description},
                     {"channel", "int, optional", "The channel number of the PMT (default is 0)"}},
                    docs::flashcam_records);
}

inline std::string flashcam_external_doc(std::string_view times_type) {
    return numpydoc(
        "Simulates the FlashCam triggers for the given PE times and external trigger times.\n"
        "This functions simulates externally triggered readout, e.g. lab measurements."
        "ADC simulation is forced for the full readout window to make sure noise is properly "
        "accounted for.",
        {{"pe_times", times_type, docs::pe_times_description},
         {"trigger_times", times_type, "A vector of external trigger times in seconds"},
         {"readout_window", "float", "The readout window for each trigger in seconds"},
         {"channel", "int, optional", "The channel number of the PMT (default is 0)"}},
        docs::flashcam_records);
}

inline std::string calibrate_delay_doc() {
    return numpydoc(
        "Calibrates the delay between PE times and trigger times.",
        {{"num_pes", "int", "Number of PEs to simulate"}, {"num_sim", "int", "Number of simulations to run"}},
        {"float", "The average delay in seconds"},
        {"RuntimeError", "If too many simulations do not produce a valid trigger"});
}

inline std::string simulate_pe_list_doc(std::string_view camera, Section records) {
    return numpydoc("Simulates the " + std::string(camera) +
                        " triggers for a full PE list.\n"
                        "This function is meant to directly take the output of the background "
                        "simulation as input.",
                    {{"pe_list", docs::pe_list_type, docs::pe_list_description}}, records);
}

inline std::string multipmt_init_doc() {
    return numpydoc("Constructor for MultiPMT.",
                    {docs::time_spectrum,
                     docs::amplitude_spectrum,
                     docs::pmt_time_step,
                     {"tot_step", "float", "Time step of the ToT simulation TDC in seconds"},
                     {"tot_pulse_shape", "Path", "Path to the pulse shape of the ToT electronics"},
                     {"tot_threshold", "float", "Threshold for ToT measurement"},
                     {"tot_dead_time", "float", "Dead time for ToT measurement in seconds"},
                     {"tot_noise", "float", "Standard deviation of gaussian noise for ToT"},
                     {"tot_jitter", "float", "Standard deviation of time measurement in the ToT simulation in seconds"},
                     docs::adc_step,
                     {"adc_pulse_shape", "Path", "Path to the pulse shape of the ADC electronics"},
                     {"adc_jitter", "int", docs::adc_jitter},
                     {"adc_gain", "float", docs::adc_gain},
                     {"adc_offset", "float", docs::adc_offset},
                     {"adc_noise", "float", "Standard deviation of gaussian noise in LSB for ADC"},
                     {"adc_clip", "float", docs::adc_clip},
                     {"sample_delay", "float", "Delay of the ADC readout relative to the ToT start time in seconds"},
                     docs::seed}) +
           "\n";
}

inline std::string multipmt_simulate_doc(std::string_view pe_times_type) {
    return numpydoc("Simulates the MultiPMT triggers for the given PE times.",
                    {{"pe_times", pe_times_type, docs::pe_times_description},
                     {"channel", "int, optional", "The channel number of the PMT"}},
                    docs::multipmt_records);
}

inline std::string flashcam_to_numpy_doc() {
    return numpydoc(FullDoc{
        .summary = "Copies the records into a new NumPy structured array, one row per record.",
        .returns = {{"numpy.ndarray",
                     "Packed structured array with the fields channel (int32), trigger_time_s (uint32, whole "
                     "seconds), trigger_time_ticks (uint32, the rest in ticks of SECONDS_PER_TICK), baseline "
                     "(float32, LSB), intsum (float32, LSB: the sum over the waveform of each sample minus the "
                     "baseline) and waveform (uint16, ADC samples in LSB, shape (k,) for records of k samples), in "
                     "this order. An empty vector gives an empty array with k = 0."}},
        .raises = {{"ValueError", "If the records have waveforms of different lengths (after editing them)"}},
        .notes = "The array is a copy: changing it leaves the records as they are, and the other way round. "
                 "It is filled without making a Python object per record.",
        .examples = ">>> table = camera.simulate(pe_times, channel=7).to_numpy()\n"
                    ">>> table[\"intsum\"], table[\"waveform\"].shape"});
}

inline std::string multipmt_to_numpy_doc() {
    return numpydoc(
        FullDoc{.summary = "Copies the records into a new NumPy structured array, one row per record.",
                .returns = {{"numpy.ndarray",
                             "Packed structured array with the fields time (float64, seconds), channel (int32), "
                             "time_over_threshold (float64, seconds) and adc_sample (uint16, LSB), in this order. An "
                             "empty vector gives an empty array."}},
                .notes = "The array is a copy: changing it leaves the records as they are, and the other way round. "
                         "It is filled without making a Python object per record.",
                .examples = ">>> table = module.simulate_pe_list(pe_list).to_numpy()\n"
                            ">>> table[table[\"channel\"] == 3][\"time_over_threshold\"]"});
}

inline std::string simulate_pe_arrays_doc(std::string_view camera, Section records) {
    const std::string summary = "Simulates the " + std::string(camera) +
                                " triggers for PEs given as two arrays: the channel and the time of each PE.";
    return numpydoc(FullDoc{
        .summary = summary,
        .params = {{"channels", "numpy.typing.ArrayLike",
                    "One-dimensional channel numbers, one per PE: an array of any integer dtype or a list of int, "
                    "each within a 32-bit signed integer (bools are refused)"},
                   {"times", "numpy.typing.ArrayLike",
                    "One-dimensional PE times in seconds, as long as channels: an array of any dtype that NumPy "
                    "casts to float64, or a list of float"}},
        .returns = {records},
        .raises = {{"ValueError",
                    "If the lengths differ, an input has other than one dimension, or a time is not finite or too "
                    "large for the time grid (the message gives its position in times)"},
                   {"TypeError", "If the channels are not integers (floats or bools) or the times not numbers"},
                   {"OverflowError", "If a channel does not fit a 32-bit signed integer"}},
        .notes = "The records are those of simulate_pe_list for the PE list with one entry per distinct channel, in "
                 "the order in which the channels first appear, holding that channel's times in array order. The "
                 "inputs are checked before anything is drawn: a call that fails leaves the camera's random engine "
                 "as it was. The interpreter lock is released while the camera simulates, and Ctrl-C stops the call "
                 "with KeyboardInterrupt.",
        .examples = ">>> records = camera.simulate_pe_arrays(np.array([3, 1, 3]), np.array([2e-6, 1e-6, 5e-6]))\n"
                    ">>> # the records of camera.simulate_pe_list(PEListVector([(3, [2e-6, 5e-6]), (1, [1e-6])]))"});
}

}  // namespace deravirazev::python
