// The cost of one random draw: std::mt19937 with the std distributions against the same
// draws through deravirazev/Random.h, one call at a time and in batches.
//
//   deravirazev_random_draws [REPEATS [DRAWS]]
//
// Each row times DRAWS draws (default 1,000,000) per run; the runs of a row's variants
// alternate, REPEATS times (default 15), and the medians of their CPU times are printed in
// ns per draw. Every
// variant's draws are checked against std's values first, so a row never times a fast
// path that gives other numbers. The piecewise-linear rows use the package's time spectrum
// (251 points) and its amplitude spectrum (141 points) with three stretches set to zero
// density.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "deravirazev/Random.h"

#ifndef DERAVIRAZEV_DATA_DIR
#define DERAVIRAZEV_DATA_DIR "python/deravirazev/data"
#endif

namespace {

namespace dr = deravirazev;

struct Table {
    std::vector<double> x;
    std::vector<double> w;
};

Table read_table(const std::string& name) {
    const std::string path = std::string(DERAVIRAZEV_DATA_DIR) + "/" + name;
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    Table t;
    double a = 0;
    double b = 0;
    while (file >> a >> b) {
        t.x.push_back(a);
        t.w.push_back(b);
    }
    return t;
}

// Where a variant puts its n draws: raw outputs as words, the others as values. Summing some
// of them keeps them from being optimised away.
struct Out {
    std::vector<double> values;
    std::vector<std::uint32_t> words;

    explicit Out(std::size_t n) : values(n), words(n) {}

    // Bit for bit.
    bool same(const Out& o) const {
        return std::memcmp(values.data(), o.values.data(), values.size() * sizeof(double)) == 0 &&
               std::memcmp(words.data(), o.words.data(), words.size() * sizeof(std::uint32_t)) == 0;
    }
};

using Variant = std::function<void(Out& out, std::size_t n)>;

struct Row {
    std::string name;
    std::vector<std::string> labels;
    std::vector<Variant> variants;
};

// CPU time of the calling thread: on a shared machine, time spent waiting for a CPU does
// not count.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double seconds_of(const Variant& v, Out& out, double& sink) {
    const std::size_t n = out.values.size();
    const double start = thread_seconds();
    v(out, n);
    const double s = thread_seconds() - start;
    for (std::size_t i = 0; i < n; i += 97) sink += out.values[i] + out.words[i];
    return s;
}

std::string cell(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Fresh engines of the same seed: every variant must give std's first values bit for bit.
void check(const Row& row, std::size_t n) {
    Out first(n);
    row.variants[0](first, n);
    for (std::size_t k = 1; k < row.variants.size(); ++k) {
        Out other(n);
        row.variants[k](other, n);
        if (!other.same(first)) {
            throw std::runtime_error(row.name + ": " + row.labels[k] + " differs from " + row.labels[0]);
        }
    }
}

constexpr std::size_t batch = 1024;

// One engine per variant, reseeded for the check and then drawing on.
struct Engines {
    std::mt19937 s{12345};
    dr::Engine single{12345};
    dr::Engine batched{12345};
};

Row raw_row(Engines& e) {
    return {"raw output",
            {"std", "one at a time", "batched"},
            {[&e](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) out.words[i] = static_cast<std::uint32_t>(e.s());
             },
             [&e](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) out.words[i] = e.single();
             },
             [&e](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; i += batch)
                     dr::fill_raw(e.batched, out.words.data() + i, std::min(batch, n - i));
             }}};
}

Row canonical_row(Engines& e) {
    return {"canonical",
            {"std", "one at a time"},
            {[&e](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) out.values[i] = std::generate_canonical<double, 53>(e.s);
             },
             [&e](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) out.values[i] = dr::canonical(e.single);
             }}};
}

Row normal_row(Engines& e) {
    // Distributions shared across runs, as the engines are.
    auto s = std::make_shared<std::normal_distribution<double>>(0.0, 1.0);
    auto single = std::make_shared<dr::NormalDistribution>(0.0, 1.0);
    auto batched = std::make_shared<dr::NormalDistribution>(0.0, 1.0);
    return {"normal",
            {"std", "one at a time", "batched"},
            {[&e, s](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) out.values[i] = (*s)(e.s);
             },
             [&e, single](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) out.values[i] = (*single)(e.single);
             },
             [&e, batched](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; i += batch) {
                     dr::fill_normal(*batched, e.batched, out.values.data() + i, std::min(batch, n - i), 0.0, 1.0);
                 }
             }}};
}

Row piecewise_row(Engines& e, const std::string& name, const Table& t) {
    auto s = std::make_shared<std::piecewise_linear_distribution<double>>(t.x.begin(), t.x.end(), t.w.begin());
    auto ours = std::make_shared<dr::PiecewiseLinearDistribution>(t.x.begin(), t.x.end(), t.w.begin());
    return {name,
            {"std", "one at a time", "batched"},
            {[&e, s](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) out.values[i] = (*s)(e.s);
             },
             [&e, ours](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; ++i) out.values[i] = (*ours)(e.single);
             },
             [&e, ours](Out& out, std::size_t n) {
                 for (std::size_t i = 0; i < n; i += batch)
                     dr::fill(*ours, e.batched, out.values.data() + i, std::min(batch, n - i));
             }}};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int repeats = argc > 1 ? std::atoi(argv[1]) : 15;
        const std::size_t draws = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
        if (repeats < 1 || draws < 1) throw std::runtime_error("usage: deravirazev_random_draws [REPEATS [DRAWS]]");

        const Table time_spectrum = read_table("time_spectrum.txt");
        Table zeroed = read_table("amplitude_spectrum.txt");
        for (const std::size_t from : {20, 60, 100}) {
            for (std::size_t k = from; k < from + 8 && k < zeroed.w.size(); ++k) zeroed.w[k] = 0.0;
        }

        Engines engines;
        std::vector<Row> rows = {
            raw_row(engines), canonical_row(engines), normal_row(engines),
            piecewise_row(engines, "piecewise, " + std::to_string(time_spectrum.x.size()) + " points", time_spectrum),
            piecewise_row(engines, "piecewise, " + std::to_string(zeroed.x.size()) + " points, zero stretches",
                          zeroed)};
        for (const Row& row : rows) {
            engines = Engines{};
            check(row, 100000);
        }

        Out out(draws);
        double sink = 0;
        std::printf("ns per draw (thread CPU time), median of %d alternating runs of %zu draws (batches of %zu)\n\n",
                    repeats, draws, batch);
        std::printf("| Draw | std | one at a time | batched | std / one | std / batched |\n");
        std::printf("|---|---:|---:|---:|---:|---:|\n");
        for (const Row& row : rows) {
            std::vector<std::vector<double>> times(row.variants.size());
            for (int r = 0; r < repeats; ++r) {
                for (std::size_t k = 0; k < row.variants.size(); ++k) {
                    times[k].push_back(seconds_of(row.variants[k], out, sink) * 1e9 / static_cast<double>(draws));
                }
            }
            std::vector<double> ns;
            for (const auto& t : times) ns.push_back(median(t));
            const bool batched = ns.size() > 2;
            std::printf("| %s | %.2f | %.2f | %s | %.1f | %s |\n", row.name.c_str(), ns[0], ns[1],
                        batched ? cell(ns[2], "%.2f").c_str() : "-", ns[0] / ns[1],
                        batched ? cell(ns[0] / ns[2], "%.1f").c_str() : "-");
        }
        std::printf("\n(checksum %g)\n", sink);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "deravirazev_random_draws: %s\n", e.what());
        return 1;
    }
}
