#pragma once
// Photo-electron sources: the PE lists that the cameras take, drawn from a seed. Poisson
// background per channel, afterpulses added to a PE list, and per-channel gain and delay
// spreads. Every draw comes from one engine per call (the sequence of std::mt19937) through
// distributions that give libstdc++'s values, as in the cameras, so a seed gives the same PEs
// on every machine.
//
// Outputs are written into buffers the caller sizes from a first step (the number of PEs is
// known only once the counts are drawn), so that the bindings fill NumPy arrays directly.
// Invalid inputs throw std::invalid_argument with a message that names the input and index.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "deravirazev/Random.h"

namespace deravirazev::sources {

// Poisson PEs per channel over [start, start + duration): the counts are drawn at
// construction (one Poisson draw per channel of non-zero rate, in channel order), the times
// by write() (uniform draws, channel by channel), sorted by channel then time. The times are
// the drawn values themselves, only reordered.
class PoissonSource {
public:
    // Rates in Hz (>= 0, finite), duration in s (> 0, finite), start in s (finite).
    PoissonSource(std::span<const double> rates, double duration, std::uint32_t seed, double start = 0.0);

    std::size_t size() const { return total_; }
    const std::vector<std::uint32_t>& counts() const { return counts_; }

    // Writes size() channels and times. Call once.
    void write(std::int32_t* channels, double* times);

private:
    std::vector<std::uint32_t> counts_;
    std::size_t total_ = 0;
    double start_;
    double duration_;
    Engine engine_;
    bool written_ = false;
};

// Largest mean number of PEs of one channel: a channel's times are bucketed with 32-bit counts.
inline constexpr double max_channel_mean = 2.0e9;

// One afterpulse component: a Poisson number of pulses per PE with mean `probability`, each
// delayed by a draw from the piecewise linear density `delay_density` at `delay_times` (s,
// increasing, may be negative for pulses before the PE), with `weight` times the PE's weight.
struct Afterpulse {
    double probability = 0.0;
    std::vector<double> delay_times;
    std::vector<double> delay_density;
    double weight = 1.0;
};

// Throws std::invalid_argument naming `where` (e.g. "components[1]") when the component is
// not usable: probability or weight negative or not finite, fewer than two table points,
// lengths that differ, times not finite and increasing, densities negative or not finite, no
// area under the density.
void check_afterpulse(const Afterpulse& component, const char* where);

// Prepulses (0.003 per PE, 1/20 of the charge, 31.8 ns early), late pulses (0.035 per PE,
// 25-71 ns late) and afterpulses (0.0593 per PE, 0.3-11 us late).
std::vector<Afterpulse> reference_afterpulses();

// A PE list with its afterpulses: every input PE, and for each PE and component (in that
// order) a Poisson count of pulses, then their delays. With `recursive`, the pulses are PEs
// in turn (in the order they were made); the summed probability must then stay below 1.
// write() gives the PEs sorted by channel then time; at equal keys input PEs keep their order
// and come before the pulses, which keep the order they were made in.
class AfterpulseSource {
public:
    // `weights` empty means 1 for every PE. The spans must stay valid until write().
    AfterpulseSource(std::span<const std::int32_t> channels, std::span<const double> times,
                     std::span<const double> weights, std::span<const Afterpulse> components, std::uint32_t seed,
                     bool recursive = false);

    std::size_t size() const { return channels_.size() + pulses_.size(); }
    std::size_t pulses() const { return pulses_.size(); }

    void write(std::int32_t* channels, double* times, double* weights) const;

private:
    struct Pulse {
        std::int32_t channel;
        double time;
        double weight;
    };
    std::span<const std::int32_t> channels_;
    std::span<const double> times_;
    std::span<const double> weights_;
    std::vector<Pulse> pulses_;
};

// Per-channel relative gains, log-normal with mean 1 and relative standard deviation
// `gain_sigma`, and delays (s), gaussian with mean 0 and standard deviation `delay_sigma`.
// The gains are drawn first, then the delays, from one engine; a sigma of 0 draws nothing and
// gives exactly 1 (gains) or 0 (delays). Both outputs hold `num_channels` values.
void channel_spread(std::size_t num_channels, std::uint32_t seed, double gain_sigma, double delay_sigma, double* gains,
                    double* delays);

// The twofold rate of a PMT pair of a multi-PMT module against the cosine c of the angle
// between the PMTs, Hz: exp(p1 + p2 c + p3 c^2 + p4 c^3) through 12.7, 1.8, 0.49 and 0.008 Hz at
// c = 1, 0.5, 0 and -1 exactly (p = -0.7133, 2.5280, -0.4300, 1.1569).
double pair_rate_template(double c);
// Its four coefficients p1..p4.
std::array<double, 4> pair_rate_coefficients();

// The cosines between every pair of PMTs i < j of a module, in lexicographic order
// ((0, 1), (0, 2), ..., (1, 2), ...), from `directions` (num_pmts x 3, unit vectors, row-major;
// throws unless every norm is within 1e-6 of 1).
std::vector<double> pair_cosines(std::span<const double> directions);

// Decays in the water around multi-PMT modules that light several PMTs at once. First the
// number of decays of every module (in order; Poisson of mean the summed multiplicity_rates x
// duration), then per module: its decay times (uniform over [start, start + duration), drawn
// as PoissonSource draws a channel's), and per decay in time order: its multiplicity n = 2, 3,
// ... (a draw weighted by multiplicity_rates), its first pair (a draw over the pairs, weight
// pair_weights), each further PMT (a uniform draw over the summed weights of the PMTs not yet
// chosen, each weighted by the product of its pair weights with those chosen), then one
// gaussian offset (sigma time_sigma) per PMT in the order they were chosen. A further PMT
// whose candidates all weigh 0 is drawn uniformly among them. Hits are the decay time plus
// their offset, so may lie slightly outside the interval; channel = module * num_pmts + PMT.
class CorrelatedDecays {
public:
    // pair_weights: num_pmts (num_pmts - 1) / 2 values (finite, >= 0, not all 0), in the order
    // of pair_cosines. multiplicity_rates in Hz (finite, >= 0), at most num_pmts - 1 of them.
    CorrelatedDecays(std::size_t num_modules, std::size_t num_pmts, double duration, std::uint32_t seed,
                     std::span<const double> multiplicity_rates, std::span<const double> pair_weights,
                     double time_sigma, double start = 0.0);

    std::size_t size() const { return hits_.size(); }
    std::size_t decays() const { return decays_; }
    std::size_t channels() const { return channels_; }

    // Writes size() channels and times, sorted by channel then time.
    void write(std::int32_t* channels, double* times) const;

private:
    struct Hit {
        std::int32_t channel;
        double time;
    };
    std::vector<Hit> hits_;
    std::size_t decays_ = 0;
    std::size_t channels_;
};

// Merges two PE lists sorted by channel then time into one (size a + b), `a`'s first at equal
// keys.
void merge_sorted(std::span<const std::int32_t> a_channels, std::span<const double> a_times,
                  std::span<const std::int32_t> b_channels, std::span<const double> b_times, std::int32_t* channels,
                  double* times);

}  // namespace deravirazev::sources
