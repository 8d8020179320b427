// Cost of one log record (CommUtil_RecLog / CommUtil_RecData) sent to a log
// socket of the benchmark's own, which a second thread drains. Reported per
// record: the time, and "heap_allocs", every heap allocation the logging
// thread makes (malloc, calloc, realloc and the aligned forms, C++ `new`
// included, counted by this program's own malloc in front of the C
// library's). The goal is under 20 us and no allocation.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "BenchAlloc.h"
#include "BenchLogSink.h"
#include "CommUtil.h"

// --- Counting malloc --------------------------------------------------------
// The C library's allocator, called through its internal entry points; the
// count is per thread, so the drain thread and the benchmark library do not
// add to the logging thread's figure.
namespace {
thread_local uint64_t t_heapAllocs = 0;
}  // namespace

#ifndef __SANITIZE_ADDRESS__
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n)
{
    ++t_heapAllocs;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    ++t_heapAllocs;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    ++t_heapAllocs;
    return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n)
{
    ++t_heapAllocs;
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n)
{
    ++t_heapAllocs;
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    ++t_heapAllocs;
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}  // extern "C"
#endif  // __SANITIZE_ADDRESS__

namespace {

// Runs `record` once per iteration against a fresh sink, after one record
// that opens the library's connection; reports the allocations per record.
template <class Record>
void measure(benchmark::State& state, Record record)
{
    benchlog::Sink sink;
    if (!sink.ok()) {
        state.SkipWithError("cannot bind the benchmark's log socket");
        return;
    }
    CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "warm-up");
    const uint64_t before = t_heapAllocs;
    for (auto _ : state) record();
    using C = benchmark::Counter;
    state.counters["heap_allocs"] = C(static_cast<double>(t_heapAllocs - before), C::kAvgIterations);
}

// The driver's most common line.
void BM_RecLog(benchmark::State& state)
{
    measure(state, [] {
        CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "leave function %s, return code 0x%x", "ops_open",
                        0x80000002u);
    });
}
BENCHMARK(BM_RecLog);

// A message that fills most of the record.
void BM_RecLog_Long(benchmark::State& state)
{
    const std::string text(6000, 'x');
    measure(state, [&text] { CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "%s", text.c_str()); });
}
BENCHMARK(BM_RecLog_Long);

// A 32-byte hex dump.
void BM_RecData32(benchmark::State& state)
{
    byte data[32];
    for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<byte>(i * 37);
    measure(state, [&data] { CommUtil_RecData("vxbio", 4, __FILE__, __func__, __LINE__, "rx", data, sizeof(data)); });
}
BENCHMARK(BM_RecData32);

}  // namespace

int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }
