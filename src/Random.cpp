#include "deravirazev/Random.h"

#if !(defined(DERAVIRAZEV_STD_RANDOM) && DERAVIRAZEV_STD_RANDOM)

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <istream>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace deravirazev {

namespace {

constexpr std::size_t n = Engine::state_size;
constexpr std::size_t m = 397;
constexpr std::uint32_t upper_mask = 0x80000000u;
constexpr std::uint32_t lower_mask = 0x7fffffffu;
constexpr std::uint32_t matrix = 0x9908b0dfu;

// The same code twists one word (V = std::uint32_t) or a vector of them (GCC vector
// types); every operation is elementwise integer work, so the width cannot change a word.
// Vectors go by reference: the 8-lane ones live only inside functions compiled for AVX2.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const std::uint32_t* p) {
    std::memcpy(&v, p, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline void store(std::uint32_t* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline void temper(V& z) {
    z ^= z >> 11;
    z ^= (z << 7) & 0x9d2c5680u;
    z ^= (z << 15) & 0xefc60000u;
    z ^= z >> 18;
}

// Word k from itself, word k + 1 (its low bits) and the word m places on.
template <class V>
[[gnu::always_inline]] inline void step(std::uint32_t* x, std::uint32_t* out, std::size_t k, std::size_t far) {
    V word;
    V following;
    V far_word;
    load(word, x + k);
    load(following, x + k + 1);
    load(far_word, x + far);
    const V y = (word & upper_mask) | (following & lower_mask);
    word = far_word ^ (y >> 1) ^ (-(following & 1u) & matrix);
    store(x + k, word);
    if (out != nullptr) {
        temper(word);
        store(out + k, word);
    }
}

// Words below n - m read words m on that are still the old ones; the words after them read
// words n - m back that are already new, which is why the two loops stay apart. Each
// vector reads the old word after its last one before anything overwrites it.
template <class V>
[[gnu::always_inline]] inline void twist(std::uint32_t* x, std::uint32_t* out) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(std::uint32_t);
    std::size_t k = 0;
    for (; k + lanes <= n - m; k += lanes) step<V>(x, out, k, k + m);
    for (; k < n - m; ++k) step<std::uint32_t>(x, out, k, k + m);
    for (; k + lanes <= n - 1; k += lanes) step<V>(x, out, k, k - (n - m));
    for (; k < n - 1; ++k) step<std::uint32_t>(x, out, k, k - (n - m));
    // The last word's following word is the new first one.
    const std::uint32_t y = (x[n - 1] & upper_mask) | (x[0] & lower_mask);
    std::uint32_t word = x[m - 1] ^ (y >> 1) ^ (-(x[0] & 1u) & matrix);
    x[n - 1] = word;
    if (out != nullptr) {
        temper(word);
        out[n - 1] = word;
    }
}

template <class V>
[[gnu::always_inline]] inline void temper_all(const std::uint32_t* x, std::uint32_t* out) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(std::uint32_t);
    static_assert(n % lanes == 0);
    for (std::size_t k = 0; k < n; k += lanes) {
        V word;
        load(word, x + k);
        temper(word);
        store(out + k, word);
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define DERAVIRAZEV_RANDOM_X86 1
using Lanes4 = std::uint32_t __attribute__((vector_size(16)));
using Lanes8 = std::uint32_t __attribute__((vector_size(32)));

void twist_sse2(std::uint32_t* x, std::uint32_t* out) { twist<Lanes4>(x, out); }
void temper_sse2(const std::uint32_t* x, std::uint32_t* out) { temper_all<Lanes4>(x, out); }
[[gnu::target("avx2")]] void twist_avx2(std::uint32_t* x, std::uint32_t* out) { twist<Lanes8>(x, out); }
[[gnu::target("avx2")]] void temper_avx2(const std::uint32_t* x, std::uint32_t* out) { temper_all<Lanes8>(x, out); }

bool use_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

void twist_words(std::uint32_t* x, std::uint32_t* out) {
    if (use_avx2()) {
        twist_avx2(x, out);
    } else {
        twist_sse2(x, out);
    }
}

void temper_words(const std::uint32_t* x, std::uint32_t* out) {
    if (use_avx2()) {
        temper_avx2(x, out);
    } else {
        temper_sse2(x, out);
    }
}
#else
void twist_words(std::uint32_t* x, std::uint32_t* out) { twist<std::uint32_t>(x, out); }
void temper_words(const std::uint32_t* x, std::uint32_t* out) { temper_all<std::uint32_t>(x, out); }
#endif

}  // namespace

namespace detail {

std::vector<std::size_t> twist_widths() {
    std::vector<std::size_t> widths{1};
#ifdef DERAVIRAZEV_RANDOM_X86
    widths.push_back(4);
    if (use_avx2()) widths.push_back(8);
#endif
    return widths;
}

void twist_at_width([[maybe_unused]] std::size_t width, std::uint32_t* state, std::uint32_t* out) {
#ifdef DERAVIRAZEV_RANDOM_X86
    if (width == 8) return twist_avx2(state, out);
    if (width == 4) return twist_sse2(state, out);
#endif
    twist<std::uint32_t>(state, out);
}

}  // namespace detail

namespace {

#if defined(__SSE2__)
// Two canonical values from four words at a time: each 64-bit lane holds a low word and its
// high word, which are split, made exact doubles (2^52 + w, less 2^52) and combined as
// canonical_value does, with the same roundings.
std::size_t canonical_run(const std::uint32_t* w, std::size_t count, double* u) {
    const __m128i low_mask = _mm_set1_epi64x(0xffffffff);
    const __m128i exponent = _mm_set1_epi64x(0x4330000000000000);
    const __m128d offset = _mm_set1_pd(0x1p52);
    const __m128d high_scale = _mm_set1_pd(0x1p32);
    const __m128d scale = _mm_set1_pd(0x1p-64);
    const __m128d one = _mm_set1_pd(1.0);
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i));
        const __m128d lo = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_and_si128(words, low_mask), exponent)), offset);
        const __m128d hi = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(words, 32), exponent)), offset);
        const __m128d value = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(hi, high_scale), lo), scale);
        _mm_storeu_pd(u + i, value);
        if (_mm_movemask_pd(_mm_cmplt_pd(value, one)) != 3) [[unlikely]]
            return u[i] < 1.0 ? i + 1 : i;
    }
    for (; i < count; ++i) {
        u[i] = detail::canonical_value(w[2 * i], w[2 * i + 1]);
        if (!(u[i] < 1.0)) [[unlikely]]
            return i;
    }
    return count;
}
#else
std::size_t canonical_run(const std::uint32_t* w, std::size_t count, double* u) {
    for (std::size_t i = 0; i < count; ++i) {
        u[i] = detail::canonical_value(w[2 * i], w[2 * i + 1]);
        if (!(u[i] < 1.0)) [[unlikely]]
            return i;
    }
    return count;
}
#endif

