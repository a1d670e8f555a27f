#pragma once
// Whole jobs of many channels in one call of a camera.

#include <functional>
#include <vector>

namespace deravirazev {

// Fills channel and times (a reused buffer: clear it, then fill) with the next entry and
// returns true, or returns false at the end.
using NextEntry = std::function<bool(int& channel, std::vector<double>& times)>;

}  // namespace deravirazev
