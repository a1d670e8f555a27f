#pragma once
// The random engine and distributions of the simulations. Records are fixed by what
// std::mt19937 and libstdc++'s distributions give for a seed, so these give exactly that:
// the same values bit for bit, and an engine that ends in the same state, for any mix of
// calls. They are faster because the engine twists and tempers its 624 words a block at a
// time (vector instructions; integer work, so the same on every machine) and the
// distributions read that block directly; the floating-point arithmetic is the library's,
// operation for operation (the build keeps contraction into fused multiply-adds off).
//
// Built with DERAVIRAZEV_STD_RANDOM=1 (CMake option DERAVIRAZEV_STD_RANDOM), every name is
// the standard library's own type, to compare against. Code that draws batches calls the
// free functions fill_raw, fill_normal and fill, which exist in both builds; the members
// generate and fill behind them do not exist in the standard types.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#if defined(DERAVIRAZEV_STD_RANDOM) && DERAVIRAZEV_STD_RANDOM

namespace deravirazev {

using Engine = std::mt19937;
using NormalDistribution = std::normal_distribution<double>;
using PiecewiseLinearDistribution = std::piecewise_linear_distribution<double>;
template <class Int>
using UniformIntDistribution = std::uniform_int_distribution<Int>;

template <class URBG>
double canonical(URBG& g) {
    return std::generate_canonical<double, std::numeric_limits<double>::digits>(g);
}

inline void fill_raw(Engine& engine, std::uint32_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(engine());
}

template <class URBG>
void fill_normal(NormalDistribution& distribution, URBG& g, double* out, std::size_t n, double mean, double stddev) {
    const NormalDistribution::param_type param(mean, stddev);
    for (std::size_t i = 0; i < n; ++i) out[i] = distribution(g, param);
}

template <class URBG>
void fill(PiecewiseLinearDistribution& distribution, URBG& g, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = distribution(g);
}

template <class URBG>
void fill_alternating(PiecewiseLinearDistribution& first, PiecewiseLinearDistribution& second, URBG& g,
                      double* first_out, double* second_out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        first_out[i] = first(g);
        second_out[i] = second(g);
    }
}

class StandardNormalPairs {
public:
    explicit StandardNormalPairs(Engine& engine) : engine_(engine) {}

    void next(double& first, double& second, std::size_t /*expected*/) {
        first = normal_(engine_);
        second = normal_(engine_);
    }

private:
    Engine& engine_;
    NormalDistribution normal_{0.0, 1.0};
};

}  // namespace deravirazev

#else

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace deravirazev {

namespace detail {
struct EngineAccess;
}

// std::mt19937 (32-bit words, seeded by one integer), with its text form.
class Engine {
public:
    using result_type = std::uint32_t;
    static constexpr std::size_t word_size = 32;
    static constexpr std::size_t state_size = 624;
    static constexpr result_type default_seed = 5489u;

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffu; }

    Engine() : Engine(default_seed) {}
    explicit Engine(result_type value) { seed(value); }

    void seed(result_type value = default_seed) {
        state_[0] = value;
        for (std::size_t i = 1; i < state_size; ++i) {
            const std::uint32_t previous = state_[i - 1];
            state_[i] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<std::uint32_t>(i);
        }
        // The twist waits for the first draw, as the library's does: the text form shows it.
        pos_ = state_size;
    }

    result_type operator()() {
        if (pos_ >= state_size) [[unlikely]]
            refill();
        return out_[pos_++];
    }

    void discard(unsigned long long z);

    // The next n outputs, as n calls would give them.
    void generate(std::uint32_t* out, std::size_t n);

    friend bool operator==(const Engine& a, const Engine& b);
    friend std::ostream& operator<<(std::ostream& os, const Engine& engine);
    friend std::istream& operator>>(std::istream& is, Engine& engine);

private:
    friend struct detail::EngineAccess;

    // Twists the state and tempers all of it into out_.
    void refill();

    std::uint32_t state_[state_size];
    // The tempered outputs of the current state; read from pos_ on.
    std::uint32_t out_[state_size] = {};
    std::size_t pos_;
};