// The multipliers sqrt(-2 log(r2) / r2) of count accepted pairs.
void polar_multipliers(const double* r2, double* mult, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) mult[j] = std::log(r2[j]);
    std::size_t j = 0;
#if defined(__SSE2__)
    // Division and square root are exactly rounded, so two at a time give the same values;
    // the argument is never negative here.
    const __m128d minus_two = _mm_set1_pd(-2.0);
    for (; j + 2 <= count; j += 2) {
        const __m128d value = _mm_div_pd(_mm_mul_pd(minus_two, _mm_loadu_pd(mult + j)), _mm_loadu_pd(r2 + j));
        _mm_storeu_pd(mult + j, _mm_sqrt_pd(value));
    }
#endif
    for (; j < count; ++j) mult[j] = std::sqrt(-2 * mult[j] / r2[j]);
}

// The accepted attempts of the polar method among the first `valid` (two values of u each),
// gathered without a branch: their x, y, r2 and index.
std::size_t accept_attempts(const double* u, std::size_t valid, double* x, double* y, double* r2,
                            std::size_t* attempt) {
    std::size_t accepted = 0;
    for (std::size_t t = 0; t < valid; ++t) {
        const double xt = 2.0 * u[2 * t] - 1.0;
        const double yt = 2.0 * u[2 * t + 1] - 1.0;
        const double r = xt * xt + yt * yt;
        x[accepted] = xt;
        y[accepted] = yt;
        r2[accepted] = r;
        attempt[accepted] = t;
        accepted += static_cast<std::size_t>((r <= 1.0) & (r != 0.0));
    }
    return accepted;
}

}  // namespace

namespace detail {

// Attempts of the polar method straight from the buffer, four words each, as many as the
// buffer holds and the values need; the accepted ones are gathered without a branch, their
// multipliers computed together, and the engine advanced past the attempt of the last
// pair used (past all of them when more are needed). An attempt that straddles the end of
// the buffer, or has a value that rounds to 1, is drawn the library's way.
void fill_normal(Engine& engine, double* out, std::size_t n, double mean, double stddev, double& saved,
                 bool& saved_available) {
    constexpr std::size_t most = Engine::state_size / 4;
    double u[2 * most];
    double x[most];
    double y[most];
    double r2[most];
    double mult[most];
    std::size_t first[most];
    std::size_t i = 0;
    if (n == 0) return;
    if (saved_available) {
        saved_available = false;
        out[i++] = saved * stddev + mean;
    }
    // The second value of the last pair is saved when n runs out after the first.
    const auto emit = [&](double xm, double ym) {
        out[i++] = ym * stddev + mean;
        if (i < n) {
            out[i++] = xm * stddev + mean;
        } else {
            saved = xm;
            saved_available = true;
        }
    };
    while (i < n) {
        const std::size_t pairs = (n - i + 1) / 2;
        std::size_t words = 0;
        const std::uint32_t* w = EngineAccess::available(engine, words);
        const std::size_t attempts = std::min(words / 4, pairs + pairs / 4 + 4);
        if (attempts == 0) {
            double xm;
            double ym;
            polar_pair(engine, xm, ym);
            emit(xm, ym);
            continue;
        }
        const std::size_t valid = canonical_run(w, 2 * attempts, u) / 2;
        const std::size_t accepted = accept_attempts(u, valid, x, y, r2, first);
        const std::size_t used = std::min(accepted, pairs);
        polar_multipliers(r2, mult, used);
        for (std::size_t j = 0; j < used; ++j) emit(x[j] * mult[j], y[j] * mult[j]);
        EngineAccess::advance(engine, 4 * (used == pairs ? first[used - 1] + 1 : valid));
        if (i < n && valid < attempts) {
            // A value that rounds to 1: its attempt is drawn again the library's way.
            double xm;
            double ym;
            polar_pair(engine, xm, ym);
            emit(xm, ym);
        }
    }
}

std::size_t peek_polar_pairs(Engine& engine, std::size_t most, double* x, double* y, std::uint16_t* ends) {
    constexpr std::size_t capacity = Engine::state_size / 4;
    double u[2 * capacity];
    double r2[capacity] = {};  // filled as far as used; zeroed to keep GCC's -O3 flow analysis quiet
    double mult[capacity];
    std::size_t attempt[capacity];
    std::size_t words = 0;
    const std::uint32_t* w = EngineAccess::available(engine, words);
    const std::size_t attempts = std::min(words / 4, most + most / 4 + 4);
    const std::size_t valid = canonical_run(w, 2 * attempts, u) / 2;
    const std::size_t accepted = accept_attempts(u, valid, x, y, r2, attempt);
    const std::size_t used = std::min(accepted, most);
    polar_multipliers(r2, mult, used);
    for (std::size_t j = 0; j < used; ++j) {
        x[j] *= mult[j];
        y[j] *= mult[j];
        ends[j] = static_cast<std::uint16_t>(4 * (attempt[j] + 1));
    }
    return used;
}

}  // namespace detail

// The values as the distribution returns them: times the deviation 1, plus the mean 0
// (which turns -0 into 0).
void StandardNormalPairs::read(std::size_t expected) {
    settle();
    const std::size_t most = std::clamp<std::size_t>(expected, 1, capacity);
    count_ = detail::peek_polar_pairs(engine_, most, second_, first_, ends_);
    if (count_ == 0) {
        // An attempt across the end of the buffer, or a value that rounds to 1.
        detail::polar_pair(engine_, second_[0], first_[0]);
        ends_[0] = 0;
        count_ = 1;
    }
    for (std::size_t j = 0; j < count_; ++j) {
        first_[j] = first_[j] * 1.0 + 0.0;
        second_[j] = second_[j] * 1.0 + 0.0;
    }
}

