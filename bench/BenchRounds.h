// Side-by-side measurement of the library against its baseline (a floor that
// does only the irreducible work, or a bare run of the same transfers).
//
// The two sides run in rounds; within a round the sides take turns, and the
// side that goes first alternates, so that drift of a loaded machine hits
// both alike. Every round gives one ratio, library / baseline (above 1: the
// library is slower); the report is the minimum and the median of those
// ratios, with the median time of one operation on each side.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace benchrounds {

using Clock = std::chrono::steady_clock;

inline double nsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Result {
    std::vector<double> lib;   // ns per batch, one per round
    std::vector<double> base;  // ns per batch, one per round
    std::vector<double> ratios;
    std::string error;  // set when a side failed; nothing is reported then

    double ratioMin() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
    double ratioMedian() const { return median(ratios); }
};

// Runs `rounds` rounds of `reps` batches a side. `lib` and `base` each run
// one batch and return its time in ns, or a negative number when the batch
// failed. Within a round the sides take turns (the first one alternating
// from round to round and from turn to turn), and each side's time of the
// round is its fastest batch: a batch that a loaded machine interrupted
// (a time slice of another process lands in it) does not stand for the work.
template <class Lib, class Base>
Result interleave(int rounds, int reps, Lib lib, Base base, const char* libFail = "a library batch failed",
                  const char* baseFail = "a baseline batch failed") {
    Result r;
    for (int i = 0; i < rounds; ++i) {
        double l = -1, b = -1;
        for (int k = 0; k < reps; ++k) {
            double lk = 0, bk = 0;
            if ((i + k) % 2 == 0) {
                lk = lib();
                bk = lk < 0 ? 0 : base();
            } else {
                bk = base();
                lk = bk < 0 ? 0 : lib();
            }
            if (lk < 0) r.error = libFail;
            if (bk < 0) r.error = baseFail;
            if (!r.error.empty()) return r;
            l = l < 0 ? lk : std::min(l, lk);
            b = b < 0 ? bk : std::min(b, bk);
        }
        r.lib.push_back(l);
        r.base.push_back(b);
        r.ratios.push_back(b > 0 ? l / b : 0);
    }
    return r;
}

// Counters of a result whose batches ran `perBatch` operations each:
//   ratio_min, ratio_median   library / baseline per round
//   lib_<unit>, base_<unit>   median time of one operation (unit: ns, us, ms)
//   rounds
// A result with an error skips the benchmark with it instead.
inline void report(benchmark::State& state, const Result& r, double perBatch, const char* unit = "ns") {
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const std::string u(unit);
    const double scale = u == "ms" ? 1e-6 : u == "us" ? 1e-3 : 1.0;
    state.counters["ratio_min"] = r.ratioMin();
    state.counters["ratio_median"] = r.ratioMedian();
    state.counters["lib_" + u] = median(r.lib) / perBatch * scale;
    state.counters["base_" + u] = median(r.base) / perBatch * scale;
    state.counters["rounds"] = static_cast<double>(r.ratios.size());
}

}  // namespace benchrounds
