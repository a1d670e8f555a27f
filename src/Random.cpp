#include "deravirazev/Random.h"

#if !(defined(DERAVIRAZEV_STD_RANDOM) && DERAVIRAZEV_STD_RANDOM)

#include <algorithm>
#include <bit>
#include <cstring>
#include <istream>
#include <ostream>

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

void twist_at_width(std::size_t width, std::uint32_t* state, std::uint32_t* out) {
#ifdef DERAVIRAZEV_RANDOM_X86
    if (width == 8) return twist_avx2(state, out);
    if (width == 4) return twist_sse2(state, out);
#endif
    twist<std::uint32_t>(state, out);
}

}  // namespace detail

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
    bool flat = false;
    bool sloped = false;
    for (std::size_t k = 0; k < count; ++k) {
        const double pref = k > 0 ? cp_[k - 1] : 0.0;
        const double a = 0.5 * m_[k];
        segments_[k] = {pref, int_[k], den_[k], den_[k] * den_[k], a, 4.0 * a};
        if (cp_[k] > pref) (a == 0 ? flat : sloped) = true;
    }
    mask_ = flat && sloped;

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
    // guide rarely takes a step, and the expected steps stay below one whatever the shape.
    const std::size_t buckets = std::bit_ceil(4 * count);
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
