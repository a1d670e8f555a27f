// The two-column spectrum reader and the checks made when spectra become distributions.

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

#include "camera_test_support.h"
#include "deravirazev/FlashCam.h"
#include "deravirazev/MultiPMT.h"
#include "test_support.h"

using deravirazev::FlashCam;

namespace {

// One reading case: the text written to the file, the x and y columns expected back, and a name
// printed with any failed check.
struct ReadCase {
    const char* name;
    const char* text;
    std::vector<double> x;
    std::vector<double> y;
};

TEST(ReadSpectrum, ReadsPairsUntilTheFirstFailedExtraction) {
    // Extraction takes x then y until one fails, and line breaks don't matter. In "0 1 1 2 2" the
    // last 2 has no partner and is dropped. In "0 1 1 2 3, 4" the 3 is read as an x but the comma
    // fails the y, so only two pairs stay. "-1.5e-9 +2 .5 1E3" gives (-1.5e-9, 2) and (0.5, 1000).
    const ReadCase cases[] = {
        {"one pair per line", "0 1\n1e-9 2\n", {0, 1e-9}, {1, 2}},
        {"all on one line", "0 1 1e-9 2", {0, 1e-9}, {1, 2}},
        {"pair across a line break", "0\n1 1e-9\n\t2\n", {0, 1e-9}, {1, 2}},
        {"odd trailing number dropped", "0 1 1 2 2", {0, 1}, {1, 2}},
        {"word ends the data", "0 1 1 2\nend 3 4\n", {0, 1}, {1, 2}},
        {"comma ends the data", "0 1 1 2 3, 4\n", {0, 1}, {1, 2}},
        {"signs and exponents", "-1.5e-9 +2 .5 1E3\n", {-1.5e-9, 0.5}, {2, 1000}},
        {"negative values kept", "0 -0.2\n1 0.5\n2 -1\n", {0, 1, 2}, {-0.2, 0.5, -1}},
    };
    camtest::ScratchDir dir;
    for (const auto& c : cases) {
        // Both columns are compared exactly, so text such as "1e-9" must parse to the same double
        // as the literal 1e-9.
        const auto [x, y] = FlashCam::read_spectrum(dir.write("spectrum.txt", c.text));
        EXPECT_EQ(x, c.x) << c.name;
        EXPECT_EQ(y, c.y) << c.name;
    }
}

TEST(ReadSpectrum, FewerThanTwoPairsFail) {
    // Each text yields fewer than two pairs. An empty file gives none. The header word fails the
    // first extraction, so it gives none. "0 1\n" and "0 1 1" give one each. The "#" is not
    // skipped as a comment, so it also stops reading at once.
    const char* texts[] = {"", "time density\n0 1\n1 2\n", "0 1\n", "0 1 1", "# 0 1\n1 2\n"};
    camtest::ScratchDir dir;
    for (const char* text : texts) {
        const auto path = dir.write("short.txt", text);
        try {
            FlashCam::read_spectrum(path);
            // This is reached only when no exception is thrown; the loop then moves on to the next
            // text.
            ADD_FAILURE() << "no exception for: " << text;
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), "Spectrum file must contain at least two data points.") << text;
            EXPECT_EQ(e.code(), std::io_errc::stream) << text;
        }
    }
}

TEST(ReadSpectrum, MissingFileNamesThePathAsPassed) {
    camtest::ScratchDir dir;
    // The name contains spaces, and the message must carry path.string() unchanged.
    const auto path = dir.path("does not exist.txt");
    try {
        FlashCam::read_spectrum(path);
        ADD_FAILURE() << "no exception";
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open spectrum file: " + path.string());
        EXPECT_EQ(e.code(), std::io_errc::stream);
    }
}

// Spectra the piecewise-linear distribution cannot take are refused when the camera builds
// its distributions, as input-file errors naming the file.
TEST(SpectrumDistribution, InvalidSpectraAreRefusedWithTheFileNamed) {
    struct Case {
        const char* text;
        const char* problem;
    };
    // The reader keeps negatives and equal x values, so these fail only when the distribution is
    // built. Traced: x from -1e308 to 1e308 is a width that overflows to infinity. 1e300 × 1e308
    // overflows the integral in the same way. All-zero densities give an integral of 0.
    const Case cases[] = {
        {"0 1\n0 1\n", "x values must be strictly increasing."},
        {"0 1\n2 1\n1 1\n", "x values must be strictly increasing."},
        {"0 1\n1 -0.5\n2 1\n", "densities must be finite and non-negative."},
        {"0 0\n1 0\n2 0\n", "densities must have a positive, finite integral."},
        {"-1e308 1\n1e308 1\n", "densities must have a positive, finite integral."},
        {"0 1e308\n1e300 1e308\n", "densities must have a positive, finite integral."},
    };
    for (const auto& c : cases) {
        // Each bad text is tried once as the time spectrum and once as the amplitude spectrum. A
        // fresh directory and setup each time keep the other file valid, so the bad one is the
        // only failure.
        for (const bool as_time : {true, false}) {
            camtest::ScratchDir dir;
            camtest::FlashCamSetup setup;
            (as_time ? setup.time_spectrum : setup.amplitude_spectrum) = c.text;
            // This is the file name the message must contain for the role under test.
            const auto path = dir.path(as_time ? "time.txt" : "amplitude.txt");
            try {
                setup.make(dir);
                ADD_FAILURE() << "no exception for: " << c.text;
            } catch (const std::ios_base::failure& e) {
                EXPECT_EQ(std::string(e.what()), "Spectrum file " + path.string() + ": " + c.problem) << c.text;
                EXPECT_EQ(e.code(), std::io_errc::stream);
            }
        }
    }
}

// Zero densities are allowed at any point, including both ends, as long as the total integral
// stays positive.
TEST(SpectrumDistribution, AcceptedSpectraIncludeZeroDensitiesAtSomePoints) {
    camtest::ScratchDir dir;
    camtest::FlashCamSetup setup;
    setup.time_spectrum = "-2e-9 0\n0 1\n1e-9 0.5\n8e-9 0\n";
    setup.amplitude_spectrum = "0 0\n1 1\n";
    EXPECT_NO_THROW(setup.make(dir));
}

// Negative samples are accepted in the pulse shape, unlike in spectra.
TEST(SpectrumDistribution, PulseShapesMayUndershoot) {
    camtest::ScratchDir dir;
    camtest::FlashCamSetup setup;
    setup.pulse_shape = camtest::pulse_text({0.5, 1.0, -0.3, -0.1}, 1e-9);
    EXPECT_NO_THROW(setup.make(dir));
}

TEST(SpectrumDistribution, MultiPMTChecksItsSpectraTheSameWay) {
    camtest::ScratchDir dir;
    camtest::MultiPMTSetup setup;
    // Equal x values (1 and 1) must be refused by the MultiPMT camera with the same message
    // format.
    setup.amplitude_spectrum = "1 1\n1 1\n";
    const auto message = testsupport::message_of<std::ios_base::failure>([&] { setup.make(dir); });
    EXPECT_EQ(message,
              "Spectrum file " + dir.path("amplitude.txt").string() + ": x values must be strictly increasing.");
}

// Files are read time spectrum first, so its problem is the one reported.
TEST(SpectrumDistribution, FirstFileFailureIsReported) {
    camtest::ScratchDir dir;
    const auto time = dir.path("missing-time.txt");
    const auto message = testsupport::message_of<std::ios_base::failure>([&] {
        // All three files are missing, and the error must name the time file, which is opened
        // first.
        FlashCam(time, dir.path("missing-amplitude.txt"), 1e-9, 4e-9, dir.path("missing-pulse.txt"), 0, 1, 0, 1, 0, 1,
                 8, 1, {1}, 0, 1, 0, 0, FlashCam::EarlyHandling::WARN);
    });
    EXPECT_EQ(message, "Failed to open spectrum file: " + time.string());

    camtest::FlashCamSetup setup;
    // The time text yields no pairs, so reading fails before the amplitude text (equal x values,
    // also invalid) is checked.
    setup.time_spectrum = "words only";
    setup.amplitude_spectrum = "0 1\n0 1\n";
    setup.pulse_shape = "0 1\n5e-9 1\n";
    EXPECT_EQ(testsupport::message_of<std::ios_base::failure>([&] { setup.make(dir); }),
              "Spectrum file must contain at least two data points.");
}

}  // namespace
