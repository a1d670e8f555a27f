#pragma once
// Reading the input files of the cameras: two-column spectra, the PMT distributions built
// from them and pulse shapes with their step check. Private to the core library.

#include <filesystem>
#include <ios>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deravirazev/Random.h"

namespace deravirazev::detail {

// std::ios_base::failure whose what() is exactly the given text: the standard library
// decorates the message of the plain class (": iostream error"), but callers match the
// messages word for word. The text lives in a runtime_error, whose copy cannot throw.
class FileError : public std::ios_base::failure {
public:
    explicit FileError(const std::string& message)
        : std::ios_base::failure(message, std::io_errc::stream), text_(message) {}
    const char* what() const noexcept override { return text_.what(); }

private:
    std::runtime_error text_;
};

// Two-column numeric text file: first and second column in file order (FlashCam::read_spectrum).
std::pair<std::vector<double>, std::vector<double>> read_spectrum(const std::filesystem::path& path);

// The distribution of a spectrum file, refused with the file named in the message when its
// values would give the distribution undefined behaviour.
PiecewiseLinearDistribution make_distribution(const std::filesystem::path& path);

struct PulseShape {
    std::vector<double> kernel;  // amplitudes as read
    double length;               // last minus first time
};

// A pulse shape whose adjacent times are `step` apart within 0.1 % of it; otherwise FileError
// with `mismatch_message`.
PulseShape read_pulse_shape(const std::filesystem::path& path, double step, const char* mismatch_message);

}  // namespace deravirazev::detail
