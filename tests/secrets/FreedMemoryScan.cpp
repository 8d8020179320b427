#include "FreedMemoryScan.h"

#include <execinfo.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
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
// The library's blocks are also linked in a list, for the search of what is
// still alive.
struct alignas(16) Head {
    Head* prev;
    Head* next;
    size_t size;
    uint32_t magic;
    uint32_t origin;
};
static_assert(sizeof(Head) == 32, "the header keeps malloc's alignment");
constexpr uint32_t kMagic = 0x5EC2E75u;
constexpr uint32_t kLibrary = 1;  // allocated on a scanned thread outside a peer scope
constexpr uint32_t kOther = 2;

thread_local bool t_scanned = false;
thread_local unsigned t_peerDepth = 0;

// The library's live blocks (a spin lock: nothing here may allocate).
std::atomic_flag g_liveLock = ATOMIC_FLAG_INIT;
Head g_live = {&g_live, &g_live, 0, 0, 0};

class LiveLock {
public:
    LiveLock() {
        while (g_liveLock.test_and_set(std::memory_order_acquire)) sched_yield();
    }
    ~LiveLock() { g_liveLock.clear(std::memory_order_release); }
    LiveLock(const LiveLock&) = delete;
    LiveLock& operator=(const LiveLock&) = delete;
};

// The armed watch's markers, in static storage (nothing is allocated while
// a block is searched).
std::atomic<bool> g_armed{false};
size_t g_markerCount = 0;
uint8_t g_markers[Watch::MAX_MARKERS][Watch::MAX_MARKER_LEN];
size_t g_markerLens[Watch::MAX_MARKERS];
const char* g_markerNames[Watch::MAX_MARKERS];

// Who freed a block: operator delete (file null) or libcrypto (file and line
// as libcrypto gives them; a null file from libcrypto reads as "?").
struct FreedBy {
    bool crypto;
    const char* file;
    int line;
};

constexpr size_t kMaxHits = 64;
constexpr int kFrames = 24;
struct RawHit {
    size_t marker;
    size_t blockSize;
    size_t offset;
    FreedBy by;
    void* frames[kFrames];
    int depth;
};
RawHit g_hits[kMaxHits];
std::atomic<size_t> g_hitCount{0};
std::atomic<size_t> g_searched{0};
std::atomic<size_t> g_cryptoSearched{0};
bool g_cryptoInstalled = false;

void search(const uint8_t* block, size_t size, const FreedBy& by) {
    g_searched.fetch_add(1, std::memory_order_relaxed);
    if (by.crypto) g_cryptoSearched.fetch_add(1, std::memory_order_relaxed);
    for (size_t m = 0; m < g_markerCount; ++m) {
        const void* at = memmem(block, size, g_markers[m], g_markerLens[m]);
        if (at == nullptr) continue;
        const size_t slot = g_hitCount.fetch_add(1, std::memory_order_relaxed);
        if (slot >= kMaxHits) continue;
        RawHit& h = g_hits[slot];
        h.marker = m;
        h.blockSize = size;
        h.offset = static_cast<size_t>(static_cast<const uint8_t*>(at) - block);
        h.by = by;
        h.depth = backtrace(h.frames, kFrames);
    }
}

// The blocks a Quarantine keeps: freed by the library while it lives, held
// back from malloc as they were, with who freed them and where.
struct Kept {
    Head* head;
    FreedBy by;
    void* frames[kFrames];
    int depth;
};
constexpr size_t kMaxKept = 4096;
Kept g_kept[kMaxKept];
std::atomic<bool> g_keeping{false};
std::atomic<size_t> g_keptCount{0};

Head* headOf(void* p) {
    Head* h = static_cast<Head*>(p) - 1;
    if (h->magic != kMagic) std::abort();  // not one of ours: the replacement is broken
    return h;
}

void* allocateAs(size_t n, uint32_t origin) {
    void* raw = std::malloc(sizeof(Head) + n);
    if (raw == nullptr) return nullptr;
    Head* h = static_cast<Head*>(raw);
    h->size = n;
    h->magic = kMagic;
    h->origin = origin;
    h->prev = h->next = nullptr;
    if (origin == kLibrary) {
        LiveLock lock;
        h->prev = &g_live;
        h->next = g_live.next;
        g_live.next->prev = h;
        g_live.next = h;
    }
    return h + 1;
}

