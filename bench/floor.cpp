// The floor of a benchmark workload: the time that the random draws of its simulation
// calls take alone, made with the standard library's engine (std::mt19937, the same seed)
// and distributions, whatever the core draws with; on request also with the project's own
// (Random.h), which the core uses unless built with DERAVIRAZEV_STD_RANDOM.
//
//   deravirazev_floor CONFIG CALLS
//
// CONFIG holds "key value" lines (the camera's constructor arguments, see bench/run.py),
// CALLS the PE times of each call in the binary layout that bench/run.py writes. The draw
// counts are exact: the chain pieces run once as the cameras build and call them (same
// seed, same order), and the stored samples of the sampled ADC waveform and of the shaped
// ToT waveform and the number of ToT hits give the counts. The replay then makes exactly
// those draws, call by call, with fresh normal distributions per call as the simulators
// create them, and is timed: the counts are printed as one JSON line, then every line read
// from standard input asks for one timed replay, answered with its seconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "deravirazev/ADCSim.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/PMTSim.h"
#include "deravirazev/Random.h"
#include "deravirazev/SparseConvolution.h"
#include "deravirazev/SparseWaveform.h"
#include "deravirazev/ToTSim.h"

namespace {

using namespace deravirazev;
using Distribution = std::piecewise_linear_distribution<double>;

struct Config {
    std::map<std::string, std::string> values;