namespace detail {

// The widths (words at a time) that the twist can run at on this machine, and one twist
// at a given width with the tempered words into out: the tests check that they agree.
std::vector<std::size_t> twist_widths();
void twist_at_width(std::size_t width, std::uint32_t* state, std::uint32_t* out);

// hi * 2^32 and lo are exact doubles, so their sum rounds once, as the conversion of the
// 64-bit integer (lo + 2^32 hi) does; the scaling by 2^-64 is exact.
inline double canonical_value(std::uint32_t lo, std::uint32_t hi) {
    return (static_cast<double>(hi) * 0x1p32 + static_cast<double>(lo)) * 0x1p-64;
}

template <class URBG>
inline constexpr bool full_32_bits = static_cast<std::uint64_t>(URBG::max() - URBG::min()) == 0xffffffffu;

struct EngineAccess {
    // The outputs from the current position when at least n of them are buffered, else null.
    static const std::uint32_t* buffered(const Engine& engine, std::size_t n) {
        return engine.pos_ + n <= Engine::state_size ? engine.out_ + engine.pos_ : nullptr;
    }
    static void advance(Engine& engine, std::size_t n) { engine.pos_ += n; }
    // The buffered outputs from the current position, after the refill that the next draw
    // would make when none are left; count is set to how many there are.
    static const std::uint32_t* available(Engine& engine, std::size_t& count) {
        if (engine.pos_ >= Engine::state_size) engine.refill();
        count = Engine::state_size - engine.pos_;
        return engine.out_ + engine.pos_;
    }

    static double canonical(Engine& engine) {
        for (;;) {
            std::uint32_t lo;
            std::uint32_t hi;
            if (const std::uint32_t* w = buffered(engine, 2)) [[likely]] {
                lo = w[0];
                hi = w[1];
                engine.pos_ += 2;
            } else {
                lo = engine();
                hi = engine();
            }
            const double value = canonical_value(lo, hi);
            if (value < 1.0) [[likely]]
                return value;
        }
    }
};

}  // namespace detail

// std::generate_canonical<double, 53>(g): two outputs, the first as the low word; a value
// that rounds to exactly 1 is drawn again from the next two.
template <class URBG>
double canonical(URBG& g) {
    if constexpr (std::is_same_v<URBG, Engine>) {
        return detail::EngineAccess::canonical(g);
    } else if constexpr (detail::full_32_bits<URBG>) {
        for (;;) {
            const auto lo = static_cast<std::uint32_t>(g() - URBG::min());
            const auto hi = static_cast<std::uint32_t>(g() - URBG::min());
            const double value = detail::canonical_value(lo, hi);
            if (value < 1.0) return value;
        }
    } else {
        return std::generate_canonical<double, std::numeric_limits<double>::digits>(g);
    }
}

namespace detail {

// One accepted pair of the polar method, as the library draws it: x then y, each
// 2 u - 1, until 0 < x^2 + y^2 <= 1; then x and y times sqrt(-2 log(r2) / r2).
template <class URBG>
inline void polar_pair(URBG& g, double& x_value, double& y_value) {
    double x;
    double y;
    double r2;
    do {
        x = 2.0 * canonical(g) - 1.0;
        y = 2.0 * canonical(g) - 1.0;
        r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    const double mult = std::sqrt(-2 * std::log(r2) / r2);
    x_value = x * mult;
    y_value = y * mult;
}

// NormalDistribution::fill on the engine's buffer (src/Random.cpp).
void fill_normal(Engine& engine, double* out, std::size_t n, double mean, double stddev, double& saved,
                 bool& saved_available);

// Up to `most` accepted pairs of the polar method read from the engine's buffered words
// (after the refill that the next draw would make when none are left) without moving past
// them: x[j] and y[j] as polar_pair gives them, and ends[j], how many words from the
// current position pairs 0 ... j use. Stops at the end of the buffer and before an attempt
// with a value that rounds to 1; returns how many pairs it read.
std::size_t peek_polar_pairs(Engine& engine, std::size_t most, double* x, double* y, std::uint16_t* ends);

}  // namespace detail

// std::normal_distribution<double>: the polar method, the second value of each pair saved
// unscaled for the next call (kept across parameter changes, dropped by reset()).
class NormalDistribution {
public:
    using result_type = double;

    class param_type {
    public:
        using distribution_type = NormalDistribution;
        param_type() : param_type(0.0) {}
        explicit param_type(double mean, double stddev = 1.0) : mean_(mean), stddev_(stddev) {}
        double mean() const { return mean_; }
        double stddev() const { return stddev_; }
        friend bool operator==(const param_type& a, const param_type& b) = default;

    private:
        double mean_;
        double stddev_;
    };