void PiecewiseLinearDistribution::fill_alternating(PiecewiseLinearDistribution& first,
                                                   PiecewiseLinearDistribution& second, Engine& engine,
                                                   double* first_out, double* second_out, std::size_t n) {
    constexpr std::size_t capacity = Engine::state_size / 4;
    double u[2 * capacity];
    std::size_t i = 0;
    while (i < n) {
        std::size_t words = 0;
        const std::uint32_t* w = detail::EngineAccess::available(engine, words);
        const std::size_t count = std::min(n - i, words / 4);
        const std::size_t valid = canonical_run(w, 2 * count, u) / 2;
        for (std::size_t k = 0; k < valid; ++k) {
            first_out[i + k] = u[2 * k];
            second_out[i + k] = u[2 * k + 1];
        }
        detail::EngineAccess::advance(engine, 4 * valid);
        if (!first.cp_.empty()) first.values_at(first_out + i, valid);
        if (!second.cp_.empty()) second.values_at(second_out + i, valid);
        i += valid;
        // A value that rounds to 1, or draws across the end of the buffer.
        if (valid < count || count == 0) {
            first_out[i] = first(engine);
            second_out[i] = second(engine);
            ++i;
        }
    }
}

void PiecewiseLinearDistribution::fill_engine(Engine& engine, double* out, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::size_t words = 0;
        const std::uint32_t* w = detail::EngineAccess::available(engine, words);
        const std::size_t count = std::min(n - i, words / 2);
        const std::size_t valid = canonical_run(w, count, out + i);
        detail::EngineAccess::advance(engine, 2 * valid);
        if (!cp_.empty()) values_at(out + i, valid);
        i += valid;
        // A value that rounds to 1, or a pair across the end of the buffer.
        if (valid < count || count == 0) out[i++] = (*this)(engine);
    }
}

// value_at over p[0..count) in place, two at a time: each lane divides the numerator and
// denominator of its own interval's form, so one division and one square root serve two
// draws with the library's roundings (the square root is exact, NaN below zero like
// std::sqrt, and a flat interval's lane never uses it).
void PiecewiseLinearDistribution::values_at(double* p, std::size_t count) const {
    std::size_t j = 0;
#if defined(__SSE2__)
    static_assert(offsetof(Segment, x0) == offsetof(Segment, pref) + 8 &&
                  offsetof(Segment, bb) == offsetof(Segment, b) + 8 &&
                  offsetof(Segment, fa) == offsetof(Segment, a) + 8);
    const __m128d zero = _mm_setzero_pd();
    const __m128d half = _mm_set1_pd(0.5);
    for (; j + 2 <= count; j += 2) {
        const Segment& s0 = segments_[locate(p[j])];
        const Segment& s1 = segments_[locate(p[j + 1])];
        // Each load takes two neighbouring members.
        const __m128d prefx0 = _mm_loadu_pd(&s0.pref);
        const __m128d prefx1 = _mm_loadu_pd(&s1.pref);
        const __m128d bbb0 = _mm_loadu_pd(&s0.b);
        const __m128d bbb1 = _mm_loadu_pd(&s1.b);
        const __m128d afa0 = _mm_loadu_pd(&s0.a);
        const __m128d afa1 = _mm_loadu_pd(&s1.a);
        const __m128d b = _mm_unpacklo_pd(bbb0, bbb1);
        const __m128d a = _mm_unpacklo_pd(afa0, afa1);
        const __m128d cm = _mm_sub_pd(_mm_loadu_pd(p + j), _mm_unpacklo_pd(prefx0, prefx1));
        const __m128d root =
            _mm_sqrt_pd(_mm_add_pd(_mm_unpackhi_pd(bbb0, bbb1), _mm_mul_pd(_mm_unpackhi_pd(afa0, afa1), cm)));
        const __m128d flat = _mm_cmpeq_pd(a, zero);
        const __m128d numerator =
            _mm_or_pd(_mm_and_pd(flat, cm), _mm_andnot_pd(flat, _mm_mul_pd(half, _mm_sub_pd(root, b))));
        const __m128d denominator = _mm_or_pd(_mm_and_pd(flat, b), _mm_andnot_pd(flat, a));
        _mm_storeu_pd(p + j, _mm_add_pd(_mm_unpackhi_pd(prefx0, prefx1), _mm_div_pd(numerator, denominator)));
    }
#endif
    for (; j < count; ++j) p[j] = value_at(p[j]);
}

void Engine::refill() {
    twist_words(state_, out_);
    pos_ = 0;
}

