// The docstrings of the module, in one numpydoc layout.
#include "docstrings.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace deravirazev::python {

namespace {

// One entry of a Parameters section, printed as "name : type" with the description on the next
// line, indented four spaces. All three members are views that own nothing: every Param here is
// built from string literals or from a view the caller passes in, and each of those outlives the
// numpydoc call that reads it.
struct Param {
    std::string_view name;
    // Printed verbatim after " : ", so qualifiers such as ", optional" or a union such as
    // "FlashCam or MultiPMT" are carried inside this one string.
    std::string_view type;
    std::string_view description;
};

// One entry of a Returns or Raises section: the type or exception name on its own line, the
// description indented four spaces below it. Default-constructed, both views are empty, and the
// two-argument numpydoc reads an empty type as "no such section".
struct Section {
    // For a named return the FullDoc docs put the name into this field as well ("channels :
    // numpy.ndarray of int32"), because neither formatter inserts a colon for a Section.
    std::string_view type;
    std::string_view description;
};

// Short layout: summary, then Parameters, then Returns and Raises only when their type is
// non-empty. For example, calibrate_delay_doc gives "Calibrates the delay
// ...\n\nParameters\n----------\nnum_pes : int\n    Number of PEs to simulate\nnum_sim : int\n
// ...\n\nReturns\n-------\nfloat\n    The average delay in
// seconds\n\nRaises\n------\nRuntimeError\n    If too many ...". Each section holds at most one
// entry here; FullDoc handles several.
std::string numpydoc(std::string_view summary, std::initializer_list<Param> params, Section returns = {},
                     Section raises = {}) {
    // The summary is copied as given, so a "\n\n" inside it (as in transit_delay_doc) becomes an
    // extended paragraph ahead of Parameters.
    std::string doc(summary);
    // Written unconditionally: with an empty params list this overload still emits a bare
    // Parameters heading, which is why docs without parameters use the FullDoc overload. The ten
    // dashes match the title's length.
    doc += "\n\nParameters\n----------";
    for (const Param& p : params) {
        doc.append("\n").append(p.name).append(" : ").append(p.type);
        doc.append("\n    ").append(p.description);
    }
    // Only the type is tested: a Section with a description but an empty type is dropped whole.
    // The default {} gives exactly that, so flashcam_init_doc and multipmt_init_doc, which pass no
    // third argument, get no Returns heading.
    if (!returns.type.empty()) {
        doc.append("\n\nReturns\n-------\n").append(returns.type);
        doc.append("\n    ").append(returns.description);
    }
    // Same rule for Raises. Among the callers of this overload, calibrate_delay_doc alone passes a
    // fourth argument, so it alone gets a Raises section from here.
    if (!raises.type.empty()) {
        doc.append("\n\nRaises\n------\n").append(raises.type);
        doc.append("\n    ").append(raises.description);
    }
    return doc;
}

// The layout of numpydoc in full, for functions that need more than one exception, notes or
// examples; sections left empty are left out.
struct FullDoc {
    // Written first with no heading; it may hold "\n\n" to start a second paragraph, as the source
    // docs' summaries do.
    std::string_view summary = {};
    // Empty means no Parameters heading at all, unlike the positional overload. These lists and
    // the views beside them refer to arrays and strings owned by the caller's braced expression.
    // Every FullDoc here is built inside the numpydoc call that reads it, so that data lives until
    // formatting is done.
    std::initializer_list<Param> params = {};
    // Each entry becomes one type/description pair under a single Returns heading, so a function
    // returning several arrays lists one entry per array, as poisson_doc does for channels and
    // times.
    std::initializer_list<Section> returns = {};
    // Several entries print under one Raises heading in list order, e.g. ValueError, TypeError,
    // OverflowError, RuntimeError and MemoryError for simulate_events_doc.
    std::initializer_list<Section> raises = {};
    // Appended as free text directly under the Notes heading, with no indentation added; "\n\n"
    // inside it separates paragraphs, as in simulate_events_doc.
    std::string_view notes = {};
    // Doctest lines joined by "\n"; a line without ">>>" or "..." after a prompt is the expected
    // output, as in neighbour_patches_doc and slice_counts_doc.
    std::string_view examples = {};
};

// Full layout in a fixed order (Parameters, Returns, Raises, Notes, Examples), each left out when
// empty. For example, reference_afterpulses_doc sets only summary and returns, and so gives "The
// three published ...\n\nReturns\n-------\nlist[Afterpulse]\n    Prepulses: ...". C++20 designated
// initializers must also name the members in declaration order, so callers list them in the same
// order as the output.
std::string numpydoc(const FullDoc& d) {
    std::string doc(d.summary);
    // Shared writer for Returns and Raises. The underline is built from the title's length, so
    // "Returns" gets 7 dashes and "Raises" 6. Unlike the positional overload, an entry's type is
    // not tested here: an entry with an empty type still prints an empty line followed by its
    // indented description.
    const auto section = [&doc](std::string_view title, std::initializer_list<Section> entries) {
        // An empty list writes nothing, not even the heading; patch_trigger_doc therefore has
        // neither Returns nor Raises.
        if (entries.size() == 0) {
            return;
        }
        doc.append("\n\n").append(title).append("\n").append(title.size(), '-');
        for (const Section& s : entries) {
            doc.append("\n").append(s.type).append("\n    ").append(s.description);
        }
    };
    // Skipped when empty, so flashcam_to_numpy_doc, multipmt_to_numpy_doc, patch_trigger_doc and
    // reference_afterpulses_doc go straight from the summary to their first other section.
    if (d.params.size() != 0) {
        doc += "\n\nParameters\n----------";
        for (const Param& p : d.params) {
            doc.append("\n").append(p.name).append(" : ").append(p.type);
            doc.append("\n    ").append(p.description);
        }
    }
    // Returns always comes before Raises whatever the entries hold, matching the positional
    // overload's order.
    section("Returns", d.returns);
    section("Raises", d.raises);
    // The Notes text follows its heading on the next line with no four-space indent, unlike the
    // entries of the other sections.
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
// The shared Params are whole entries because both constructor docs use these exact parameter
// names; each init doc places them among its own entries by hand, and the list order is the
// printed order.
constexpr Param amplitude_spectrum{"amplitude_spectrum", "Path", "Path to the amplitude spectrum of the PMT"};
constexpr Param pmt_time_step{"pmt_time_step", "float", "Time step of the PMT waveform in seconds"};
constexpr Param adc_step{"adc_step", "float", "The time step for the ADC in seconds"};
// Distinct from source_docs::seed further down, which states the accepted range of the sources'
// seed; the two are told apart only by their namespaces.
constexpr Param seed{"seed", "int", "Random generator seed"};
// Only descriptions, not whole Params: the FlashCam constructor doc names these jitter, gain,
// offset and clip, and the MultiPMT one adc_jitter, adc_gain, adc_offset and adc_clip. Each init
// doc therefore wraps the shared words in a Param of its own name.
constexpr std::string_view adc_jitter =
    "Offset of ADC samples relative to simulation times, 0 for no jitter, -1 for random jitter";
constexpr std::string_view adc_gain = "ADC gain (scale factor of normalized amplitude) in LSB";
constexpr std::string_view adc_offset = "ADC offset in LSB";
constexpr std::string_view adc_clip = "Upper bound of ADC samples after noise is applied in LSB";

// Used both as a parameter type (simulate_pe_list_doc) and as the Returns type of
// generate_pe_list_doc, so the generated list and the accepted input are documented with the same
// string.
constexpr std::string_view pe_list_type = "List[Tuple[int, List[float]]]";
constexpr std::string_view pe_list_description =
    "A list of tuples containing the channel number and a vector of photo electron times in seconds";
// Paired with a type chosen by the caller, since the same description serves the list and the
// array overloads.
constexpr std::string_view pe_times_description = "A vector of photo electron times in seconds";
// Passed as a whole Section, as the Returns entry of the FlashCam simulate, external-trigger,
// PE-list and PE-array docs.
constexpr Section flashcam_records{"List[FlashCamTrigger]",
                                   "A vector of FlashCamTrigger objects containing the simulated triggers"};
// The MultiPMT counterpart, used by the MultiPMT simulate, PE-list and PE-array docs.
constexpr Section multipmt_records{"List[MultiPMTTrigger]",
                                   "A vector of MultiPMTTrigger objects containing the simulated triggers"};

}  // namespace docs

}  // namespace

