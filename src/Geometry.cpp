#include "deravirazev/Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deravirazev/Interrupt.h"

namespace deravirazev {

namespace {

// Cells per axis at most, so that two cell coordinates pack into one 64-bit key.
constexpr double max_cells = 1073741824.0;  // 2^30

// Cells are made this much wider than the distance they must catch: a pair closer than that
// distance then never lands two cells apart through the rounding of the cell coordinates,
// whose error stays far below this with at most max_cells cells.
constexpr double cell_margin = 1.0 + 1.0 / 65536.0;

class Layout {
public:
    Layout(std::span<const double> x, std::span<const double> y) : x_(x), y_(y) {
        if (x.size() != y.size()) {
            throw std::invalid_argument("neighbour_patches: x and y differ in length (" + std::to_string(x.size()) +
                                        " and " + std::to_string(y.size()) + ").");
        }
        if (x.size() < 2) {
            throw std::invalid_argument("neighbour_patches: at least 2 pixels are needed (got " +
                                        std::to_string(x.size()) + ").");
        }
        if (x.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::invalid_argument("neighbour_patches: too many pixels for 32-bit pixel numbers.");
        }
        x0_ = x[0];
        y0_ = y[0];
        double x1 = x[0];
        double y1 = y[0];
        for (std::size_t p = 0; p < x.size(); ++p) {
            if (!std::isfinite(x[p]) || !std::isfinite(y[p])) {
                throw std::invalid_argument("neighbour_patches: the position of pixel " + std::to_string(p) +
                                            " is not finite.");
            }
            x0_ = std::min(x0_, x[p]);
            y0_ = std::min(y0_, y[p]);
            x1 = std::max(x1, x[p]);
            y1 = std::max(y1, y[p]);
        }
        extent_ = std::max(x1 - x0_, y1 - y0_);
    }

    std::size_t size() const { return x_.size(); }

    double distance(std::int32_t p, std::int32_t q) const {
        const auto a = static_cast<std::size_t>(p);
        const auto b = static_cast<std::size_t>(q);
        return std::hypot(x_[a] - x_[b], y_[a] - y_[b]);
    }

    // Cell coordinates on a grid of the given cell size, from 1 on, so that the cells around
    // any pixel's have coordinates of 0 or more.
    std::pair<std::uint64_t, std::uint64_t> cell(std::int32_t p, double size) const {
        const auto a = static_cast<std::size_t>(p);
        return {static_cast<std::uint64_t>((x_[a] - x0_) / size) + 1,
                static_cast<std::uint64_t>((y_[a] - y0_) / size) + 1};
    }

    // A cell size that the grid can hold: the layout spans at most max_cells cells of it.
    void check_cell(double size) const {
        if (!std::isfinite(size) || !(extent_ / size < max_cells - 2.0)) {
            throw std::invalid_argument(
                "neighbour_patches: the pixels span more than 2^30 times their smallest distance.");
        }
    }

    [[noreturn]] void same_position(std::int32_t p, std::int32_t q) const {
        throw std::invalid_argument("neighbour_patches: pixels " + std::to_string(std::min(p, q)) + " and " +
                                    std::to_string(std::max(p, q)) + " are at the same position.");
    }

private:
    std::span<const double> x_;
    std::span<const double> y_;
    double x0_ = 0.0;
    double y0_ = 0.0;
    double extent_ = 0.0;
};

// A uniform grid stored as a hash table from occupied cells to chains of their pixels.
class CellGrid {
public:
    explicit CellGrid(std::size_t pixels) : next_(pixels, -1) {
        std::size_t slots = 16;
        while (slots < 2 * pixels) slots *= 2;
        keys_.resize(slots);
        heads_.resize(slots);
        mask_ = slots - 1;
        clear();
    }

    void clear() {
        std::fill(keys_.begin(), keys_.end(), empty);
        std::fill(heads_.begin(), heads_.end(), -1);
    }

    void insert(std::int32_t p, std::pair<std::uint64_t, std::uint64_t> cell) {
        const std::size_t s = slot(key(cell));
        keys_[s] = key(cell);
        next_[static_cast<std::size_t>(p)] = heads_[s];
        heads_[s] = p;
    }

