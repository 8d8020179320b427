// Heap accounting for the benchmarks: the program replaces the global
// operator new/delete with counting versions, so a benchmark can report how
// many allocations (and how many bytes) one iteration makes.
//
// libcrypto's own allocations (OPENSSL_malloc and friends) are routed
// through the same counters when the program could install its memory
// functions before libcrypto first allocated (see the run's context line
// "libcrypto_allocs_counted").
//
// Allocations made while a DeviceScope is alive on the calling thread are
// counted apart: the benchmarks open one around every call into the module
// emulator and its test transport, so that the "host" figures are the
// library's own.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace benchalloc {

struct Totals {
    uint64_t count = 0;  // allocations
    uint64_t bytes = 0;  // bytes requested
};

// Host-side and device-side totals since the program started.
Totals host();
Totals device();
// Host-side totals of the calling thread alone (a device emulated on
// threads of its own does not add to them).
Totals thisThread();

// Marks the calling thread as running device code (nests).
class DeviceScope {
public:
    DeviceScope();
    ~DeviceScope();
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;
};

// Takes the totals when made; report() adds per-iteration counters to the
// benchmark: "allocs" and "alloc_bytes" for the host side, "minflt" (minor
// page faults of the process, both sides), and "dev_allocs" for the device
// side when `withDevice` is set.
class Meter {
public:
    Meter();
    void report(benchmark::State& state, bool withDevice = false) const;

private:
    Totals m_host;
    Totals m_device;
    long m_minflt;
};

// glibc's heap: the trim and mmap thresholds are pinned high for the whole
// run (kPinnedThreshold), so that a 102400-byte block freed at the top of
// the heap is kept and the next exchange reuses it ("warm heap"), whatever
// earlier benchmarks left behind. ColdPages lowers the mmap threshold below
// the frame size for its lifetime (and trims the heap first): every
// frame-sized block is then mapped and unmapped per call, as glibc does by default for blocks above its
// threshold, and as happens when the heap top is trimmed between calls.
constexpr int kPinnedThreshold = 32 * 1024 * 1024;  // glibc's largest mmap threshold
class ColdPages {
public:
    ColdPages();
    ~ColdPages();
    ColdPages(const ColdPages&) = delete;
    ColdPages& operator=(const ColdPages&) = delete;
};

// main() of every benchmark program: the context lines, then the run.
int runBenchmarks(int argc, char** argv);

}  // namespace benchalloc
