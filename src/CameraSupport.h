#pragma once
// Pieces shared by the two camera models: the check that a readout step is a whole number
// of PMT steps, the delay calibration and the loops over many channels. Private to the core
// library.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Workspace.h"
#include "deravirazev/Batch.h"
#include "deravirazev/Interrupt.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/SparseWaveform.h"

namespace deravirazev::detail {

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

// Per-PE weights: none (empty), or one per PE, each finite and not negative. Throws
// std::invalid_argument naming the first bad weight by its position, before any draw.
inline void check_weights(std::span<const double> weights, std::size_t pes) {
    if (weights.empty()) return;
    if (weights.size() != pes) {
        throw std::invalid_argument("weights must have the same length as times (got " +
                                    std::to_string(weights.size()) + " and " + std::to_string(pes) + ").");
    }
    for (std::size_t n = 0; n < weights.size(); ++n) {
        const double w = weights[n];
        // NaN fails the comparison too.
        if (!(w >= 0.0 && w <= std::numeric_limits<double>::max())) {
            throw std::invalid_argument("Weight " + number_text(w) + " at position " + std::to_string(n) +
                                        " is not a finite number of at least 0.");
        }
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

// The PEs grouped by channel (see PEGroups), every time and weight checked before the first
// draw as the PMT model checks them, then simulated group after group with their weights
// (an empty span when there are none).
template <typename Record, typename Check, typename Simulate>
std::vector<Record> simulate_pe_arrays(std::span<const std::int32_t> channels, std::span<const double> times,
                                       std::span<const double> weights, Workspace& workspace, Check check,
                                       Simulate simulate) {
    PEGroups& groups = workspace.groups;
    groups.group(channels, times, weights);
    check(times);
    std::vector<Record> records;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        poll_interrupt_now();
        simulate(groups.times(g), groups.weights(g), groups.channel(g), records);
    }
    return records;
}

}  // namespace deravirazev::detail
