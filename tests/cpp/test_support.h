#pragma once
// Shared by the C++ tests: the straightforward reference models that the simulation's fast
// paths are compared with, the message of an expected exception and index ranges. The
// references draw with the standard library's engine and distributions, so comparing the
// core with them also checks the core's own random numbers against the library's.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "deravirazev/ADCSim.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/Random.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"
#include "deravirazev/ToTSim.h"
#include "deravirazev/TriggerRecords.h"
#include "deravirazev/TriggerSim.h"

namespace testsupport {

// The message of the Exception that `call` throws, "no exception" when it throws none, and
// a text naming any other exception, so that comparing it with the expected message
// catches all three.
template <typename Exception = std::invalid_argument, typename Call>
std::string message_of(Call&& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected exception: ") + e.what();
    }
    return "no exception";
}

// A piecewise-linear spectrum: its points and the densities there.
using Points = std::pair<std::vector<double>, std::vector<double>>;

// The distribution of a spectrum: the core's, or with Distribution = reference::LibrarySpectrum
// the library's.
template <typename Distribution = deravirazev::PiecewiseLinearDistribution>
Distribution spectrum(const Points& points) {
    return Distribution(points.first.begin(), points.first.end(), points.second.begin());
}

// The PMT model of two spectra: the core's, or with Model = reference::LibraryPMT the library's.
template <typename Model = deravirazev::PMTModel>
Model pmt_model(const Points& time, const Points& amplitude, double time_step) {
    return Model{spectrum<decltype(Model::time_distribution)>(time),
                 spectrum<decltype(Model::amplitude_distribution)>(amplitude), time_step};
}

// Whether two engines seeded alike, such as the core's and the library's, have made the same
// number of draws: copies of them give the same next values.
template <typename A, typename B>
bool in_step(A a, B b) {
    for (int n = 0; n < 4; ++n) {
        if (a() != b()) return false;
    }
    return true;
}

// The indices from..to, both included.
inline std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> r;
    for (std::int64_t i = from; i <= to; ++i) {
        r.push_back(i);
    }
    return r;
}

}  // namespace testsupport

