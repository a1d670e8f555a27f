#pragma once
#include <cstddef>
#include <random>
namespace deravirazev {
using Engine = std::mt19937;
using NormalDistribution = std::normal_distribution<double>;
using PiecewiseLinearDistribution = std::piecewise_linear_distribution<double>;
template <class Int>
using UniformIntDistribution = std::uniform_int_distribution<Int>;
template <class URBG>
double canonical(URBG& g) {
    return std::generate_canonical<double, 53>(g);
}
template <class URBG>
void fill_normal(NormalDistribution& d, URBG& g, double* out, std::size_t n, double mean, double stddev) {
    const NormalDistribution::param_type p(mean, stddev);
    for (std::size_t i = 0; i < n; ++i) out[i] = d(g, p);
}
template <class URBG>
void fill(PiecewiseLinearDistribution& d, URBG& g, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = d(g);
}
}  // namespace deravirazev
