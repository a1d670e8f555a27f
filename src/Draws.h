#pragma once
// Draws built on the engine and distributions of deravirazev/Random.h, shared by the
// simulators and the sources. Private to the core library.

#include <array>
#include <cstddef>

#include "deravirazev/Random.h"

namespace deravirazev::detail {

// A value over [a, b): the expression libstdc++'s uniform_real_distribution evaluates (a
// canonical value scaled and shifted), so the same values, from the project's canonical.
template <class URBG>
double uniform(URBG& engine, double a, double b) {
    return canonical(engine) * (b - a) + a;
}

// Hands `use` the n values that n calls of `standard_normal` (mean 0, deviation 1) give, in
// order, drawn in batches into a buffer on the stack. The engine advances by those n values
// only, so the draws that follow are untouched.
template <class URBG, class Use>
void for_each_standard_normal(NormalDistribution& standard_normal, URBG& engine, std::size_t n, Use&& use) {
    constexpr std::size_t batch = 256;
    std::array<double, batch> z;
    while (n > 0) {
        const std::size_t k = n < batch ? n : batch;
        fill_normal(standard_normal, engine, z.data(), k, 0.0, 1.0);
        for (std::size_t i = 0; i < k; ++i) {
            use(z[i]);
        }
        n -= k;
    }
}

}  // namespace deravirazev::detail