// The library's loop: a twist whenever the words left run out before z does.
void Engine::discard(unsigned long long z) {
    bool twisted = false;
    while (z > state_size - pos_) {
        z -= state_size - pos_;
        twist_words(state_, nullptr);
        pos_ = 0;
        twisted = true;
    }
    pos_ += z;
    if (twisted) temper_words(state_, out_);
}

void Engine::generate(std::uint32_t* out, std::size_t count) {
    while (count > 0) {
        if (pos_ >= state_size) refill();
        const std::size_t k = std::min(count, state_size - pos_);
        std::memcpy(out, out_ + pos_, k * sizeof(std::uint32_t));
        pos_ += k;
        out += k;
        count -= k;
    }
}

bool operator==(const Engine& a, const Engine& b) {
    return a.pos_ == b.pos_ && std::equal(a.state_, a.state_ + Engine::state_size, b.state_);
}

std::ostream& operator<<(std::ostream& os, const Engine& engine) {
    const auto flags = os.flags();
    const char fill = os.fill();
    const char space = os.widen(' ');
    os.flags(std::ios_base::dec | std::ios_base::fixed | std::ios_base::left);
    os.fill(space);
    for (const std::uint32_t word : engine.state_) os << word << space;
    os << engine.pos_;
    os.flags(flags);
    os.fill(fill);
    return os;
}

std::istream& operator>>(std::istream& is, Engine& engine) {
    const auto flags = is.flags();
    is.flags(std::ios_base::dec | std::ios_base::skipws);
    for (std::uint32_t& word : engine.state_) is >> word;
    is >> engine.pos_;
    is.flags(flags);
    temper_words(engine.state_, engine.out_);
    return is;
}

// The library's table: running trapezoid sums, then densities, sums and slopes divided by
// the total, the last sum set to 1; fewer than two points, or the unit interval with equal
// densities, leave it empty.
void PiecewiseLinearDistribution::initialize() {
    if (int_.size() < 2 || (int_.size() == 2 && int_[0] == 0.0 && int_[1] == 1.0 && den_[0] == den_[1])) {
        int_.clear();
        den_.clear();
        return;
    }
    const std::size_t count = int_.size() - 1;
    double sum = 0.0;
    cp_.reserve(count);
    m_.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double delta = int_[k + 1] - int_[k];
        sum += 0.5 * (den_[k + 1] + den_[k]) * delta;
        cp_.push_back(sum);
        m_.push_back((den_[k + 1] - den_[k]) / delta);
    }
    for (double& v : den_) v /= sum;
    for (double& v : cp_) v /= sum;
    for (double& v : m_) v /= sum;
    cp_.back() = 1.0;

    segments_.resize(count);
    double flat = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const double pref = k > 0 ? cp_[k - 1] : 0.0;
        const double a = 0.5 * m_[k];
        segments_[k] = {pref, int_[k], den_[k], den_[k] * den_[k], a, 4.0 * a};
        if (a == 0) flat += cp_[k] - pref;
    }
    // A mispredicted branch between the flat and the sloped form costs several times what
    // computing both does, so both are computed once the rarer form has a few percent of
    // the draws.
    mask_ = std::min(flat, 1.0 - flat) > 0.05;

    ordered_ = true;
    for (std::size_t k = 0; k + 1 < count; ++k) {
        if (!(cp_[k] <= cp_[k + 1])) ordered_ = false;
    }
    if (!ordered_) return;

    next_.resize(count);
    std::size_t after = count - 1;
    for (std::size_t k = count; k-- > 0;) {
        if (k + 1 < count && cp_[k + 1] > cp_[k]) after = k + 1;
        next_[k] = static_cast<std::uint32_t>(after);
    }
    // About four buckets per interval: most buckets hold no boundary, so the walk from the
    // guide rarely takes a step, and the expected steps stay below one whatever the shape
    // (at most 2^20 buckets, 4 MB, for tables far longer than spectra are).
    const std::size_t buckets = std::bit_ceil(std::min(4 * count, std::size_t{1} << 20));
    buckets_ = static_cast<double>(buckets);
    guide_.resize(buckets);
    std::size_t i = 0;
    for (std::size_t j = 0; j < buckets; ++j) {
        // Exact: a power-of-two fraction.
        const double from = static_cast<double>(j) / buckets_;
        while (cp_[i] < from) ++i;
        guide_[j] = static_cast<std::uint32_t>(i);
    }
}

}  // namespace deravirazev

#endif