// FailAllocations on this thread: the size from which allocations count (0:
// none fail), how many of them still succeed, how many were made to fail.
thread_local size_t t_failMinSize = 0;
thread_local size_t t_failSkip = 0;
thread_local size_t t_failed = 0;

bool failThisOne(size_t n) {
    if (t_failMinSize == 0 || n < t_failMinSize) return false;
    if (t_failSkip > 0) {
        --t_failSkip;
        return false;
    }
    ++t_failed;
    return true;
}

void* allocate(size_t n) {
    if (failThisOne(n)) return nullptr;
    return allocateAs(n, t_scanned && t_peerDepth == 0 ? kLibrary : kOther);
}

void release(void* p, const FreedBy& by) {
    if (p == nullptr) return;
    Head* h = headOf(p);
    if (h->origin == kLibrary) {
        {
            LiveLock lock;
            h->prev->next = h->next;
            h->next->prev = h->prev;
        }
        if (g_armed.load(std::memory_order_acquire)) search(static_cast<const uint8_t*>(p), h->size, by);
        if (g_keeping.load(std::memory_order_acquire)) {
            const size_t slot = g_keptCount.fetch_add(1, std::memory_order_relaxed);
            if (slot < kMaxKept) {
                Kept& k = g_kept[slot];
                k.head = h;
                k.by = by;
                k.depth = backtrace(k.frames, kFrames);
                return;  // freed when the quarantine ends
            }
        }
    }
    h->magic = 0;
    std::free(h);
}

constexpr FreedBy kByDelete = {false, nullptr, 0};

// libcrypto's allocator, as its own defaults behave: no block for 0 bytes, a
// realloc to 0 bytes frees. A realloc always moves, and the old block is
// searched as it is freed: whatever it held is left behind in a real move.
void* cryptoMalloc(size_t n, const char*, int) { return n == 0 ? nullptr : allocate(n); }

void cryptoFree(void* p, const char* file, int line) { release(p, {true, file, line}); }

void* cryptoRealloc(void* p, size_t n, const char* file, int line) {
    if (p == nullptr) return cryptoMalloc(n, file, line);
    if (n == 0) {
        cryptoFree(p, file, line);
        return nullptr;
    }
    Head* old = headOf(p);
    void* moved = allocateAs(n, old->origin);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, std::min(old->size, n));
    cryptoFree(p, file, line);
    return moved;
}

// Before any constructor of the program (the library makes its libcrypto
// context while the program's statics are set up): libcrypto takes another
// allocator only while it has allocated nothing.
__attribute__((constructor(101))) void installCryptoAllocator() {
    g_cryptoInstalled = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}

// The call stack of a free, one frame per line; frame 0 (the search or the
// release that took it) is left out.
std::string stackText(void* const* frames, int depth) {
    std::string text;
    char** names = backtrace_symbols(frames, depth);
    for (int f = 1; f < depth; ++f) {
        text += "    ";
        text += names != nullptr ? names[f] : "?";
        text += "\n";
    }
    std::free(names);
    return text;
}

std::string freedByText(const FreedBy& by) {
    if (!by.crypto) return "operator delete";
    return std::string("libcrypto (") + (by.file != nullptr ? by.file : "?") + ":" + std::to_string(by.line) + ")";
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
    g_cryptoSearched.store(0);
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
        out.push_back({g_markerNames[r.marker], r.blockSize, r.offset, freedByText(r.by), stackText(r.frames, r.depth)});
    }
    g_armed.store(armed);
    return out;
}

size_t Watch::blocksSearched() const { return g_searched.load(); }

size_t Watch::libcryptoBlocksSearched() const { return g_cryptoSearched.load(); }

