#include "FreedMemoryScan.h"

#include <execinfo.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// The replaced operators below take their memory from malloc (behind a
// header of their own) and give it back with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace freedscan {
namespace {

// Each block starts with this header; the caller gets the bytes after it.
struct alignas(16) Head {
    size_t size;
    uint32_t magic;
    uint32_t origin;
};
static_assert(sizeof(Head) == 16, "the header keeps malloc's alignment");
constexpr uint32_t kMagic = 0x5EC2E75u;
constexpr uint32_t kLibrary = 1;  // allocated on a scanned thread outside a peer scope
constexpr uint32_t kOther = 2;

thread_local bool t_scanned = false;
thread_local unsigned t_peerDepth = 0;

// The armed watch's markers, in static storage (nothing is allocated while
// a block is searched).
std::atomic<bool> g_armed{false};
size_t g_markerCount = 0;
uint8_t g_markers[Watch::MAX_MARKERS][Watch::MAX_MARKER_LEN];
size_t g_markerLens[Watch::MAX_MARKERS];
const char* g_markerNames[Watch::MAX_MARKERS];

constexpr size_t kMaxHits = 64;
constexpr int kFrames = 24;
struct RawHit {
    size_t marker;
    size_t blockSize;
    size_t offset;
    void* frames[kFrames];
    int depth;
};
RawHit g_hits[kMaxHits];
std::atomic<size_t> g_hitCount{0};
std::atomic<size_t> g_searched{0};

void search(const uint8_t* block, size_t size) {
    g_searched.fetch_add(1, std::memory_order_relaxed);
    for (size_t m = 0; m < g_markerCount; ++m) {
        const void* at = memmem(block, size, g_markers[m], g_markerLens[m]);
        if (at == nullptr) continue;
        const size_t slot = g_hitCount.fetch_add(1, std::memory_order_relaxed);
        if (slot >= kMaxHits) continue;
        RawHit& h = g_hits[slot];
        h.marker = m;
        h.blockSize = size;
        h.offset = static_cast<size_t>(static_cast<const uint8_t*>(at) - block);
        h.depth = backtrace(h.frames, kFrames);
    }
}

void* allocate(size_t n) {
    void* raw = std::malloc(sizeof(Head) + n);
    if (raw == nullptr) return nullptr;
    Head* h = static_cast<Head*>(raw);
    h->size = n;
    h->magic = kMagic;
    h->origin = t_scanned && t_peerDepth == 0 ? kLibrary : kOther;
    return h + 1;
}

void release(void* p) {
    if (p == nullptr) return;
    Head* h = static_cast<Head*>(p) - 1;
    if (h->magic != kMagic) std::abort();  // not one of ours: the replacement is broken
    if (h->origin == kLibrary && g_armed.load(std::memory_order_acquire))
        search(static_cast<const uint8_t*>(p), h->size);
    h->magic = 0;
    std::free(h);
}

// The wrapped transport of PeerScopedHandle.
const _deviceFuncList* g_innerList = nullptr;

uint32_t peerEnum(const _cosDeviceContext* c, char* b, size_t* l, size_t* n) {
    PeerScope s;
    return g_innerList->EnumDevice(c, b, l, n);
}
uint32_t peerConnect(const char* p, const _cosDeviceContext* c, void** h) {
    PeerScope s;
    return g_innerList->Connect(p, c, h);
}
uint32_t peerDisconnect(void* h, const _cosDeviceContext* c) {
    PeerScope s;
    return g_innerList->DisConnect(h, c);
}
uint32_t peerSend(void* h, const _deviceContext* c, const byte* in, size_t inLen, byte* out, size_t* outLen) {
    PeerScope s;
    return g_innerList->SendCmd(h, c, in, inLen, out, outLen);
}
uint32_t peerReset(void* h, const _deviceContext* c, byte* out, size_t* outLen) {
    PeerScope s;
    return g_innerList->Reset(h, c, out, outLen);
}
const _deviceFuncList kPeerList = {peerEnum, peerConnect, peerDisconnect, peerSend, peerReset};

// The wrapped node operations of PeerScopedNodeOps.
MassStorageNodeOps g_innerOps{};

int peerOpen(const char* path, int flags) {
    PeerScope s;
    return g_innerOps.open(path, flags);
}
int peerClose(int fd) {
    PeerScope s;
    return g_innerOps.close(fd);
}
int peerIoctl(int fd, unsigned long request, void* arg) {
    PeerScope s;
    return g_innerOps.ioctl(fd, request, arg);
}
const MassStorageNodeOps kPeerOps = {peerOpen, peerClose, peerIoctl};

}  // namespace