// Positional overload with a Returns section built from the shared PE-list type and description,
// and no Raises.
std::string generate_pe_list_doc() {
    return numpydoc("Generates a PE list for testing purposes.",
                    {{"num_channels", "int", "Number of channels to generate PEs for"},
                     {"pes_per_channel", "int", "Number of PEs per channel"},
                     {"time_interval", "float", "Time interval between PEs in seconds"}},
                    {docs::pe_list_type, docs::pe_list_description});
}

// Shared docs entries mixed with inline Params and no Returns, so the text ends after the last
// parameter. Nothing sorts or checks the entries against a signature: the order in this list is
// the order printed.
std::string flashcam_init_doc() {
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

// Takes the type of pe_times as its one argument, which is the shape def_list_and_array expects of
// its doc: it calls doc("List[float]") and doc("numpy.ndarray") and gives each bound overload its
// own text from one function.
std::string flashcam_simulate_doc(std::string_view pe_times_type) {
    return numpydoc("Simulates the FlashCam triggers for the given PE times.",
                    {{"pe_times", pe_times_type, docs::pe_times_description},
                     {"channel", "int, optional", "The channel number of the PMT (default is 0)"}},
                    docs::flashcam_records);
}

// One type string serves both pe_times and trigger_times, matching simulate_external_trigger_list
// and simulate_external_trigger_array, which take both as lists or both as arrays. The adjacent
// string literals join into one summary, whose first line break comes after the first sentence.
std::string flashcam_external_doc(std::string_view times_type) {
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

// No type argument, since the counts are plain integers in every binding; this is the one
// positional call that fills both the Returns and Raises sections.
std::string calibrate_delay_doc() {
    return numpydoc(
        "Calibrates the delay between PE times and trigger times.",
        {{"num_pes", "int", "Number of PEs to simulate"}, {"num_sim", "int", "Number of simulations to run"}},
        {"float", "The average delay in seconds"},
        {"RuntimeError", "If too many simulations do not produce a valid trigger"});
}

namespace {

// The summary is a temporary std::string made by concatenation, e.g. "Simulates the FlashCam
// triggers for a full PE list.\nThis function ...". The string_view parameter views that
// temporary, which lives until numpydoc has returned.
std::string simulate_pe_list_doc(std::string_view camera, Section records) {
    return numpydoc("Simulates the " + std::string(camera) +
                        " triggers for a full PE list.\n"
                        "This function is meant to directly take the output of the background "
                        "simulation as input.",
                    {{"pe_list", docs::pe_list_type, docs::pe_list_description}}, records);
}

}  // namespace

// The FlashCam text of the shared PE-list doc, returning a list of FlashCamTrigger records.
std::string flashcam_pe_list_doc() { return simulate_pe_list_doc("FlashCam", docs::flashcam_records); }

// The MultiPMT text of the same doc, differing only in the camera name and the records Section.
std::string multipmt_pe_list_doc() { return simulate_pe_list_doc("MultiPMT", docs::multipmt_records); }

// The one docstring here that gets a trailing "\n" appended after formatting, so it ends in a line
// break where the others end on text.
std::string multipmt_init_doc() {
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

// The same shape as flashcam_simulate_doc, called with the type of pe_times in the same way; the
// channel entry states no default.
std::string multipmt_simulate_doc(std::string_view pe_times_type) {
    return numpydoc("Simulates the MultiPMT triggers for the given PE times.",
                    {{"pe_times", pe_times_type, docs::pe_times_description},
                     {"channel", "int, optional", "The channel number of the PMT"}},
                    docs::multipmt_records);
}

// FullDoc without params: no Parameters heading, then Returns, Raises, Notes and Examples in that
// order.
std::string flashcam_to_numpy_doc() {
    // Members left out of the designated initializer stay empty; params is not named here, so it
    // is skipped.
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

// No raises member, so unlike the FlashCam version this text has no Raises section.
std::string multipmt_to_numpy_doc() {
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

namespace {

// The optional per-PE weights of the PE-array methods.
constexpr Param weights_param{
    "weights", "numpy.typing.ArrayLike or None, optional",
    "One weight per PE (as long as times, cast to float64), or None (the default): each PE's drawn amplitude is "
    "multiplied by its weight before anything else uses it, e.g. a channel's relative gain (gain[channels]) or a "
    "prepulse's reduced charge. The random draws are the same whatever the weights, and weights of 1.0 give the "
    "records of None. A weight of 0 is allowed; a weight that is negative, NaN or infinite raises ValueError "
    "naming its position, as does a length other than that of times"};

// Shared by the FlashCam and MultiPMT PE-array docs. summary is a local std::string and
// FullDoc.summary views it; that view is only read inside the numpydoc call below, before the
// string is destroyed.
std::string simulate_pe_arrays_doc(std::string_view camera, Section records) {
    const std::string summary = "Simulates the " + std::string(camera) +
                                " triggers for PEs given as two arrays: the channel and the time of each PE.";
    // returns wraps the caller's records Section in a one-entry list, and weights_param is the
    // same entry simulate_events_doc lists, so the weight rules read the same in both docstrings.
    return numpydoc(FullDoc{
        .summary = summary,
        .params = {{"channels", "numpy.typing.ArrayLike",
                    "One-dimensional channel numbers, one per PE: an array of any integer dtype or a list of int, "
                    "each within a 32-bit signed integer (bools are refused)"},
                   {"times", "numpy.typing.ArrayLike",
                    "One-dimensional PE times in seconds, as long as channels: an array of any dtype that NumPy "
                    "casts to float64, or a list of float"},
                   weights_param},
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

}  // namespace

// FlashCam text of the PE-array doc.
std::string flashcam_pe_arrays_doc() { return simulate_pe_arrays_doc("FlashCam", docs::flashcam_records); }

// MultiPMT text of the PE-array doc.
std::string multipmt_pe_arrays_doc() { return simulate_pe_arrays_doc("MultiPMT", docs::multipmt_records); }

// --- the camera as a whole --------------------------------------------------------------------

std::string patch_trigger_doc() {
    // A class docstring: only summary, notes and examples. Because params is empty the FullDoc
    // overload writes no Parameters heading, where the positional overload would write an empty
    // one.
    return numpydoc(FullDoc{
        .summary = "The trigger of a camera: pixel signals summed over patches of neighbouring pixels.",
        .notes = "A pixel's signal is its ADC sample minus its baseline, at most pixel_clip (no lower bound), so that "
                 "one bright pixel or an afterpulse cannot trigger the camera alone. For every ADC sample each patch "
                 "sums its pixels' signals; the sum is filtered with the camera's trigger_kernel and divided by its "
                 "trigger_norm in floating point, and the camera triggers where the result of any patch exceeds "
                 "threshold. FlashCam.simulate_events uses it.",
        .examples = ">>> trigger = PatchTrigger(neighbour_patches(x, y), pixel_clip=120.0, threshold=400.0)"});
}

// Constructor docstring: parameters and two exception entries, no Returns.
std::string patch_trigger_init_doc() {
    // The baseline entry's type "float or numpy.typing.ArrayLike, optional" is one string, printed
    // whole after the colon.
    return numpydoc(FullDoc{
        .summary = "Constructor for PatchTrigger.",
        .params = {{"patches", "Iterable[Iterable[int]]",
                    "The patches: for each, the pixel (channel) numbers it sums. Patches may overlap, and their "
                    "order decides which patch a trigger reports when several cross at once"},
                   {"pixel_clip", "float",
                    "The largest contribution of one pixel to a patch sum, in LSB above its "
                    "baseline"},
                   {"threshold", "float",
                    "The patch level in LSB: the filtered sum divided by trigger_norm must exceed it"},
                   {"baseline", "float or numpy.typing.ArrayLike, optional",
                    "What the trigger subtracts from each pixel's samples, in LSB: None (the default) for the "
                    "camera's ADC offset (DC-coupled), one number for all pixels, or one per pixel"}},
        .raises = {{"ValueError",
                    "If there are no patches, a patch is empty or lists a pixel twice, a pixel number is negative, "
                    "pixel_clip is not positive and finite, or threshold or baseline is not finite"},
                   {"TypeError", "If a pixel number is not an integer"}}});
}

// The longest docstring here: its notes hold three paragraphs separated by "\n\n", and its Returns
// type is a tuple spelled out in the type field.
std::string simulate_events_doc() {
    // Five Raises entries print under one heading in the order listed, with each description on
    // one indented line however long it is.
    return numpydoc(FullDoc{
        .summary = "Simulates the FlashCam camera as a whole: a camera trigger on patch sums, and every pixel read "
                   "out for each trigger.",
        .params = {{"channels", "numpy.typing.ArrayLike",
                    "One-dimensional pixel numbers, one per PE, from 0 to num_pixels - 1 (as for "
                    "simulate_pe_arrays)"},
                   {"times", "numpy.typing.ArrayLike", "One-dimensional PE times in seconds, as long as channels"},
                   {"trigger", "PatchTrigger", "The patches, pixel clip, threshold and baseline of the trigger"},
                   {"num_pixels", "int", "The number of pixels of the camera; every one is read out"},
                   weights_param},
        .returns = {{"tuple[FlashCamTriggerVector, numpy.ndarray]",
                     "The records, camera trigger by camera trigger and within each pixel by pixel; and the camera "
                     "triggers as a packed structured array with the fields time (float64, seconds), patch (int32, "
                     "the first patch in list order that crossed at the triggering sample) and first_record "
                     "(int64, the index of the trigger's first record, -1 where early_handling dropped its "
                     "window), one row per camera trigger, also for those whose records early_handling dropped. "
                     "The records of a trigger whose first_record is i are records[i:i + num_pixels], pixels 0 to "
                     "num_pixels - 1"}},
        .raises = {{"ValueError",
                    "If the lengths differ, an input has other than one dimension, a time is not finite or too "
                    "large for the time grid (the message gives its position in times), a channel or a patch's pixel "
                    "is not below num_pixels, a channel is "
                    "negative, num_pixels is negative, or a per-pixel baseline does not have num_pixels values"},
                   {"TypeError", "If the channels are not integers (floats or bools)"},
                   {"OverflowError",
                    "If a channel does not fit a 32-bit signed integer, or a window starts at 2^32 s or later"},
                   {"RuntimeError", "If a window starts before time 0 with early_handling THROW"},
                   {"MemoryError",
                    "If the readout of one camera trigger (before anything is drawn), or of all the camera triggers "
                    "found (before the records are allocated), would take more than the machine's physical memory; "
                    "the message gives the estimate"}},
        .notes =
            "One sampling clock: with jitter -1 the call draws one sampling phase for all pixels. Each pixel's PEs "
            "go through the camera's PMT model and ADC. A pixel's trigger signal is its ADC sample minus the "
            "trigger's baseline, at most pixel_clip; grid points where the pixel has no ADC sample count as 0. For "
            "every ADC sample index each patch adds up its pixels' signals in the order it lists them; the sum is "
            "filtered with trigger_kernel (f[j] = sum_k sum[j - k] * kernel[k]) and divided by trigger_norm in "
            "floating point, on the indices where a pixel of the patch has a sample or that the filter reaches "
            "from one (elsewhere the sum is 0). A sample where any patch's value exceeds threshold is a candidate. "
            "Candidates follow the rule of the pixel trigger: the first triggers at its own sample; after a "
            "trigger placed at sample L, a candidate j passes if j - L >= retrigger_offset and is placed at j if "
            "j - L >= waveform_samples, else at L + waveform_samples. The trigger time is the placed sample times "
            "adc_step.\n\n"
            "For each camera trigger every pixel from 0 to num_pixels - 1 gives one record, in pixel order, over "
            "the window of the self trigger (from the trigger time plus trigger_offset ADC steps, "
            "waveform_samples samples): samples where the ADC simulated one keep it, the others read the ADC "
            "offset with a noise draw, digitised as the ADC treats a sample without signal (as "
            "simulate_external_trigger gives them). Records are stamped and summed like the other records. A "
            "window that starts before time 0 is handled for all pixels at once by early_handling (WARN writes "
            "one line per trigger); where it drops the window, the trigger has no records and its first_record "
            "is -1, so pair triggers and records through first_record, not by position.\n\n"
            "Draws, in this order: the sampling phase (jitter -1); then for each pixel with PEs, in pixel order, "
            "the PMT model's draws and the ADC's noise draws; then for each camera trigger in time order, for "
            "each pixel in pixel order, one normal draw per filled window sample in window order. Windows that "
            "early_handling drops draw nothing. Two cameras built with the same seed give the same events. The "
            "inputs are checked before anything is drawn: a call that fails on them leaves the random engine as "
            "it was.",
        .examples = ">>> trigger = PatchTrigger(neighbour_patches(x, y), pixel_clip=120.0, threshold=400.0)\n"
                    ">>> records, triggers = camera.simulate_events(channels, times, trigger, len(x))\n"
                    ">>> table = records.to_numpy()\n"
                    ">>> for time, patch, first in triggers:\n"
                    "...     if first >= 0:  # -1: early_handling dropped the window\n"
                    "...         pixels = table[first : first + len(x)]  # pixels 0 to len(x) - 1"});
}

// Returns the list-of-patches format that the PatchTrigger constructor doc asks for; the example's
// last line holds the expected output, separated from the prompt by "\n".
std::string neighbour_patches_doc() {
    return numpydoc(FullDoc{
        .summary = "One trigger patch per pixel from the pixel positions: the pixel, then its direct neighbours.",
        .params = {{"x", "numpy.typing.ArrayLike", "One-dimensional x coordinates of the pixels, one per pixel"},
                   {"y", "numpy.typing.ArrayLike", "One-dimensional y coordinates of the pixels, as long as x"}},
        .returns = {{"list[list[int]]",
                     "For pixel p (in pixel order): p first, then the pixels closer to it than 1.5 times the "
                     "smallest distance between two pixels, in increasing pixel order. On a hexagonal grid these are "
                     "the 6 surrounding pixels, on a square grid the 8 (diagonals included)"}},
        .raises = {{"ValueError",
                    "If the lengths differ, there are fewer than 2 pixels, a coordinate is not finite, two pixels "
                    "are at the same position, or the layout spans more than 2^30 times its smallest distance"}},
        .notes = "Works for any layout; a uniform grid hash finds the smallest distance and the neighbours in "
                 "expected linear time.",
        .examples = ">>> neighbour_patches([0.0, 1.0, 2.0], [0.0, 0.0, 0.0])\n[[0, 1], [1, 0, 2], [2, 1]]"});
}

// --- the cameras' settings and response -------------------------------------------------------

std::string settings_doc(std::string_view camera) {
    // A plain string, not numpydoc: the view is copied once into a std::string so it can be
    // concatenated twice.
    const std::string name(camera);
    // For example, settings_doc("MultiPMT") gives "The keyword arguments this MultiPMT was built
    // with, as a new dict (...): MultiPMT(**camera.settings) builds a camera that gives the same
    // records."
    return "The keyword arguments this " + name +
           " was built with, as a new dict (spectra and pulse shapes as paths): " + name +
           "(**camera.settings) builds a camera that gives the same records.";
}

namespace {

// The parameters of the response functions.
constexpr Param any_camera{"camera", "FlashCam or MultiPMT", "The camera whose settings are read."};
// The same name and description as any_camera but with the type FlashCam alone; trigger_peak_doc
// and background_pes_doc use it.
constexpr Param flashcam_only{"camera", "FlashCam", "The camera whose settings are read."};
// Shared by baseline_doc, baseline_variance_doc and background_pes_doc, so the rate's unit is
// stated the same way in each.
constexpr Param background_rate{"rate", "float", "Background PE rate of the channel, Hz."};

}  // namespace

// The summary carries a second paragraph after "\n\n"; the positional overload copies it whole
// before the Parameters heading.
std::string transit_delay_doc() {
    return numpydoc(
        "Mean PMT transit delay of the camera's time spectrum, in seconds.\n\n"
        "Every PE is moved by a delay drawn from this spectrum before it reaches the PMT grid, so "
        "record and hit times include it (the grid adds on average half a PMT step less).",
        {any_camera}, {"float", "Mean delay, s."});
}

// One parameter and one Returns entry, no second paragraph.
std::string transit_delay_spread_doc() {
    return numpydoc("Standard deviation of the PMT transit delay (the transit-time spread), in seconds.", {any_camera},
                    {"float", "Standard deviation of the delay, s."});
}

// The formula in the summary is plain text; nothing here evaluates it.
std::string single_pe_charge_doc() {
    return numpydoc(
        "Mean charge of one PE in intsum units, in LSB.\n\n"
        "The sum above the baseline of the ADC samples of one PE's pulse, averaged over the amplitude "
        "spectrum and the sampling phase: gain x mean amplitude x pulse area / adc_step. A FlashCam "
        "record's intsum holds this per PE when its window holds the whole pulse and no sample is "
        "clipped. For a MultiPMT, the same sum over its ADC's samples (adc_gain).",
        {any_camera}, {"float", "Mean single-PE charge, LSB."});
}

// Positional overload: summary paragraph, the single camera parameter and a dimensionless return.
std::string excess_noise_factor_doc() {
    return numpydoc(
        "Excess noise factor of the amplitude spectrum: E[a^2] / E[a]^2, 1 plus the relative variance "
        "of the single-PE charge.\n\n"
        "The charge of N PEs spreads by sqrt(ENF / N) relative to its mean for a Poisson N, and by "
        "sqrt((ENF - 1) / N) for a fixed N, before electronic noise.",
        {any_camera}, {"float", "Excess noise factor (dimensionless, at least 1)."});
}

// Builds its own Param from any_camera.type so the shared type string is reused while the
// description adds the MultiPMT remark.
std::string pulse_area_doc() {
    return numpydoc(
        "Time integral of the ADC pulse shape, in seconds: its samples summed times pmt_time_step.\n\n"
        "A PE of amplitude a raises the ADC's level by gain x a x pulse area, spread over the pulse: in "
        "ADC samples, pulse_area(camera) / adc_step.",
        {{"camera", any_camera.type, "The camera whose settings are read (MultiPMT: its adc_pulse_shape)."}},
        {"float", "Pulse area, s (pulse shape units x s)."});
}

// Takes flashcam_only, since the description speaks of trigger_kernel and trigger_norm.
std::string trigger_peak_doc() {
    return numpydoc(
        "Peak of the trigger filter's output for one PE of mean amplitude, in LSB.\n\n"
        "The largest value over time of the ADC samples above the baseline filtered with trigger_kernel "
        "and divided by trigger_norm, at the most favourable sampling phase: adc_threshold over this is "
        "the pixel trigger's threshold in PEs, and a PatchTrigger threshold over it that of a patch.",
        {flashcam_only}, {"float", "Single-PE peak of the filtered, normalised signal, LSB."});
}

// Two parameters, camera then rate, in the order the list gives them.
std::string baseline_doc() {
    return numpydoc(
        "Mean ADC level under Poisson background PEs, in LSB (Campbell's theorem).\n\n"
        "offset + gain x rate x mean amplitude x pulse area: what PatchTrigger's baseline should be "
        "for a pixel with this background rate. Clipping is not modelled.",
        {any_camera, background_rate}, {"float", "Mean ADC sample, LSB."});
}

// Same parameters as baseline_doc; only the summary and the return differ.
std::string baseline_variance_doc() {
    return numpydoc(
        "Variance of one ADC sample under Poisson background PEs, in LSB^2 (Campbell's theorem).\n\n"
        "gain^2 x rate x pmt_time_step x E[a^2] x (sum of the squared pulse samples), plus the "
        "electronic noise squared and 1/12 for the rounding to whole LSB. Clipping is not modelled.",
        {any_camera, background_rate}, {"float", "Variance of a sample, LSB^2."});
}

// The optional window parameter is an inline Param after the two shared ones, with its default
// stated in the description.
std::string background_pes_doc() {
    return numpydoc(
        "Mean number of background PEs in a readout window.\n\n"
        "rate x window. Their mean charge in the window's intsum is this times single_pe_charge, "
        "the background charge to subtract from a window's intsum.",
        {flashcam_only,
         background_rate,
         {"window", "float, optional", "Window length, s; default waveform_samples x adc_step."}},
        {"float", "Mean number of PEs."});
}

// A module docstring as plain text: a summary and one paragraph, with no numpydoc sections.
std::string sources_module_doc() {
    return "Photo-electron sources: PE lists for the cameras, drawn from an integer seed.\n\n"
           "Poisson background per channel (poisson), afterpulses added to a PE list (afterpulses, with "
           "components of Afterpulse and the published ones of reference_afterpulses), and per-channel gains "
           "and delays (channel_spread), decays lighting several PMTs of multi-PMT modules at once "
           "(correlated_decays) and those with the PMTs' singles (module_background). Compiled; each call draws from "
           "its own std::mt19937 seeded with "
           "`seed` through the standard <random> distributions, so a seed gives the same PEs on every "
           "machine. Arrays in and out, with the interpreter lock released while drawing.";
}

namespace {

namespace source_docs {

// The seed entry for the sources functions; poisson, afterpulses, channel_spread and both decay
// docs all list this one.
constexpr Param seed{"seed", "int",
                     "Seed of the random engine (std::mt19937), in [-2**31, 2**32); a negative seed is taken "
                     "modulo 2**32, as the cameras take theirs."};
// The sources' ValueError promises the input's index in the message; coincidence_docs::bad_value
// promises only its name.
constexpr Section bad_value{"ValueError", "If an input is out of range; the message names it and its index."};
// Listed only by afterpulses_doc, the one sources function here that takes channels as input.
constexpr Section bad_type{"TypeError", "If channels are not integers."};

}  // namespace source_docs

}  // namespace

// Two Returns entries, channels and times, each named in its type field, give the two-array return
// layout.
std::string poisson_doc() {
    // A braced list with designators can only initialize an aggregate, and std::string_view is not
    // one, so this call resolves to the FullDoc overload. The trailing comma after the last member
    // is allowed.
    return numpydoc({
        .summary = "Poisson PEs in every channel over [start, start + duration).\n\n"
                   "Channel i gets a Poisson number (mean rates[i] * duration) of times drawn uniformly over "
                   "the interval.",
        .params = {{"rates", "array_like of float",
                    "PE rate of each channel, Hz (finite, >= 0); the channels "
                    "are 0 to len(rates) - 1."},
                   {"duration", "float", "Length of the interval, s (finite, > 0)."},
                   source_docs::seed,
                   {"start", "float, optional", "Start of the interval, s (default 0)."}},
        .returns = {{"channels : numpy.ndarray of int32", "The channel of every PE."},
                    {"times : numpy.ndarray of float64", "The time of every PE, s; sorted by channel then time."}},
        .raises = {source_docs::bad_value},
        .notes = "The draws: first one Poisson count per channel of non-zero rate, in channel order, then the "
                 "times channel by channel (std::uniform_real_distribution; a draw that rounds to the end of "
                 "the interval is drawn again). The times are the drawn values, only sorted. A channel may "
                 "hold at most 2e9 PEs on average.",
        .examples = ">>> channels, times = sources.poisson([1e6, 2e6], 1e-3, seed=1)",
    });
}

// A class docstring as plain text, with no sections.
std::string afterpulse_doc() {
    return "One afterpulse component: how often a PE is followed (or preceded) by a pulse, when, and with "
           "what charge.";
}

// Parameters and one Raises entry; no Returns, as for the other constructor docs.
std::string afterpulse_init_doc() {
    // delay_times and delay_density are separate entries, though the text ties them into one
    // table.
    return numpydoc({
        .summary = "An afterpulse component.",
        .params = {{"probability", "float", "Mean number of pulses per PE (finite, >= 0); the number is Poisson."},
                   {"delay_times", "array_like of float",
                    "Delays of the table's points, s, increasing; negative delays put the pulse before the PE "
                    "(prepulses)."},
                   {"delay_density", "array_like of float",
                    "Density at each point (>= 0, not all zero), linear in between; need not be normalised."},
                   {"weight", "float, optional", "Charge of a pulse relative to its PE's (default 1)."}},
        .raises = {{"ValueError", "If a value is out of range or the table is unusable; the message says which."}},
    });
}

// Lists both shared Raises entries of the sources, ValueError and then TypeError.
std::string afterpulses_doc() {
    // Three named return arrays give three entries under one Returns heading.
    return numpydoc({
        .summary = "A PE list with its afterpulses.\n\n"
                   "Every input PE, and for each PE and component a Poisson number (mean: the component's "
                   "probability) of pulses at the PE's time plus a delay drawn from the component's table, "
                   "with the component's weight times the PE's.",
        .params = {{"channels", "array_like of int", "The channel of every PE."},
                   {"times", "array_like of float", "The time of every PE, s (finite); need not be sorted."},
                   source_docs::seed,
                   {"components", "Sequence[Afterpulse]", "The afterpulse components, e.g. reference_afterpulses()."},
                   {"weights", "array_like of float, optional",
                    "Weight of every PE (finite, >= 0); default 1 for every PE."},
                   {"recursive", "bool, optional",
                    "If True, pulses have afterpulses of their own in turn (their summed probability must be "
                    "below 1). Off by default: only the input PEs have afterpulses."}},
        .returns = {{"channels : numpy.ndarray of int32", "The channel of every PE and pulse."},
                    {"times : numpy.ndarray of float64", "Their times, s; sorted by channel then time."},
                    {"weights : numpy.ndarray of float64", "Their weights, to pass to the cameras."}},
        .raises = {source_docs::bad_value, source_docs::bad_type},
        .notes = "The draws, per input PE in the order given and per component in the order given: the "
                 "number of pulses (std::poisson_distribution; a component of probability 0 draws nothing), "
                 "then their delays (std::piecewise_linear_distribution). With recursive=True the pulses "
                 "follow in the order they were made. At equal channel and time an input PE comes before "
                 "pulses, and both keep the order above.",
        .examples = ">>> channels, times = sources.poisson([1e6], 1e-3, seed=1)\n"
                    ">>> channels, times, weights = sources.afterpulses(\n"
                    "...     channels, times, seed=2, components=sources.reference_afterpulses())",
    });
}

// No parameters, so only the summary and the Returns section are printed.
std::string reference_afterpulses_doc() {
    // The component values appear only as text in the description; nothing in this file builds
    // Afterpulse objects from them.
    return numpydoc({
        .summary = "The three published afterpulse components of a PMT.",
        .returns = {{"list[Afterpulse]",
                     "Prepulses: probability 0.003, weight 1/20, delay -31.8 ns (a triangle 1 ns wide either "
                     "side). Late pulses: probability 0.035, weight 1, delays uniform over 25 to 71 ns. "
                     "Afterpulses: probability 0.0593, weight 1, delays uniform over 0.3 to 11 us."}},
    });
}

// Two named returns and one Raises entry; the notes say why a zero sigma changes which draws
// follow.
std::string channel_spread_doc() {
    // num_channels is an inline Param; the seed is the shared source_docs one.
    return numpydoc({
        .summary = "Per-channel relative gains and delays.\n\n"
                   "For weights = gains[channels] (see afterpulses and the cameras' weights) and times + "
                   "delays[channels].",
        .params = {{"num_channels", "int", "Number of channels (>= 0)."},
                   source_docs::seed,
                   {"gain_sigma", "float, optional",
                    "Relative standard deviation of the gains (default 0: every gain exactly 1). The gains are "
                    "log-normal with mean 1, so never negative."},
                   {"delay_sigma", "float, optional",
                    "Standard deviation of the delays, s (default 0: every delay exactly 0); gaussian with "
                    "mean 0."}},
        .returns = {{"gains : numpy.ndarray of float64", "The relative gain of every channel."},
                    {"delays : numpy.ndarray of float64", "The delay of every channel, s."}},
        .raises = {source_docs::bad_value},
        .notes = "The draws: the gains first (std::lognormal_distribution), then the delays "
                 "(std::normal_distribution), one engine; a sigma of 0 draws nothing, so the delays of a seed "
                 "with gain_sigma=0 differ from those with gain_sigma > 0.",
    });
}

namespace {

namespace decay_docs {

// The decay_docs entries are shared by correlated_decays_doc and module_background_doc, which list
// them in the same relative order.
constexpr Param num_modules{"num_modules", "int", "Number of modules (>= 0); channel = module * N + PMT."};
// The same words as poisson_doc's inline duration, kept as a separate entry here.
constexpr Param duration{"duration", "float", "Length of the interval, s (finite, > 0)."};
// The type string names the shape (N, 3) and the optional default in one field.
constexpr Param directions{"directions", "array_like of float, shape (N, 3), optional",
                           "Unit vectors of the N PMTs of a module (each norm within 1e-6 of 1); default "
                           "geometry.multipmt_directions(), N = 31."};
// The default rates are quoted in the description only; this file does not supply them to any
// code.
constexpr Param multiplicity_rates{"multiplicity_rates", "array_like of float, optional",
                                   "Decay rate per module at multiplicity 2, 3, ... (Hz, finite, >= 0; at most N - 1 "
                                   "of them); default (568.0, 49.1, 5.48, 0.48), the genuine coincidence rates of a "
                                   "module at multiplicity 2 to 5."};
// The long description of the default curve is one string_view; string literals joined across
// lines become a single literal.
constexpr Param pair_rate{"pair_rate", "callable, optional",
                          "Twofold rate of a PMT pair against the cosine of the angle between them: called once "
                          "with the array of the N (N - 1) / 2 pair cosines, it must return one finite value >= 0 "
                          "per cosine, not all 0. Only its shape matters: the twofold decays are shared among the "
                          "pairs in proportion to it. Default exp(p1 + p2 c + p3 c^2 + p4 c^3) with p1 = "
                          "ln 0.49 = -0.71335, p2 = 2.52805, p3 = -0.43001, p4 = 1.15691, through 12.7, 1.8, 0.49 "
                          "and 0.008 Hz at c = 1, 0.5, 0 and -1."};
// Time offsets of hits; the notes explain that a sigma of 0 draws no offsets.
constexpr Param time_sigma{"time_sigma", "float, optional",
                           "Standard deviation of a hit's time about its decay's, s (finite, >= 0; default 2e-9)."};
// Identical in wording to poisson_doc's inline start entry.
constexpr Param start{"start", "float, optional", "Start of the interval, s (default 0)."};

// The draw order for the decays, appended to correlated_decays_doc's notes. module_background_doc
// does not repeat it and refers to correlated_decays instead.
constexpr std::string_view scheme =
    "The decays of each multiplicity form a Poisson process; together they are drawn as one, of the "
    "summed rate, each decay's multiplicity drawn in proportion to multiplicity_rates, which is the "
    "same in distribution. First one Poisson count of decays per module, in module order "
    "(std::poisson_distribution, mean sum(multiplicity_rates) * duration; all rates 0 draw nothing). "
    "Then per module its decay times (std::uniform_real_distribution over [start, start + duration), "
    "a draw that rounds to the end drawn again, as poisson draws a channel's), and per decay in time "
    "order: its multiplicity (std::discrete_distribution over multiplicity_rates); its first pair "
    "(std::discrete_distribution over the pairs i < j in lexicographic order, weight "
    "pair_rate(cos theta_ij)); each further PMT, one at a time (std::uniform_real_distribution over "
    "the summed weights of the PMTs not chosen yet, each weighted by the product of its pair weights "
    "with every PMT chosen so far, taken in PMT order; when all weigh 0, "
    "std::uniform_int_distribution among them); then one std::normal_distribution offset (sigma "
    "time_sigma, none when it is 0) per PMT in the order chosen. A decay never lights a PMT "
    "twice. The pairs of twofold decays follow pair_rate exactly; in a decay of three or more PMTs "
    "the first pair does too and the further PMTs favour those near all chosen ones, so the pairs of "
    "higher multiplicities are more tightly grouped than pair_rate alone says. A hit is its decay's "
    "time plus its offset, so hits of decays near the ends of the interval may lie slightly outside "
    "it; they are kept.";

}  // namespace decay_docs

}  // namespace

// The notes are the shared scheme plus a sentence naming the single engine.
std::string correlated_decays_doc() {
    // Built once on the first call and kept. FullDoc.notes views this string, and because it is
    // static the view stays valid past the call.
    static const std::string notes = std::string(decay_docs::scheme) + " Draws from one std::mt19937 seeded with seed.";
    // Lists source_docs::bad_value with an inline TypeError for pair_rate, since these functions
    // take no channels.
    return numpydoc({
        .summary = "Decays that light several PMTs of multi-PMT modules at once.\n\n"
                   "Per module, the decays of multiplicity n arrive as a Poisson process of rate "
                   "multiplicity_rates[n - 2]; each lights n distinct PMTs, chosen so that the pairs of "
                   "twofold decays follow pair_rate, at the decay's time plus a gaussian offset.",
        .params = {decay_docs::num_modules, decay_docs::duration, source_docs::seed, decay_docs::directions,
                   decay_docs::multiplicity_rates, decay_docs::pair_rate, decay_docs::time_sigma, decay_docs::start},
        .returns = {{"channels : numpy.ndarray of int32", "The channel of every hit."},
                    {"times : numpy.ndarray of float64", "The time of every hit, s; sorted by channel then time."}},
        .raises = {source_docs::bad_value, {"TypeError", "If pair_rate is neither None nor callable."}},
        .notes = notes,
        .examples = ">>> channels, times = sources.correlated_decays(2, 0.1, seed=1)",
    });
}

// The same decay parameters with singles_rate inserted after the seed.
std::string module_background_doc() {
    // A static std::string from a literal, built once; its text describes two engines seeded from
    // the first one's outputs.
    static const std::string notes =
        "Two engines: the first two outputs of a std::mt19937 seeded with seed are the seeds of the singles "
        "(poisson, rate singles_rate on every channel) and of the decays (correlated_decays with the other "
        "arguments). At equal channel and time a single comes first.";
    // The Returns entries name the outputs PEs, where correlated_decays_doc calls them hits.
    return numpydoc({
        .summary = "The background of multi-PMT modules: Poisson singles on every PMT and correlated decays.",
        .params = {decay_docs::num_modules,
                   decay_docs::duration,
                   source_docs::seed,
                   {"singles_rate", "float, optional", "Singles rate of every PMT, Hz (default 5200)."},
                   decay_docs::directions,
                   decay_docs::multiplicity_rates,
                   decay_docs::pair_rate,
                   decay_docs::time_sigma,
                   decay_docs::start},
        .returns = {{"channels : numpy.ndarray of int32", "The channel of every PE."},
                    {"times : numpy.ndarray of float64", "The time of every PE, s; sorted by channel then time."}},
        .raises = {source_docs::bad_value, {"TypeError", "If pair_rate is neither None nor callable."}},
        .notes = notes,
        .examples = ">>> channels, times = sources.module_background(2, 0.01, seed=1)",
    });
}

// A module docstring as plain text, like sources_module_doc.
std::string coincidences_module_doc() {
    return "Coincidences between the PMTs of multi-PMT modules: runs of hits within a window (find), their "
           "counts per time slice (slice_counts) and the hit-time differences of every PMT pair "
           "(pair_time_differences). A channel is module * pmts_per_module + PMT. Compiled, with the "
           "interpreter lock released while counting.";
}

namespace {

namespace coincidence_docs {

// The times entry shared by find_doc and pair_time_differences_doc; its wording differs from
// afterpulses_doc's inline times.
constexpr Param times{"times", "array_like of float", "The time of every hit, s (finite); need not be sorted."};
// Describes the channel as module * pmts_per_module + PMT, the layout the module docstring states.
constexpr Param channels{"channels", "array_like of int",
                         "The channel of every hit (>= 0): module * pmts_per_module + PMT."};
// Shared by find_doc and pair_time_differences_doc; slice_counts_doc takes no channels and does
// not list it.
constexpr Param pmts_per_module{"pmts_per_module", "int", "PMTs of a module (>= 1), e.g. 31."};
// Unlike source_docs::bad_value, this promises only the input's name in the message, not its
// index.
constexpr Section bad_value{"ValueError", "If an input is out of range; the message names it."};

}  // namespace coincidence_docs

}  // namespace

// The returned structured array is described in one Returns entry; the notes state how a run is
// formed.
std::string find_doc() {
    // The window entry is inline because pair_time_differences_doc gives window a different
    // default and meaning.
    return numpydoc({
        .summary = "The coincidences of every module: runs of hits within a window that light at least two PMTs.",
        .params = {coincidence_docs::times,
                   coincidence_docs::channels,
                   coincidence_docs::pmts_per_module,
                   {"window", "float", "Length of a run, s (finite, > 0), e.g. 10e-9 to 20e-9."}},
        .returns = {{"numpy.ndarray",
                     "One row per coincidence with fields module (int32), time (float64, "
                     "the time of the run's first hit, s) and multiplicity (int32, the number "
                     "of distinct PMTs in the run); sorted by module then time."}},
        .raises = {coincidence_docs::bad_value, {"TypeError", "If channels are not integers."}},
        .notes = "Per module, the hits are sorted by time (ties by channel). A run starts at the first hit "
                 "not in a run yet and takes every hit whose time is <= the first's + window (a hit exactly "
                 "window later belongs to it); the next run starts at the first hit beyond. A run is a "
                 "coincidence when its hits are on two or more distinct PMTs: a PMT hit twice counts once, "
                 "and a run of one PMT is left out. Hits sorted by channel then time (as the sources and "
                 "MultiPMT.to_numpy() give them) or by time then channel are read without a general sort, "
                 "and contiguous float64 times and int32 channels without a copy.",
        .examples = ">>> coincidences.find([0.0, 5e-9, 1e-6], [0, 1, 2], pmts_per_module=31, window=20e-9)",
    });
}

// Only the shared ValueError is listed, since this function takes a table and no channels.
std::string slice_counts_doc() {
    // Six optional parameters follow the table, each with its default stated in its own
    // description.
    return numpydoc({
        .summary = "Coincidences counted per module, time slice and multiplicity.",
        .params = {{"coincidences", "numpy.ndarray",
                    "Rows with fields module, time and multiplicity, as find returns."},
                   {"slice_length", "float, optional", "Length of a slice, s (finite, > 0; default 0.1)."},
                   {"min_multiplicity", "int, optional", "First multiplicity counted (>= 2; default 2)."},
                   {"max_multiplicity", "int, optional", "Last multiplicity counted (default 31)."},
                   {"num_modules", "int, optional",
                    "Modules of the table; default the largest module + 1 (0 when there are no rows)."},
                   {"num_slices", "int, optional",
                    "Slices of the table; default enough to reach the latest time at or after start."},
                   {"start", "float, optional", "Start of slice 0, s (finite; default 0)."}},
        .returns = {{"numpy.ndarray of int64, shape (num_modules, num_slices, max_multiplicity - "
                     "min_multiplicity + 1)",
                     "counts[m, s, k]: the coincidences of module m with start + s * slice_length <= time < "
                     "start + (s + 1) * slice_length (s = floor((time - start) / slice_length)) and "
                     "multiplicity min_multiplicity + k."}},
        .raises = {coincidence_docs::bad_value},
        .notes = "Coincidences outside the table are left out: before start, at or beyond num_slices, of a "
                 "module at or beyond num_modules, or of a multiplicity outside [min_multiplicity, "
                 "max_multiplicity].",
        .examples = ">>> found = coincidences.find([0.0, 5e-9], [0, 1], pmts_per_module=31, window=20e-9)\n"
                    ">>> coincidences.slice_counts(found).shape\n(1, 1, 30)",
    });
}

// Two named returns (counts and edges) under one Returns heading, and no examples.
std::string pair_time_differences_doc() {
    // window and bins are inline entries whose defaults appear only in their descriptions.
    return numpydoc({
        .summary = "Per module, the histograms of the hit-time differences of every PMT pair.",
        .params = {coincidence_docs::times,
                   coincidence_docs::channels,
                   coincidence_docs::pmts_per_module,
                   {"window", "float, optional", "Largest |difference| counted, s (finite, > 0; default 20e-9)."},
                   {"bins", "int, optional", "Number of bins over [-window, window] (>= 1; default 41)."}},
        .returns = {{"counts : numpy.ndarray of int64, shape (modules, pairs, bins)",
                     "counts[m, p, k]: pairs of hits of module m on the PMTs i < j of pair p (pairs in "
                     "lexicographic order (0, 1), (0, 2), ..., (0, N - 1), (1, 2), ..., N (N - 1) / 2 of "
                     "them) whose t_j - t_i falls into bin k. modules is the largest channel // "
                     "pmts_per_module + 1."},
                    {"edges : numpy.ndarray of float64", "The bins + 1 bin edges, from -window to window."}},
        .raises = {coincidence_docs::bad_value, {"TypeError", "If channels are not integers."}},
        .notes = "Every two hits of one module on different PMTs with |t_j - t_i| <= window count once; a "
                 "bin holds [edge, next edge), the last one both its edges, as numpy.histogram counts. Hits "
                 "of the same PMT are not paired.",
    });
}

}  // namespace deravirazev::python