    NormalDistribution() : NormalDistribution(0.0) {}
    explicit NormalDistribution(double mean, double stddev = 1.0) : param_(mean, stddev) {}
    explicit NormalDistribution(const param_type& param) : param_(param) {}

    void reset() { saved_available_ = false; }
    double mean() const { return param_.mean(); }
    double stddev() const { return param_.stddev(); }
    param_type param() const { return param_; }
    void param(const param_type& param) { param_ = param; }
    double min() const { return std::numeric_limits<double>::lowest(); }
    double max() const { return std::numeric_limits<double>::max(); }

    template <class URBG>
    double operator()(URBG& g) {
        return (*this)(g, param_);
    }

    template <class URBG>
    double operator()(URBG& g, const param_type& param) {
        double value;
        if (saved_available_) {
            saved_available_ = false;
            value = saved_;
        } else {
            detail::polar_pair(g, saved_, value);
            saved_available_ = true;
        }
        return value * param.stddev() + param.mean();
    }

    // The values of n calls (g, param_type(mean, stddev)), in order.
    template <class URBG>
    void fill(URBG& g, double* out, std::size_t n, double mean, double stddev);

    friend bool operator==(const NormalDistribution& a, const NormalDistribution& b) {
        return a.param_ == b.param_ && a.saved_available_ == b.saved_available_ &&
               (!a.saved_available_ || a.saved_ == b.saved_);
    }

private:
    param_type param_;
    double saved_ = 0;
    bool saved_available_ = false;
};

template <class URBG>
void NormalDistribution::fill(URBG& g, double* out, std::size_t n, double mean, double stddev) {
    if constexpr (std::is_same_v<URBG, Engine>) {
        detail::fill_normal(g, out, n, mean, stddev, saved_, saved_available_);
        return;
    }
    std::size_t i = 0;
    if (n == 0) return;
    if (saved_available_) {
        saved_available_ = false;
        out[i++] = saved_ * stddev + mean;
    }
    double x;
    double y;
    for (; i + 1 < n; i += 2) {
        detail::polar_pair(g, x, y);
        out[i] = y * stddev + mean;
        out[i + 1] = x * stddev + mean;
    }
    if (i < n) {
        detail::polar_pair(g, saved_, y);
        saved_available_ = true;
        out[i] = y * stddev + mean;
    }
}

// std::piecewise_linear_distribution<double>, as far as the simulations use it. The
// cumulative table is the library's, computed with its arithmetic; a guide table of
// power-of-two buckets finds the interval that std::lower_bound would (the first whose
// cumulative probability is not below the draw), and the value is the library's arithmetic
// on that interval, NaN where it gives NaN.
class PiecewiseLinearDistribution {
public:
    using result_type = double;

    PiecewiseLinearDistribution() = default;

    template <class InputIteratorB, class InputIteratorW>
    PiecewiseLinearDistribution(InputIteratorB xbegin, InputIteratorB xend, InputIteratorW wbegin) {
        for (; xbegin != xend; ++xbegin, (void)++wbegin) {
            int_.push_back(*xbegin);
            den_.push_back(*wbegin);
        }
        initialize();
    }

    void reset() {}
    std::vector<double> intervals() const { return int_.empty() ? std::vector<double>{0.0, 1.0} : int_; }
    std::vector<double> densities() const { return den_.empty() ? std::vector<double>(2, 1.0) : den_; }
    double min() const { return int_.empty() ? 0.0 : int_.front(); }
    double max() const { return int_.empty() ? 1.0 : int_.back(); }

    template <class URBG>
    double operator()(URBG& g) {
        const double p = canonical(g);
        return cp_.empty() ? p : value_at(p);
    }

    // The values of n calls, in order.
    template <class URBG>
    void fill(URBG& g, double* out, std::size_t n);

    // n calls of `first` and of `second` in turn (first, second, first, ...).
    static void fill_alternating(PiecewiseLinearDistribution& first, PiecewiseLinearDistribution& second,
                                 Engine& engine, double* first_out, double* second_out, std::size_t n);

    friend bool operator==(const PiecewiseLinearDistribution& a, const PiecewiseLinearDistribution& b) {
        return a.int_ == b.int_ && a.den_ == b.den_;
    }

private:
    // The library's arithmetic on one interval, with what does not depend on the draw
    // computed beforehand (the same operations on the same values).
    struct Segment {
        double pref;  // cumulative probability before the interval
        double x0;
        double b;   // density at x0
        double bb;  // b * b
        double a;   // half the slope
        double fa;  // 4 a
    };

    void initialize();
    void fill_engine(Engine& engine, double* out, std::size_t n);
    void values_at(double* p, std::size_t count) const;

    std::size_t locate(double p) const;

    double value_at(double p) const {
        const Segment& s = segments_[locate(p)];
        const double cm = p - s.pref;
        if (!mask_) {
            if (s.a == 0) return s.x0 + cm / s.b;
            return s.x0 + 0.5 * (std::sqrt(s.bb + s.fa * cm) - s.b) / s.a;
        }
        // Flat and sloped intervals mixed: both forms, one division for the two, and a
        // select, rather than a branch that the draws would mispredict.
        const double root = std::sqrt(s.bb + s.fa * cm);
#if defined(__SSE2__)
        const __m128d both =
            _mm_add_pd(_mm_div_pd(_mm_set_pd(0.5 * (root - s.b), cm), _mm_set_pd(s.a, s.b)), _mm_set1_pd(s.x0));
        const __m128d flat = _mm_cmpeq_sd(_mm_set_sd(s.a), _mm_setzero_pd());
        return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(flat, both), _mm_andnot_pd(flat, _mm_unpackhi_pd(both, both))));
#else
        return s.a == 0 ? s.x0 + cm / s.b : s.x0 + 0.5 * (root - s.b) / s.a;
#endif
    }

    // As the library keeps them: boundaries, normalised densities, cumulative
    // probabilities (the last set to exactly 1) and normalised slopes.
    std::vector<double> int_;
    std::vector<double> den_;
    std::vector<double> cp_;
    std::vector<double> m_;

    std::vector<Segment> segments_;
    // guide_[j]: the first interval whose cumulative probability is at least j / buckets.
    std::vector<std::uint32_t> guide_;
    // next_[i]: the first interval after i with a larger cumulative probability, so that
    // runs of equal ones (zero-density intervals) are stepped over at once.
    std::vector<std::uint32_t> next_;
    double buckets_ = 0;
    // A cumulative table that is not ordered (negative densities, NaN) is searched with
    // std::lower_bound itself, whose answer then depends on how it bisects.
    bool ordered_ = true;
    bool mask_ = false;
};

inline std::size_t PiecewiseLinearDistribution::locate(double p) const {
    if (!ordered_) [[unlikely]] {
        return static_cast<std::size_t>(std::lower_bound(cp_.begin(), cp_.end(), p) - cp_.begin());
    }
    std::size_t i = guide_[static_cast<std::int64_t>(p * buckets_)];
    while (cp_[i] < p) i = next_[i];
    return i;
}