namespace reference {

using deravirazev::time_to_index;

// The PMT model on the standard library's distributions, which the references draw from.
using LibrarySpectrum = std::piecewise_linear_distribution<double>;
using LibraryPMT = deravirazev::PMTSim<double, LibrarySpectrum, LibrarySpectrum>;

// Normal values of mean 0 and deviation sigma, computed as libstdc++'s normal distribution
// computes them (a standard normal value z, then z * sigma + mean): the same values and
// the same engine use as std::normal_distribution(0, sigma), including its cache of every
// second value, and valid for sigma 0, on which the library asserts.
class Normal {
public:
    explicit Normal(double sigma) : sigma_(sigma) {}
    double operator()(std::mt19937& engine) { return standard_(engine) * sigma_ + 0.0; }

private:
    std::normal_distribution<double> standard_{0.0, 1.0};
    double sigma_;
};

// Sample by sample: accumulate into the stored sample of the index or insert a new one.
template <typename T>
void add(deravirazev::SparseWaveform<T>& w, std::int64_t n, T value) {
    auto it = std::lower_bound(w.samples.begin(), w.samples.end(), n,
                               [](const auto& s, std::int64_t m) { return s.first < m; });
    if (it != w.samples.end() && it->first == n) {
        it->second = static_cast<T>(it->second + value);
    } else {
        w.samples.emplace(it, n, value);
    }
}

// Per PE in list order: time offset, amplitude, one add.
inline deravirazev::SparseWaveform<double> pmt(const LibraryPMT& model, const std::vector<double>& pe_times,
                                               std::mt19937& engine) {
    deravirazev::SparseWaveform<double> w(model.time_step);
    for (const double t : pe_times) {
        const double d = model.time_distribution(engine);
        const double a = model.amplitude_distribution(engine);
        add(w, time_to_index(t + d, w.time_step), a);
    }
    return w;
}

// The merge-cursor convolution written out literally: binary search per input sample, grid
// rule per tap. Integer sums are formed from full products in 64 bits and clamped to the
// range of T at the end.
template <typename T, typename U>
deravirazev::SparseWaveform<T> convolve(const deravirazev::SparseConvolution<T>& conv,
                                        const deravirazev::SparseWaveform<U>& in) {
    using Acc = std::conditional_t<std::is_floating_point_v<T>, T, std::int64_t>;
    std::vector<std::pair<std::int64_t, Acc>> out;
    for (const auto& [i, x] : in.samples) {
        const double t0 = static_cast<double>(i) * in.time_step;
        const auto it =
            std::lower_bound(out.begin(), out.end(), i, [](const auto& s, std::int64_t n) { return s.first < n; });
        auto cursor = static_cast<std::size_t>(it - out.begin());
        bool active = cursor < out.size();
        for (std::size_t k = 0; k < conv.kernel.size(); ++k) {
            const std::int64_t j = time_to_index(static_cast<double>(k) * conv.time_step + t0, in.time_step);
            const Acc c = static_cast<Acc>(static_cast<Acc>(x) * static_cast<Acc>(conv.kernel[k]));
            if (active) {
                while (cursor < out.size() && out[cursor].first < j) {
                    ++cursor;
                }
                if (cursor < out.size()) {
                    out[cursor].second += c;
                    continue;
                }
                active = false;
            }
            if (!out.empty() && out.back().first == j) {
                out.back().second += c;
            } else {
                out.emplace_back(j, c);
            }
        }
    }
    deravirazev::SparseWaveform<T> result(in.time_step);
    for (const auto& [j, v] : out) {
        if constexpr (std::is_floating_point_v<T>) {
            result.samples.emplace_back(j, v);
        } else {
            result.samples.emplace_back(
                j, static_cast<T>(std::clamp<Acc>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
        }
    }
    return result;
}

// Shaping, down-sampling at the phase, then gain, clipping, one noise value per sample
// and rounding, each sample stored through the grid rule.
inline deravirazev::SparseWaveform<unsigned short> adc(const deravirazev::ADCSim& a,
                                                       const deravirazev::SparseWaveform<double>& in,
                                                       std::mt19937& engine) {
    const auto shaped = convolve(a.pulse_shape, in);
    const std::int64_t ratio = time_to_index(a.adc_step, in.time_step);
    const std::int64_t phase =
        a.jitter < 0 ? std::uniform_int_distribution<int>(0, static_cast<int>(ratio - 1))(engine) : a.jitter;
    deravirazev::SparseWaveform<double> sampled(a.adc_step);
    for (const auto& [i, v] : shaped.samples) {
        const std::int64_t m = ((i % ratio) + ratio) % ratio;
        if (m == phase) add(sampled, time_to_index(static_cast<double>((i - m) / ratio) * a.adc_step, a.adc_step), v);
    }
    Normal noise(a.noise);
    deravirazev::SparseWaveform<unsigned short> out(a.adc_step);
    for (const auto& [n, v] : sampled.samples) {
        const double x = v * a.gain + a.offset;
        double p = x >= 0 ? x : 0;
        if (a.preamp_clip < p) p = a.preamp_clip;
        double y = p + noise(engine);
        if (y < 0) y = 0;
        if (a.clip < y) y = a.clip;
        add(out, time_to_index(static_cast<double>(n) * a.adc_step, a.adc_step),
            static_cast<unsigned short>(std::round(y)));
    }
    return out;
}

// The convolution, then the scan: a run count of consecutive signal samples, the threshold
// on the signal divided in 64 bits, and the retrigger rule.
inline std::vector<double> trigger(const deravirazev::TriggerSim& ts,
                                   const deravirazev::SparseWaveform<unsigned short>& adc_waveform) {
    const auto signal = convolve(ts.trigger_convolution, adc_waveform);
    std::vector<double> times;
    if (signal.samples.empty()) return times;
    const std::int64_t first = signal.samples.front().first;
    std::int64_t last = first + (std::int64_t{ts.kernel_offset} - ts.waveform_samples);
    std::uint64_t run = 0;
    std::int64_t previous = first;
    for (std::size_t n = 0; n < signal.samples.size(); ++n) {
        const auto [j, s] = signal.samples[n];
        const bool consecutive = n > 0 && j - previous == 1;
        previous = j;
        if (!consecutive) {
            run = 0;
            continue;
        }
        if (++run < ts.kernel_size || std::int64_t{s} / ts.trigger_norm <= ts.adc_threshold) continue;
        const std::int64_t d = j - last;
        if (d < ts.retrigger_offset) continue;
        last = d >= ts.waveform_samples ? j : last + ts.waveform_samples;
        times.push_back(static_cast<double>(last) * ts.adc_step);
    }
    return times;
}

// The discriminator scan over the shaped samples: one noise value per sample from one
// distribution, the two jitter values of a hit from another.
inline std::vector<std::pair<double, double>> tot(const deravirazev::ToTSim& sim,
                                                  const deravirazev::SparseWaveform<double>& in, std::mt19937& engine) {
    const auto shaped = convolve(sim.pulse_shape, in);
    std::vector<std::pair<double, double>> hits;
    if (shaped.samples.empty()) return hits;
    Normal noise(sim.noise);
    Normal jitter(sim.jitter);
    const auto tdc = [&](double t) { return std::round(t / sim.tot_step) * sim.tot_step; };
    bool in_hit = false;
    double start = 0;
    double last_end = -std::numeric_limits<double>::infinity();
    for (const auto& [i, v] : shaped.samples) {
        const double t = static_cast<double>(i) * shaped.time_step;
        const double s = v + noise(engine);
        if (s >= sim.threshold) {
            if (!in_hit && t > last_end + sim.dead_time) {
                start = t;
                in_hit = true;
            }
        } else if (in_hit && t > start + sim.dead_time) {
            const double js = start + jitter(engine);
            const double je = t + jitter(engine);
            hits.emplace_back(tdc(js), tdc(je));
            in_hit = false;
            last_end = t;
        }
    }
    if (in_hit) {
        const double t_last = static_cast<double>(shaped.samples.back().first) * shaped.time_step;
        const double je = t_last + (jitter(engine) + sim.tot_step);
        const double js = start + jitter(engine);
        hits.emplace_back(tdc(js), tdc(je));
    }
    return hits;
}

// Timestamp on the tick grid (a start before 0 keeps the zero stamp) and the single
// precision integral of the window.
inline void stamp_and_sum(deravirazev::FlashCamTrigger& record, double start, double offset) {
    if (start >= 0) {
        constexpr double tick = deravirazev::FlashCamTrigger::SECONDS_PER_TICK;
        record.trigger_time_s = static_cast<unsigned int>(start);
        record.trigger_time_ticks = static_cast<unsigned int>(((start - record.trigger_time_s) + 0.001 * tick) / tick);
        if (record.trigger_time_ticks == 250000000) {
            ++record.trigger_time_s;
            record.trigger_time_ticks = 0;
        }
    }
    record.baseline = static_cast<float>(offset);
    record.intsum = 0.0f;
    for (const unsigned short s : record.waveform) record.intsum += static_cast<float>(s) - record.baseline;
}

// The FlashCam chain with early windows written as ZERO records.
struct FlashCamChain {
    LibraryPMT pmt;
    deravirazev::ADCSim adc;
    deravirazev::TriggerSim trigger;
    int waveform_samples;
    int trigger_offset;
    double offset;
    double pulse_shape_length;

    std::vector<deravirazev::FlashCamTrigger> simulate(const std::vector<double>& pe_times, int channel,
                                                       std::mt19937& engine) const {
        const auto analogue = reference::pmt(pmt, pe_times, engine);
        const auto adc_waveform = reference::adc(adc, analogue, engine);
        std::vector<deravirazev::FlashCamTrigger> records;
        const double dt = adc_waveform.time_step;
        for (const double t : reference::trigger(trigger, adc_waveform)) {
            const double start = t + trigger_offset * dt;
            const auto fill = static_cast<unsigned short>(offset > 0 ? std::min(offset, 65535.0) : 0.0);
            deravirazev::FlashCamTrigger record{
                channel, 0, 0, 0, 0, adc_waveform.get_samples(start, start + waveform_samples * dt, fill)};
            if (offset > 0) {
                for (auto it = record.waveform.rbegin(); it != record.waveform.rend() && *it == 0; ++it) {
                    *it = static_cast<unsigned short>(offset);
                }
            }
            stamp_and_sum(record, start, offset);
            records.push_back(record);
        }
        return records;
    }

    // Forced zero samples every half pulse-shape length over each window, added one by one.
    std::vector<deravirazev::FlashCamTrigger> external(const std::vector<double>& pe_times,
                                                       const std::vector<double>& trigger_times, double window,
                                                       int channel, std::mt19937& engine) const {
        auto analogue = reference::pmt(pmt, pe_times, engine);
        const double h = 0.5 * pulse_shape_length;
        for (const double T : trigger_times) {
            for (double t = T - h; t < T + window + h; t += h) add(analogue, analogue.time_to_index(t), 0.0);
        }
        const auto adc_waveform = reference::adc(adc, analogue, engine);
        std::vector<deravirazev::FlashCamTrigger> records;
        for (const double T : trigger_times) {
            deravirazev::FlashCamTrigger record{channel, 0, 0, 0, 0, adc_waveform.get_samples(T, T + window)};
            stamp_and_sum(record, T, offset);
            records.push_back(record);
        }
        return records;
    }
};

}  // namespace reference
