#pragma once
// Helpers shared by the fuzz targets: scratch files and adversarial numbers.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace fuzz {

// One scratch folder per process, so parallel fuzzing jobs do not share files.
inline std::filesystem::path scratch(const std::string& name) {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("deravirazev-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir / name;
}

inline std::filesystem::path write_file(const std::string& name, const std::string& text) {
    auto path = scratch(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// Mostly ordinary values, sometimes the ones that break arithmetic.
inline double adversarial(FuzzedDataProvider& in, double lo, double hi) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return in.ConsumeBool() ? 1e300 : -1e300;
        case 4: return in.ConsumeBool() ? 1e-300 : -1e-300;
        case 5: return 0.0;
        case 6: return -in.ConsumeFloatingPointInRange<double>(0.0, hi);
        default: return in.ConsumeFloatingPointInRange<double>(lo, hi);
    }
}

// Times in seconds: near the origin, duplicated, negative, or adversarial.
inline std::vector<double> times(FuzzedDataProvider& in, std::size_t max_count, double span) {
    std::vector<double> out(in.ConsumeIntegralInRange<std::size_t>(0, max_count));
    double last = 0.0;
    for (auto& t : out) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: t = last; break;  // duplicate
            case 1: t = adversarial(in, -span, span); break;
            default: t = in.ConsumeFloatingPointInRange<double>(-0.1 * span, span); break;
        }
        last = t;
    }
    return out;
}

// A pulse shape on the given step, with fuzzed (possibly negative or huge) amplitudes.
inline std::string pulse_shape(FuzzedDataProvider& in, double step, std::size_t max_taps) {
    std::string text;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(2, max_taps);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = in.ConsumeIntegralInRange<int>(0, 20) == 0 ? adversarial(in, -1e6, 1e6)
                                                                    : in.ConsumeFloatingPointInRange<double>(-0.2, 1.0);
        char line[96];
        std::snprintf(line, sizeof line, "%.17g %.17g\n", static_cast<double>(i) * step, a);
        text += line;
    }
    return text;
}

}  // namespace fuzz

// The early-trigger warning would flood the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(nullptr);
    return 0;
}
