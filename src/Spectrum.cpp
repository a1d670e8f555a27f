#include "Spectrum.h"

#include <cmath>
#include <cstddef>
#include <fstream>
#include <system_error>

namespace deravirazev::detail {

std::pair<std::vector<double>, std::vector<double>> read_spectrum(const std::filesystem::path& path) {
    // A folder opens like a file here and then reads as empty; report it as unopenable,
    // which is what it is, rather than as a file without data.
    std::error_code ec;
    std::ifstream file;
    if (!std::filesystem::is_directory(path, ec)) file.open(path);
    if (!file.is_open()) throw FileError("Failed to open spectrum file: " + path.string());
    std::vector<double> x;
    std::vector<double> y;
    double a = 0.0;
    double b = 0.0;
    // The data ends at the first extraction that fails; whatever follows is ignored.
    while (file >> a >> b) {
        x.push_back(a);
        y.push_back(b);
    }
    file.close();
    if (x.size() < 2) throw FileError("Spectrum file must contain at least two data points.");
    return {std::move(x), std::move(y)};
}

// The piecewise-linear distribution has undefined behaviour for boundaries that are not
// finite and strictly increasing, for negative or non-finite densities, and for a zero
// total; such spectra are refused here.
PiecewiseLinearDistribution make_distribution(const std::filesystem::path& path) {
    auto [x, w] = read_spectrum(path);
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
    return PiecewiseLinearDistribution(x.begin(), x.end(), w.begin());
}

// The comparison is written so that NaN differences fail it too. Negative amplitudes
// (undershoot) are valid.
PulseShape read_pulse_shape(const std::filesystem::path& path, double step, const char* mismatch_message) {
    auto [t, a] = read_spectrum(path);
    const double tolerance = 0.001 * step;
    for (std::size_t i = 1; i < t.size(); ++i) {
        const double d = (t[i] - t[i - 1]) - step;
        if (!(std::abs(d) <= tolerance)) throw FileError(mismatch_message);
    }
    const double length = t.back() - t.front();
    return PulseShape{std::move(a), length};
}

}  // namespace deravirazev::detail