    // Calls f(q) for each pixel q in the 3 x 3 cells around `cell`.
    template <typename F>
    void for_each_near(std::pair<std::uint64_t, std::uint64_t> cell, F f) const {
        for (std::uint64_t cx = cell.first - 1; cx <= cell.first + 1; ++cx) {
            for (std::uint64_t cy = cell.second - 1; cy <= cell.second + 1; ++cy) {
                const std::uint64_t k = key({cx, cy});
                const std::size_t s = slot(k);
                if (keys_[s] != k) continue;
                for (std::int32_t q = heads_[s]; q >= 0; q = next_[static_cast<std::size_t>(q)]) f(q);
            }
        }
    }

private:
    static constexpr std::uint64_t empty = ~std::uint64_t{0};

    static std::uint64_t key(std::pair<std::uint64_t, std::uint64_t> cell) { return (cell.first << 32) | cell.second; }

    // The slot holding the key, or the free slot where it would go (linear probing).
    std::size_t slot(std::uint64_t k) const {
        std::size_t s = static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 17) & mask_;
        while (keys_[s] != empty && keys_[s] != k) s = (s + 1) & mask_;
        return s;
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> heads_;
    std::vector<std::int32_t> next_;
    std::size_t mask_ = 0;
};

// The pixels in a fixed pseudo-random order (Fisher-Yates with a splitmix64 stream): the
// randomised closest-pair search below is expected linear for any layout only when the
// insertion order does not follow the layout.
std::vector<std::int32_t> shuffled(std::size_t n) {
    std::vector<std::int32_t> order(n);
    for (std::size_t p = 0; p < n; ++p) order[p] = static_cast<std::int32_t>(p);
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (std::size_t i = n - 1; i > 0; --i) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::swap(order[i], order[static_cast<std::size_t>(z % (i + 1))]);
    }
    return order;
}

// Closest pair by randomised incremental insertion into a grid whose cells are as wide as
// the smallest distance among the pixels inserted so far: a pixel closer than that to one of
// them lies in the 3 x 3 cells around it, and each cell holds at most a few pixels. When a
// pixel brings a closer pair, the grid is rebuilt for the new distance; in random order the
// i-th pixel does so with probability at most 2/i, which keeps the total expected linear.
double smallest_distance(const Layout& layout, CellGrid& grid) {
    const std::vector<std::int32_t> order = shuffled(layout.size());
    double delta = layout.distance(order[0], order[1]);
    if (delta == 0.0) layout.same_position(order[0], order[1]);
    double size = 0.0;
    const auto rebuild = [&](std::size_t inserted) {
        size = delta * cell_margin;
        layout.check_cell(size);
        grid.clear();
        for (std::size_t i = 0; i < inserted; ++i) grid.insert(order[i], layout.cell(order[i], size));
    };
    rebuild(2);
    detail::PollCounter poll;
    for (std::size_t i = 2; i < layout.size(); ++i) {
        poll.tick();
        const std::int32_t p = order[i];
        const auto cell = layout.cell(p, size);
        double best = delta;
        std::int32_t closest = -1;
        grid.for_each_near(cell, [&](std::int32_t q) {
            const double d = layout.distance(p, q);
            if (d < best) {
                best = d;
                closest = q;
            }
        });
        if (closest >= 0 && best == 0.0) layout.same_position(p, closest);
        if (closest >= 0) {
            delta = best;
            rebuild(i + 1);
        } else {
            grid.insert(p, cell);
        }
    }
    return delta;
}

}  // namespace

double smallest_pixel_distance(std::span<const double> x, std::span<const double> y) {
    const Layout layout(x, y);
    CellGrid grid(layout.size());
    return smallest_distance(layout, grid);
}

std::vector<std::vector<std::int32_t>> neighbour_patches(std::span<const double> x, std::span<const double> y) {
    const Layout layout(x, y);
    CellGrid grid(layout.size());
    const double reach = 1.5 * smallest_distance(layout, grid);
    // Pixels closer than `reach` lie in the 3 x 3 cells around each other.
    const double size = reach * cell_margin;
    layout.check_cell(size);
    grid.clear();
    const auto n = static_cast<std::int32_t>(layout.size());
    for (std::int32_t p = 0; p < n; ++p) grid.insert(p, layout.cell(p, size));
    std::vector<std::vector<std::int32_t>> patches(layout.size());
    detail::PollCounter poll;
    for (std::int32_t p = 0; p < n; ++p) {
        poll.tick();
        std::vector<std::int32_t>& patch = patches[static_cast<std::size_t>(p)];
        patch.push_back(p);
        grid.for_each_near(layout.cell(p, size), [&](std::int32_t q) {
            if (q != p && layout.distance(p, q) < reach) patch.push_back(q);
        });
        std::sort(patch.begin() + 1, patch.end());
    }
    return patches;
}

}  // namespace deravirazev