    const std::string& text(const std::string& key) const {
        const auto it = values.find(key);
        if (it == values.end()) throw std::runtime_error("floor: missing key " + key);
        return it->second;
    }
    double number(const std::string& key) const { return std::stod(text(key)); }
    int integer(const std::string& key) const { return std::stoi(text(key)); }
};

Config read_config(const char* path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(std::string("floor: cannot open ") + path);
    Config config;
    std::string line;
    while (std::getline(file, line)) {
        const auto space = line.find(' ');
        if (space != std::string::npos) config.values[line.substr(0, space)] = line.substr(space + 1);
    }
    return config;
}

struct Call {
    std::int64_t channel;
    std::vector<double> pe_times;
};

struct Calls {
    std::vector<Call> calls;
    std::vector<double> trigger_times;
    double readout_window = 0;
};

template <typename T>
T read_value(std::ifstream& file) {
    T value{};
    file.read(reinterpret_cast<char*>(&value), sizeof value);
    if (!file) throw std::runtime_error("floor: truncated calls file");
    return value;
}

std::vector<double> read_doubles(std::ifstream& file) {
    std::vector<double> values(read_value<std::uint64_t>(file));
    file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
    if (!file) throw std::runtime_error("floor: truncated calls file");
    return values;
}

Calls read_calls(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(std::string("floor: cannot open ") + path);
    Calls result;
    const auto n = read_value<std::uint64_t>(file);
    for (std::uint64_t c = 0; c < n; ++c) {
        const auto channel = read_value<std::int64_t>(file);
        result.calls.push_back({channel, read_doubles(file)});
    }
    result.trigger_times = read_doubles(file);
    result.readout_window = read_value<double>(file);
    return result;
}

// The core's distribution of a spectrum file, or (D = Distribution) the library's.
template <typename D>
D distribution(const std::string& path) {
    auto [x, w] = FlashCam::read_spectrum(path);
    return D(x.begin(), x.end(), w.begin());
}

SparseConvolution<double> kernel(const std::string& path, double step, double* length = nullptr) {
    auto [t, a] = FlashCam::read_spectrum(path);
    if (length) *length = t.back() - t.front();
    return SparseConvolution<double>{step, std::move(a)};
}

// The draws of one simulation call, in the order the camera makes them.
struct Draws {
    std::uint64_t pes = 0;         // two piecewise-linear draws each
    std::uint64_t tot_noise = 0;   // one normal draw per shaped ToT sample
    std::uint64_t tot_jitter = 0;  // two normal draws per ToT hit
    bool phase = false;            // one uniform draw for a random sampling phase
    int phase_range = 0;
    std::uint64_t adc_noise = 0;  // one normal draw per ADC sample
};

struct Chain {
    bool multipmt;
    PMTModel pmt;  // run to count the draws
    ADCSim adc;
    std::vector<ToTSim> tot;  // empty for FlashCam
    std::uint32_t seed;
    double pulse_shape_length;
    double tot_noise_sigma = 0;
    double tot_jitter_sigma = 0;
    Distribution time{}, amplitude{};  // the library's of the PMT's spectra, for the replay
};

Chain core_chain(const Config& c) {
    const bool multipmt = c.text("camera") == "multipmt";
    const double pmt_step = c.number("pmt_time_step");
    double length = 0;
    PMTModel pmt{distribution<PiecewiseLinearDistribution>(c.text("time_spectrum")),
                 distribution<PiecewiseLinearDistribution>(c.text("amplitude_spectrum")), pmt_step};
    if (!multipmt) {
        ADCSim adc(c.number("adc_step"), kernel(c.text("pulse_shape"), pmt_step, &length), c.integer("jitter"),
                   c.number("gain"), c.number("offset"), c.number("preamp_clip"), c.number("noise"), c.number("clip"));
        return Chain{false, std::move(pmt), std::move(adc), {}, static_cast<std::uint32_t>(c.integer("seed")), length};
    }
    ADCSim adc(c.number("adc_step"), kernel(c.text("adc_pulse_shape"), pmt_step), c.integer("adc_jitter"),
               c.number("adc_gain"), c.number("adc_offset"), c.number("adc_clip"), c.number("adc_noise"),
               c.number("adc_clip"));
    const double tot_step = c.number("tot_step");
    std::vector<ToTSim> tot;
    tot.emplace_back(tot_step, kernel(c.text("tot_pulse_shape"), tot_step), c.number("tot_threshold"),
                     c.number("tot_dead_time"), c.number("tot_noise"), c.number("tot_jitter"));
    Chain chain{true, std::move(pmt), std::move(adc), std::move(tot), static_cast<std::uint32_t>(c.integer("seed")), 0};
    chain.tot_noise_sigma = c.number("tot_noise");
    chain.tot_jitter_sigma = c.number("tot_jitter");
    return chain;
}

Chain build_chain(const Config& c) {
    Chain chain = core_chain(c);
    chain.time = distribution<Distribution>(c.text("time_spectrum"));
    chain.amplitude = distribution<Distribution>(c.text("amplitude_spectrum"));
    return chain;
}

int phase_range(const Chain& chain) {
    const double pmt_step = chain.pmt.time_step;
    return static_cast<int>(time_to_index(chain.adc.adc_step, pmt_step));
}

// Runs the chain pieces once, exactly as the camera does, and counts the draws per call.
std::vector<Draws> count_draws(const Chain& chain, const Calls& calls, const std::string& mode) {
    Engine engine(chain.seed);
    std::vector<Draws> draws;
    for (const Call& call : calls.calls) {
        Draws d;
        d.pes = call.pe_times.size();
        d.phase = chain.adc.jitter < 0;
        d.phase_range = phase_range(chain);
        SparseWaveform<double> analogue = chain.pmt.simulate(call.pe_times, engine);
        if (chain.multipmt) {
            const ToTSim& tot = chain.tot.front();
            d.tot_noise = tot.pulse_shape.convolve(analogue).samples.size();
            d.tot_jitter = 2 * tot.simulate(analogue, engine).size();
        }
        if (mode == "external") {
            // The forcing of externally triggered readout: zero samples every half pulse
            // length from half a length before each window to half a length after it.
            const double h = 0.5 * chain.pulse_shape_length;
            std::vector<std::pair<std::int64_t, double>> forced;
            for (const double T : calls.trigger_times) {
                for (double t = T - h; t < T + calls.readout_window + h; t += h) {
                    forced.emplace_back(analogue.time_to_index(t), 0.0);
                }
            }
            std::vector<std::pair<std::int64_t, double>> merged;
            std::sort(forced.begin(), forced.end());
            std::merge(analogue.samples.begin(), analogue.samples.end(), forced.begin(), forced.end(),
                       std::back_inserter(merged), [](const auto& x, const auto& y) { return x.first < y.first; });
            merged.erase(std::unique(merged.begin(), merged.end(),
                                     [](const auto& x, const auto& y) { return x.first == y.first; }),
                         merged.end());
            analogue.samples = std::move(merged);  // values are irrelevant to the counts
        }
        d.adc_noise = chain.adc.simulate(analogue, engine).samples.size();
        draws.push_back(d);
    }
    return draws;
}

enum class Part { ALL, PIECEWISE, NORMAL };

// The draws as the standard library makes them: the floor of the targets.
struct LibraryDraws {
    using Engine = std::mt19937;
    using Normal = std::normal_distribution<double>;
    static double time(Chain& chain, Engine& engine) { return chain.time(engine); }
    static double amplitude(Chain& chain, Engine& engine) { return chain.amplitude(engine); }
    static double normals(Normal& normal, Engine& engine, std::uint64_t n) {
        double sink = 0;
        for (std::uint64_t i = 0; i < n; ++i) sink += normal(engine);
        return sink;
    }
};

// The same draws through the project's engine and distributions, batched where the
// simulation batches them (the ADC noise): what is left of a simulation above this floor is
// its physics and bookkeeping.
struct ProjectDraws {
    using Engine = deravirazev::Engine;
    using Normal = NormalDistribution;
    static double time(Chain& chain, Engine& engine) { return chain.pmt.time_distribution(engine); }
    static double amplitude(Chain& chain, Engine& engine) { return chain.pmt.amplitude_distribution(engine); }
    static double normals(Normal& normal, Engine& engine, std::uint64_t n) {
        double buffer[256];
        double sink = 0;
        while (n > 0) {
            const std::size_t k = n < 256 ? static_cast<std::size_t>(n) : 256;
            fill_normal(normal, engine, buffer, k, normal.mean(), normal.stddev());
            for (std::size_t i = 0; i < k; ++i) sink += buffer[i];
            n -= k;
        }
        return sink;
    }
};

// Makes exactly the counted draws, call by call. Returns the sum of the values drawn so
// that nothing is optimised away.
template <typename Draw>
double replay(Chain& chain, const std::vector<Draws>& draws, Part part) {
    typename Draw::Engine engine(chain.seed);
    double sink = 0;
    for (const Draws& d : draws) {
        if (part != Part::NORMAL) {
            for (std::uint64_t n = 0; n < d.pes; ++n) {
                sink += Draw::time(chain, engine);
                sink += Draw::amplitude(chain, engine);
            }
        }
        if (part == Part::PIECEWISE) continue;
        if (chain.multipmt) {
            typename Draw::Normal noise(0.0, chain.tot_noise_sigma);
            typename Draw::Normal jitter(0.0, chain.tot_jitter_sigma);
            for (std::uint64_t n = 0; n < d.tot_noise; ++n) sink += noise(engine);
            for (std::uint64_t n = 0; n < d.tot_jitter; ++n) sink += jitter(engine);
        }
        if (d.phase) {
            if constexpr (std::is_same_v<Draw, LibraryDraws>) {
                sink += std::uniform_int_distribution<int>(0, d.phase_range - 1)(engine);
            } else {
                sink += UniformIntDistribution<int>(0, d.phase_range - 1)(engine);
            }
        }
        typename Draw::Normal noise(0.0, chain.adc.noise);
        sink += Draw::normals(noise, engine, d.adc_noise);
    }
    return sink;
}

// Written after every replay, so that no draw can be optimised away.
volatile double observed = 0;

double timed(Chain& chain, const std::vector<Draws>& draws, Part part, bool project) {
    const auto start = std::chrono::steady_clock::now();
    observed = project ? replay<ProjectDraws>(chain, draws, part) : replay<LibraryDraws>(chain, draws, part);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: deravirazev_floor CONFIG CALLS\n";
        return 2;
    }
    try {
        const Config config = read_config(argv[1]);
        const Calls calls = read_calls(argv[2]);
        Chain chain = build_chain(config);
        const std::vector<Draws> draws = count_draws(chain, calls, config.text("mode"));

        Draws total;
        std::uint64_t uniform = 0;
        for (const Draws& d : draws) {
            total.pes += d.pes;
            total.tot_noise += d.tot_noise;
            total.tot_jitter += d.tot_jitter;
            total.adc_noise += d.adc_noise;
            uniform += d.phase ? 1 : 0;
        }
        std::printf(
            "{\"calls\": %zu, \"pes\": %llu, \"piecewise_draws\": %llu, \"uniform_draws\": %llu, "
            "\"tot_noise_draws\": %llu, \"tot_jitter_draws\": %llu, \"adc_noise_draws\": %llu}\n",
            draws.size(), static_cast<unsigned long long>(total.pes), static_cast<unsigned long long>(2 * total.pes),
            static_cast<unsigned long long>(uniform), static_cast<unsigned long long>(total.tot_noise),
            static_cast<unsigned long long>(total.tot_jitter), static_cast<unsigned long long>(total.adc_noise));
        std::fflush(stdout);

        // One timed replay per request, so that the driver can interleave them with the
        // module's repeats: "all" makes every draw, "piecewise" only the PMT draws,
        // "normal" all the others; "project" makes them all with the project's engine and
        // distributions.
        std::string request;
        while (std::getline(std::cin, request)) {
            const Part part = request == "piecewise" ? Part::PIECEWISE : request == "normal" ? Part::NORMAL : Part::ALL;
            std::printf("%.9g\n", timed(chain, draws, part, request == "project"));
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
