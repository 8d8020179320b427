// Cost of one log record (CommUtil_RecLog / CommUtil_RecData) sent to a log
// socket of the benchmark's own, which a second thread drains. Reported per
// record: the time, and "heap_allocs", every heap allocation the logging
// thread makes (malloc, calloc, realloc and the aligned forms, C++ `new`
// included, counted by this program's own malloc in front of the C
// library's). The goal is under 20 us and no allocation. The "Built" rows
// build the same records and drop them: the log writer's own cost.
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
#include "CommLogSeam.h"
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
// Built only: the records are built in full and dropped instead of sent
// (the log writer's own cost, without the socket's).
void measure(benchmark::State& state, void (*record)(), bool builtOnly = false)
{
    benchlog::Sink sink;
    if (!sink.ok()) {
        state.SkipWithError("cannot bind the benchmark's log socket");
        return;
    }
    CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "warm-up");
    commlog::discardForTesting(builtOnly);
    const uint64_t before = t_heapAllocs;
    for (auto _ : state) record();
    commlog::discardForTesting(false);
    using C = benchmark::Counter;
    state.counters["heap_allocs"] = C(static_cast<double>(t_heapAllocs - before), C::kAvgIterations);
}

// The driver's most common line.
void CommonLine()
{
    CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "leave function %s, return code 0x%x", "ops_open",
                    0x80000002u);
}

// A message that fills most of the record (made before any measuring).
const std::string g_longText(6000, 'x');
void LongLine() { CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "%s", g_longText.c_str()); }

// A progress text in Chinese: well-formed UTF-8, looked at byte by byte and
// kept as it is.
void ChineseLine()
{
    CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "notify %d: %s", 1037,
                    "\xe5\x9b\xbe\xe5\x83\x8f\xe4\xb8\x8d\xe5\x85\xa8\xef\xbc\x8c\xe8\xaf\xb7"
                    "\xe6\x8c\x89\xe5\x8e\x8b\xe4\xbc\xa0\xe6\x84\x9f\xe5\x99\xa8");
}

// A long text in Chinese (about 6000 bytes, two thousand characters): the
// writer's cost per character that is not ASCII.
std::string RepeatedChinese()
{
    std::string text;
    while (text.size() < 6000) text += "\xe5\x9b\xbe\xe5\x83\x8f\xe4\xb8\x8d\xe5\x85\xa8\xef\xbc\x8c";
    return text;
}
const std::string g_longChinese = RepeatedChinese();
void LongChineseLine() { CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "%s", g_longChinese.c_str()); }

// A device's text with control characters in it, escaped.
void EscapedLine()
{
    CommUtil_RecLog("vxbio", 4, __FILE__, __func__, __LINE__, "device module version: %s",
                    "V3.0.69_02|\r\n<11>Dec 15 10:00:00 host sshd[1]: \x01\x02");
}

// A 32-byte hex dump.
void Dump32()
{
    byte data[32];
    for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<byte>(i * 37);
    CommUtil_RecData("vxbio", 4, __FILE__, __func__, __LINE__, "rx", data, sizeof(data));
}

void BM_RecLog(benchmark::State& state) { measure(state, CommonLine); }
void BM_RecLog_Long(benchmark::State& state) { measure(state, LongLine); }
void BM_RecLog_Utf8(benchmark::State& state) { measure(state, ChineseLine); }
void BM_RecLog_Escaped(benchmark::State& state) { measure(state, EscapedLine); }
void BM_RecData32(benchmark::State& state) { measure(state, Dump32); }
void BM_Built_RecLog(benchmark::State& state) { measure(state, CommonLine, true); }
void BM_Built_RecLog_Long(benchmark::State& state) { measure(state, LongLine, true); }
void BM_Built_RecLog_Utf8(benchmark::State& state) { measure(state, ChineseLine, true); }
void BM_Built_RecLog_Utf8Long(benchmark::State& state) { measure(state, LongChineseLine, true); }
void BM_Built_RecLog_Escaped(benchmark::State& state) { measure(state, EscapedLine, true); }
void BM_Built_RecData32(benchmark::State& state) { measure(state, Dump32, true); }
BENCHMARK(BM_RecLog);
BENCHMARK(BM_RecLog_Long);
BENCHMARK(BM_RecLog_Utf8);
BENCHMARK(BM_RecLog_Escaped);
BENCHMARK(BM_RecData32);
BENCHMARK(BM_Built_RecLog);
BENCHMARK(BM_Built_RecLog_Long);
BENCHMARK(BM_Built_RecLog_Utf8);
BENCHMARK(BM_Built_RecLog_Utf8Long);
BENCHMARK(BM_Built_RecLog_Escaped);
BENCHMARK(BM_Built_RecData32);

}  // namespace

int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }
