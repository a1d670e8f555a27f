#pragma once
// What the sources and the coincidences say when they refuse an input: std::invalid_argument,
// whose message shows the numbers as the user would write them.
#include <sstream>
#include <stdexcept>
#include <string>

namespace deravirazev::refusals {

inline std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

[[noreturn]] inline void fail(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace deravirazev::refusals
