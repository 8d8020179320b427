/*
 * Counts heap allocations by replacing the global operator new and delete (outside sanitizer
 * builds) and, when installing the hooks succeeds, libcrypto's allocator. Every counted request
 * goes through count(). While a DeviceScope is open on the calling thread, count() files the
 * request under the device totals; otherwise it files it under the host totals and under this
 * thread's totals. A Meter snapshots the totals and the minor faults when made, and report() turns
 * the growth into per-iteration counters. runBenchmarks pins glibc's thresholds before the run;
 * ColdPages lowers the mmap threshold for its lifetime and then pins both thresholds again.
 */
#include "BenchAlloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>
#include <sys/resource.h>

#include <openssl/crypto.h>

namespace benchalloc {
namespace {

// Minor page faults of the whole process so far; a failed getrusage reads as 0.
long minorFaults() {
    struct rusage u;
    return getrusage(RUSAGE_SELF, &u) == 0 ? u.ru_minflt : 0;
}

bool pinHeap() {
    // True only when both mallopt calls return 1; the second call is not made if the first fails.
    return mallopt(M_TRIM_THRESHOLD, kPinnedThreshold) == 1 && mallopt(M_MMAP_THRESHOLD, kPinnedThreshold) == 1;
}

std::atomic<uint64_t> g_hostCount{0};
std::atomic<uint64_t> g_hostBytes{0};
std::atomic<uint64_t> g_devCount{0};
std::atomic<uint64_t> g_devBytes{0};
// Nesting depth of DeviceScope on this thread; any value above 0 sends allocations to the device
// totals.
thread_local unsigned t_deviceDepth = 0;
thread_local Totals t_host;

// Relaxed ordering is enough because the counters are only summed and read as totals, never used
// to order other memory.
void count(std::size_t size) {
    if (t_deviceDepth > 0) {
        g_devCount.fetch_add(1, std::memory_order_relaxed);
        g_devBytes.fetch_add(size, std::memory_order_relaxed);
    } else {
        g_hostCount.fetch_add(1, std::memory_order_relaxed);
        g_hostBytes.fetch_add(size, std::memory_order_relaxed);
        ++t_host.count;
        t_host.bytes += size;
    }
}

#ifndef __SANITIZE_ADDRESS__
void* counted(std::size_t size) {
    count(size);
    // A zero-byte request asks malloc for one byte, so a null that malloc may return for size 0 is
    // never taken for failure.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
#endif

void* cryptoMalloc(size_t n, const char*, int) {
    count(n);
    return std::malloc(n);
}
void* cryptoRealloc(void* p, size_t n, const char*, int) {
    // A realloc to size 0 is not counted as an allocation.
    if (n > 0) count(n);
    return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }

// Before main(), so that libcrypto has not allocated yet.
const bool g_cryptoCounted = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;

}  // namespace

int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Pinned after the flags are parsed and before any benchmark runs, so every benchmark starts
    // with the same thresholds.
    const bool pinned = pinHeap();
    benchmark::AddCustomContext("libcrypto_allocs_counted", g_cryptoCounted ? "yes" : "no");
#ifdef __SANITIZE_ADDRESS__
    benchmark::AddCustomContext("cxx_allocs_counted", "no (sanitizer build)");
#else
    benchmark::AddCustomContext("cxx_allocs_counted", "yes");
#endif
    benchmark::AddCustomContext("heap", pinned ? "warm: glibc trim/mmap thresholds pinned at 32 MiB (except *_ColdPages)"
                                               : "glibc defaults (pinning the thresholds failed)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

Totals host() { return {g_hostCount.load(std::memory_order_relaxed), g_hostBytes.load(std::memory_order_relaxed)}; }
Totals thisThread() { return t_host; }
Totals device() { return {g_devCount.load(std::memory_order_relaxed), g_devBytes.load(std::memory_order_relaxed)}; }

DeviceScope::DeviceScope() { ++t_deviceDepth; }
DeviceScope::~DeviceScope() { --t_deviceDepth; }

Meter::Meter() : m_host(host()), m_device(device()), m_minflt(minorFaults()) {}

ColdPages::ColdPages() {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    malloc_trim(0);
}
ColdPages::~ColdPages() { pinHeap(); }

// Each counter is the growth since the Meter was made, divided by the iteration count
// (kAvgIterations): 300 host allocations over 100 iterations report allocs = 3.
void Meter::report(benchmark::State& state, bool withDevice) const {
    const Totals h = host();
    const Totals d = device();
    using C = benchmark::Counter;
    state.counters["allocs"] = C(static_cast<double>(h.count - m_host.count), C::kAvgIterations);
    state.counters["alloc_bytes"] = C(static_cast<double>(h.bytes - m_host.bytes), C::kAvgIterations);
    state.counters["minflt"] = C(static_cast<double>(minorFaults() - m_minflt), C::kAvgIterations);
    if (withDevice) state.counters["dev_allocs"] = C(static_cast<double>(d.count - m_device.count), C::kAvgIterations);
}

}  // namespace benchalloc

// The counting replacements. Arrays and the nothrow forms go through these
// in libstdc++; over-aligned allocations are not counted. A sanitizer build
// keeps the sanitizer's own operators (the C++ counters then stay at zero).
#ifndef __SANITIZE_ADDRESS__
void* operator new(std::size_t size) { return benchalloc::counted(size); }
void* operator new[](std::size_t size) { return benchalloc::counted(size); }
// Plain free matches counted(), which takes its memory from malloc; the sized forms ignore the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif  // __SANITIZE_ADDRESS__