void scanThisThread() {
    t_scanned = true;
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not inside a free
}

PeerScope::PeerScope() { ++t_peerDepth; }
PeerScope::~PeerScope() { --t_peerDepth; }

Watch::Watch(std::initializer_list<Marker> markers) {
    g_markerCount = 0;
    for (const Marker& m : markers) {
        if (g_markerCount == MAX_MARKERS || m.len < 8 || m.len > MAX_MARKER_LEN) std::abort();
        std::memcpy(g_markers[g_markerCount], m.bytes, m.len);
        g_markerLens[g_markerCount] = m.len;
        g_markerNames[g_markerCount] = m.name;
        ++g_markerCount;
    }
    g_hitCount.store(0);
    g_searched.store(0);
    g_armed.store(true, std::memory_order_release);
}

Watch::~Watch() {
    g_armed.store(false, std::memory_order_release);
    explicit_bzero(g_markers, sizeof g_markers);
    g_markerCount = 0;
}

std::vector<Hit> Watch::hits() const {
    // Copied out with the watch disarmed for the moment: building the
    // strings frees blocks of its own.
    const bool armed = g_armed.exchange(false);
    std::vector<Hit> out;
    const size_t n = std::min(g_hitCount.load(), kMaxHits);
    for (size_t i = 0; i < n; ++i) {
        const RawHit& r = g_hits[i];
        Hit h{g_markerNames[r.marker], r.blockSize, r.offset, std::string()};
        char** names = backtrace_symbols(r.frames, r.depth);
        for (int f = 1; f < r.depth; ++f) {  // frame 0 is the search itself
            h.stack += "    ";
            h.stack += names != nullptr ? names[f] : "?";
            h.stack += "\n";
        }
        std::free(names);
        out.push_back(h);
    }
    g_armed.store(armed);
    return out;
}

size_t Watch::blocksSearched() const { return g_searched.load(); }

std::string describe(const std::vector<Hit>& hits) {
    std::string s;
    for (const Hit& h : hits) {
        s += "marker \"" + h.marker + "\" at offset " + std::to_string(h.offset) + " of a freed block of " +
             std::to_string(h.blockSize) + " bytes, freed at:\n" + h.stack;
    }
    return s;
}

PeerScopedHandle::PeerScopedHandle(_deviceIoHandle* handle) : m_handle(handle), m_inner(handle->funcList) {
    g_innerList = m_inner;
    m_handle->funcList = &kPeerList;
}

PeerScopedHandle::~PeerScopedHandle() {
    m_handle->funcList = m_inner;
    g_innerList = nullptr;
}

PeerScopedNodeOps::PeerScopedNodeOps() { g_innerOps = MassStorage_Internal_SetNodeOps(&kPeerOps); }
PeerScopedNodeOps::~PeerScopedNodeOps() { MassStorage_Internal_SetNodeOps(&g_innerOps); }

}  // namespace freedscan

void* operator new(size_t n) {
    void* p = freedscan::allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) {
    void* p = freedscan::allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return freedscan::allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return freedscan::allocate(n); }
void operator delete(void* p) noexcept { freedscan::release(p); }
void operator delete[](void* p) noexcept { freedscan::release(p); }
void operator delete(void* p, size_t) noexcept { freedscan::release(p); }
void operator delete[](void* p, size_t) noexcept { freedscan::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { freedscan::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { freedscan::release(p); }
