// Arbitrary bytes as a spectrum or pulse-shape file: reading and building a camera from
// it must either work or throw a standard exception.

#include "fuzz_common.h"

#include "deravirazev/FlashCam.h"

#include <exception>

using deravirazev::FlashCam;

namespace {

const char* const kTime = "0 1\n1e-9 2\n2e-9 1\n";
const char* const kAmplitude = "0.5 0\n1 1\n1.5 0\n";
const char* const kPulse = "0 0\n1e-9 1\n2e-9 0.5\n3e-9 0\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks which file the fuzzed bytes replace.
    const int role = data[0] % 3;
    const auto path = fuzz::write_file("spectrum.txt", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    try {
        auto [x, y] = FlashCam::read_spectrum(path);
        if (x.size() != y.size() || x.size() < 2) __builtin_trap();
    } catch (const std::exception&) {
        return 0;
    }
    const auto time = role == 0 ? path : fuzz::write_file("time.txt", kTime);
    const auto amplitude = role == 1 ? path : fuzz::write_file("amplitude.txt", kAmplitude);
    const auto pulse = role == 2 ? path : fuzz::write_file("pulse.txt", kPulse);
    try {
        FlashCam cam(time, amplitude, 1e-9, 4e-9, pulse, -1, 10.0, 100.0, 4000.0, 1.0, 4095.0, 16, 4, {1, 1}, 120, 2,
                     -2, 1, FlashCam::EarlyHandling::IGNORE);
        cam.simulate({0.0, 1e-9, 5e-8, 5e-8}, 0);
        cam.simulate_external_trigger({1e-8}, {0.0, 4e-8}, 4e-8, 1);
    } catch (const std::exception&) {
    }
    return 0;
}
