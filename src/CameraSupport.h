#pragma once
// Pieces shared by the two camera models: the input-file error type, building the PMT
// distributions from spectrum files, reading a pulse shape with its step check, and the
// check that a readout step is a whole number of PMT steps. Private to the core library.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Workspace.h"
#include "deravirazev/Batch.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/Interrupt.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/SparseWaveform.h"

namespace deravirazev::detail {

// std::ios_base::failure whose what() is exactly the given text: the standard library
// decorates the message of the plain class (": iostream error"), but callers match the
// messages word for word. The text lives in a runtime_error, whose copy cannot throw.
class FileError : public std::ios_base::failure {
public:
    explicit FileError(const std::string& message)
        : std::ios_base::failure(message, std::io_errc::stream), text_(message) {}
    const char* what() const noexcept override { return text_.what(); }

private:
    std::runtime_error text_;
};

// The piecewise-linear distribution has undefined behaviour for boundaries that are not
// finite and strictly increasing, for negative or non-finite densities, and for a zero
// total; such spectra are refused here with the file named in the message.
inline std::piecewise_linear_distribution<double> make_distribution(const std::filesystem::path& path) {
    auto [x, w] = FlashCam::read_spectrum(path);
    const std::string where = "Spectrum file " + path.string() + ": ";
    for (double v : x) {
        if (!std::isfinite(v)) throw FileError(where + "x values must be finite.");
    }
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (!(x[i] > x[i - 1])) throw FileError(where + "x values must be strictly increasing.");
    }
    for (double v : w) {
        if (!std::isfinite(v) || v < 0.0) throw FileError(where + "densities must be finite and non-negative.");
    }
    // Same trapezoid sum the distribution normalises by; catches all-zero densities and
    // overflow of the interval widths.
    double total = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) total += 0.5 * (w[i] + w[i - 1]) * (x[i] - x[i - 1]);
    if (!(total > 0.0) || !std::isfinite(total)) {
        throw FileError(where + "densities must have a positive, finite integral.");
    }
    return std::piecewise_linear_distribution<double>(x.begin(), x.end(), w.begin());
}

struct PulseShape {
    std::vector<double> kernel;  // amplitudes as read
    double length;               // last minus first time
};

// Every adjacent time difference must match `step` within 0.1 % of it. The comparison is
// written so that NaN differences fail it too. Negative amplitudes (undershoot) are valid.
inline PulseShape read_pulse_shape(const std::filesystem::path& path, double step, const char* mismatch_message) {
    auto [t, a] = FlashCam::read_spectrum(path);
    const double tolerance = 0.001 * step;
    for (std::size_t i = 1; i < t.size(); ++i) {
        const double d = (t[i] - t[i - 1]) - step;
        if (!(std::abs(d) <= tolerance)) throw FileError(mismatch_message);
    }
    const double length = t.back() - t.front();
    return PulseShape{std::move(a), length};
}

// A number for a message: whole numbers within the int64 range without an exponent, others
// to `digits` significant digits, or with digits 0 the shortest text that reads back as the
// same double, so that two close values show how they differ.
inline std::string number_text(double value, int digits = 0) {
    char text[32];
    char* end = text;
    if (value == std::trunc(value) && std::abs(value) < 9223372036854775808.0) {
        end = std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(value)).ptr;
    } else if (digits > 0) {
        end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits).ptr;
    } else {
        end = std::to_chars(text, text + sizeof text, value).ptr;
    }
    return std::string(text, end);
}

// A readout step (adc_step, tot_step) must be a whole number R >= 1 of PMT steps. The ADC
// reads every R-th PMT grid point and labels it R steps on, so any other step makes its
// labels drift away from the samples they name. The ToT pulse shape keeps its shape on the
// PMT grid only when its taps lie R steps apart; otherwise taps of one PE, or of two nearby
// PEs, add up on one grid point and hits split or stretch. R is the ratio by the grid rule
// that the ADC uses, and the step may deviate from R * pmt_time_step by 0.1 % of
// pmt_time_step, as the pulse-shape times may. Throws std::invalid_argument naming both
// steps and the nearest whole ratio. A step below one PMT step, or one that gives no finite
// ratio, is refused too; for adc_step the ADC reports these first, with its own messages.
inline void check_whole_steps(const char* name, double step, double pmt_time_step) {
    const std::string what = std::string(name) + " " + number_text(step) + " s";
    const std::string pmt = "pmt_time_step " + number_text(pmt_time_step) + " s";
    const double u = grid_position(step, pmt_time_step);
    if (!std::isfinite(u)) throw std::invalid_argument(what + " and " + pmt + " give no finite ratio.");
    const double nearest = std::max(1.0, std::round(step / pmt_time_step));
    // The suggested step to 15 digits, without the rounding noise of the product.
    const std::string hint =
        " (nearest: " + number_text(nearest) + " x = " + number_text(nearest * pmt_time_step, 15) + " s).";
    if (!(u >= 1.0)) throw std::invalid_argument(what + " is smaller than " + pmt + hint);
    // fma rounds the residue once, so that large ratios are judged as finely as small ones.
    if (!(std::abs(std::fma(-std::trunc(u), pmt_time_step, step)) <= 0.001 * pmt_time_step)) {
        throw std::invalid_argument(what + " is not a whole multiple of " + pmt + hint);
    }
}

// The delay calibration shared by both cameras: the same burst of PEs at time 0 on
// channel 0, simulated num_sim times; only runs with exactly one record count, and at
// least half of the runs (rounded down) must. `simulate(times, channel, records)` appends
// the records of one channel.
template <typename Record, typename Simulate, typename Delay>
double calibrate_delay(std::size_t num_pes, std::size_t num_sim, Simulate simulate, Delay delay) {
    const std::vector<double> burst(num_pes);
    double sum = 0.0;
    std::uint64_t valid = 0;
    std::vector<Record> records;
    for (std::size_t run = 0; run < num_sim; ++run) {
        poll_interrupt_now();
        records.clear();
        simulate(std::span<const double>(burst), 0, records);
        if (records.size() == 1) {
            sum += delay(records.front());
            ++valid;
        }
    }
    if (valid < num_sim / 2) {
        throw std::runtime_error("Too many simulations did not produce a valid trigger. Calibration failed.");
    }
    return sum / static_cast<double>(valid);
}

// The entries of a batch in the order `next` hands them over, records concatenated. A bad
// PE time is reported with the entry that holds it.
template <typename Record, typename Simulate>
std::vector<Record> simulate_batch(const NextEntry& next, Workspace& workspace, Simulate simulate) {
    std::vector<Record> records;
    std::vector<double>& times = workspace.entry_times;
    int channel = 0;
    for (std::size_t entry = 0;; ++entry) {
        poll_interrupt_now();
        times.clear();
        if (!next(channel, times)) break;
        try {
            simulate(std::span<const double>(times), channel, records);
        } catch (const PETimeError& error) {
            throw PETimeError(error, entry);
        }
    }
    return records;
}

// The PEs grouped by channel (see PEGroups), every time checked before the first draw as
// the PMT model checks them, then simulated group after group.
template <typename Record, typename Check, typename Simulate>
std::vector<Record> simulate_pe_arrays(std::span<const std::int32_t> channels, std::span<const double> times,
                                       Workspace& workspace, Check check, Simulate simulate) {
    PEGroups& groups = workspace.groups;
    groups.group(channels, times);
    check(times);
    std::vector<Record> records;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        poll_interrupt_now();
        simulate(groups.times(g), groups.channel(g), records);
    }
    return records;
}

}  // namespace deravirazev::detail