std::vector<Hit> Watch::liveHits(size_t* searched) const {
    // Found under the lock into static storage, described after it.
    struct Found {
        size_t marker;
        size_t blockSize;
        size_t offset;
    };
    static Found found[kMaxHits];
    size_t n = 0, blocks = 0;
    {
        LiveLock lock;
        for (const Head* h = g_live.next; h != &g_live; h = h->next) {
            ++blocks;
            const uint8_t* block = reinterpret_cast<const uint8_t*>(h + 1);
            for (size_t m = 0; m < g_markerCount && n < kMaxHits; ++m) {
                const void* at = memmem(block, h->size, g_markers[m], g_markerLens[m]);
                if (at != nullptr)
                    found[n++] = {m, h->size, static_cast<size_t>(static_cast<const uint8_t*>(at) - block)};
            }
        }
    }
    if (searched != nullptr) *searched = blocks;
    std::vector<Hit> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({g_markerNames[found[i].marker], found[i].blockSize, found[i].offset, "still allocated", ""});
    return out;
}

bool libcryptoSearched() { return g_cryptoInstalled; }

Quarantine::Quarantine() {
    if (g_keeping.load() || g_keptCount.load() != 0) std::abort();  // one at a time
    g_keeping.store(true, std::memory_order_release);
}

Quarantine::~Quarantine() {
    g_keeping.store(false, std::memory_order_release);
    const size_t n = std::min(g_keptCount.load(), kMaxKept);
    for (size_t i = 0; i < n; ++i) {
        Head* h = g_kept[i].head;
        explicit_bzero(h + 1, h->size);
        h->magic = 0;
        std::free(h);
    }
    g_keptCount.store(0);
}

size_t Quarantine::blocks() const { return std::min(g_keptCount.load(), kMaxKept); }

size_t Quarantine::libcryptoBlocks() const {
    size_t n = 0;
    for (size_t i = 0; i < blocks(); ++i) n += g_kept[i].by.crypto ? 1 : 0;
    return n;
}

bool Quarantine::overflowed() const { return g_keptCount.load() > kMaxKept; }

std::vector<Hit> Quarantine::search(std::initializer_list<Marker> markers) {
    // Keeping ends here: building the hits frees blocks of the test's own.
    g_keeping.store(false, std::memory_order_release);
    std::vector<Hit> out;
    for (size_t i = 0; i < blocks(); ++i) {
        const Kept& k = g_kept[i];
        const uint8_t* block = reinterpret_cast<const uint8_t*>(k.head + 1);
        for (const Marker& m : markers) {
            const void* at = memmem(block, k.head->size, m.bytes, m.len);
            if (at == nullptr) continue;
            out.push_back({m.name, k.head->size, static_cast<size_t>(static_cast<const uint8_t*>(at) - block),
                           freedByText(k.by), stackText(k.frames, k.depth)});
        }
    }
    return out;
}

FailAllocations::FailAllocations(size_t minSize, size_t skip) {
    if (t_failMinSize != 0 || minSize == 0) std::abort();  // one at a time
    t_failMinSize = minSize;
    t_failSkip = skip;
    t_failed = 0;
}

FailAllocations::~FailAllocations() {
    t_failMinSize = 0;
    t_failSkip = 0;
}

size_t FailAllocations::failed() const { return t_failed; }

std::string describe(const std::vector<Hit>& hits) {
    std::string s;
    for (const Hit& h : hits) {
        if (h.stack.empty()) {
            s += "marker \"" + h.marker + "\" at offset " + std::to_string(h.offset) + " of a live block of " +
                 std::to_string(h.blockSize) + " bytes\n";
            continue;
        }
        s += "marker \"" + h.marker + "\" at offset " + std::to_string(h.offset) + " of a block of " +
             std::to_string(h.blockSize) + " bytes freed by " + h.freedBy + ", at:\n" + h.stack;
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
void operator delete(void* p) noexcept { freedscan::release(p, freedscan::kByDelete); }
void operator delete[](void* p) noexcept { freedscan::release(p, freedscan::kByDelete); }
void operator delete(void* p, size_t) noexcept { freedscan::release(p, freedscan::kByDelete); }
void operator delete[](void* p, size_t) noexcept { freedscan::release(p, freedscan::kByDelete); }
void operator delete(void* p, const std::nothrow_t&) noexcept { freedscan::release(p, freedscan::kByDelete); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { freedscan::release(p, freedscan::kByDelete); }