template <class URBG>
void PiecewiseLinearDistribution::fill(URBG& g, double* out, std::size_t n) {
    if constexpr (std::is_same_v<URBG, Engine>) {
        fill_engine(g, out, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = (*this)(g);
    }
}

// std::uniform_int_distribution<Int> on a 32-bit engine: the multiply-shift method with
// its rejection below 2^32 values, the engine's outputs as they are at 2^32, and for wider
// ranges the library's composition of a high part and one more output.
template <class Int>
class UniformIntDistribution {
    static_assert(std::is_integral_v<Int> && sizeof(Int) <= 8, "an integer type of at most 64 bits");

public:
    using result_type = Int;

    class param_type {
    public:
        using distribution_type = UniformIntDistribution;
        param_type() : param_type(0) {}
        explicit param_type(Int a, Int b = std::numeric_limits<Int>::max()) : a_(a), b_(b) {}
        Int a() const { return a_; }
        Int b() const { return b_; }
        friend bool operator==(const param_type& x, const param_type& y) = default;

    private:
        Int a_;
        Int b_;
    };

    UniformIntDistribution() : UniformIntDistribution(0) {}
    explicit UniformIntDistribution(Int a, Int b = std::numeric_limits<Int>::max()) : param_(a, b) {}
    explicit UniformIntDistribution(const param_type& param) : param_(param) {}

    void reset() {}
    Int a() const { return param_.a(); }
    Int b() const { return param_.b(); }
    param_type param() const { return param_; }
    void param(const param_type& param) { param_ = param; }
    Int min() const { return a(); }
    Int max() const { return b(); }

    template <class URBG>
    Int operator()(URBG& g) {
        return (*this)(g, param_);
    }

    template <class URBG>
    Int operator()(URBG& g, const param_type& param) {
        if constexpr (!detail::full_32_bits<URBG>) {
            return std::uniform_int_distribution<Int>(param.a(), param.b())(g);
        } else {
            // The library works in the unsigned type common to the engine's 64-bit
            // result_type and Int.
            using Wide = std::uint64_t;
            constexpr Wide engine_range = 0xffffffffu;
            const Wide range = static_cast<Wide>(param.b()) - static_cast<Wide>(param.a());
            Wide result;
            if (range < engine_range) {
                result = multiply_shift(g, static_cast<std::uint32_t>(range + 1));
            } else if (range > engine_range) {
                Wide high;
                do {
                    high = (engine_range + 1) *
                           static_cast<Wide>((*this)(g, param_type(0, static_cast<Int>(range >> 32))));
                    result = high + static_cast<std::uint32_t>(g() - URBG::min());
                } while (result > range || result < high);
            } else {
                result = static_cast<std::uint32_t>(g() - URBG::min());
            }
            return static_cast<Int>(result + static_cast<Wide>(param.a()));
        }
    }

    friend bool operator==(const UniformIntDistribution& x, const UniformIntDistribution& y) {
        return x.param_ == y.param_;
    }

private:
    template <class URBG>
    static std::uint32_t multiply_shift(URBG& g, std::uint32_t range) {
        std::uint64_t product = std::uint64_t{static_cast<std::uint32_t>(g() - URBG::min())} * range;
        auto low = static_cast<std::uint32_t>(product);
        if (low < range) {
            const std::uint32_t threshold = static_cast<std::uint32_t>(-range) % range;
            while (low < threshold) {
                product = std::uint64_t{static_cast<std::uint32_t>(g() - URBG::min())} * range;
                low = static_cast<std::uint32_t>(product);
            }
        }
        return static_cast<std::uint32_t>(product >> 32);
    }

    param_type param_;
};

// The values that a standard normal distribution (mean 0, deviation 1) with no saved value
// gives in two calls, pair after pair: the draws of callers whose distributions always draw
// in twos, or whose one saved value they keep themselves. The pairs are read ahead from the
// engine's buffer, as many as the caller expects to take (`expected`, counted when a read
// is due), and the engine moves on only past the pairs taken: when it reads again and when
// this object goes. Nothing else may draw from the engine meanwhile.
class StandardNormalPairs {
public:
    explicit StandardNormalPairs(Engine& engine) : engine_(engine) {}
    StandardNormalPairs(const StandardNormalPairs&) = delete;
    StandardNormalPairs& operator=(const StandardNormalPairs&) = delete;
    ~StandardNormalPairs() { settle(); }

    void next(double& first, double& second, std::size_t expected) {
        if (taken_ == count_) [[unlikely]]
            read(expected);
        first = first_[taken_];
        second = second_[taken_];
        ++taken_;
    }

private:
    static constexpr std::size_t capacity = Engine::state_size / 4;

    void settle() {
        if (taken_ > 0) detail::EngineAccess::advance(engine_, ends_[taken_ - 1]);
        taken_ = 0;
        count_ = 0;
    }
    void read(std::size_t expected);

    Engine& engine_;
    std::size_t taken_ = 0;
    std::size_t count_ = 0;
    double first_[capacity];
    double second_[capacity];
    std::uint16_t ends_[capacity];
};

// n draws of `first` and of `second` taken in turn (first, second, first, ...), into
// first_out and second_out.
template <class URBG>
void fill_alternating(PiecewiseLinearDistribution& first, PiecewiseLinearDistribution& second, URBG& g,
                      double* first_out, double* second_out, std::size_t n) {
    if constexpr (std::is_same_v<URBG, Engine>) {
        PiecewiseLinearDistribution::fill_alternating(first, second, g, first_out, second_out, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            first_out[i] = first(g);
            second_out[i] = second(g);
        }
    }
}

inline void fill_raw(Engine& engine, std::uint32_t* out, std::size_t n) { engine.generate(out, n); }

template <class URBG>
void fill_normal(NormalDistribution& distribution, URBG& g, double* out, std::size_t n, double mean, double stddev) {
    distribution.fill(g, out, n, mean, stddev);
}

template <class URBG>
void fill(PiecewiseLinearDistribution& distribution, URBG& g, double* out, std::size_t n) {
    distribution.fill(g, out, n);
}

}  // namespace deravirazev

#endif
