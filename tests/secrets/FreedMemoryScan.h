// Looks for secrets in freed memory: the test program replaces the global
// operator new and delete, and libcrypto's allocator (CRYPTO_set_mem_functions,
// installed before libcrypto allocates anything), and while a Watch is armed
// every block freed through operator delete or libcrypto (OPENSSL_free, the
// old block of a realloc, which always moves) is searched for the watch's
// marker bytes before it goes back to malloc. The library's blocks still
// alive can be searched too (Watch::liveHits): a secret the library is done
// with must be gone from its memory, not only from what it freed.
//
// Only the library's blocks are searched. A block belongs to the library
// when it was allocated on a thread that called scanThisThread() (the test's
// own thread, which calls the library) outside any PeerScope. The emulated
// devices hold the same secrets in their own blocks: when they run on their
// own threads (umockdev, pseudo-terminal peers) that needs nothing more; a
// device answering on the calling thread (a test transport, the SCSI seam)
// runs inside a PeerScope (see PeerScopedHandle and PeerScopedNodeOps), and
// so does a test that hands a secret to an emulator directly. The test keeps
// its own copies of the secrets in arrays on the stack, never on the heap.
//
// Every hit keeps the marker, the block's size, the offset of the marker in
// it and the call stack of the free (for libcrypto's frees also the source
// place libcrypto names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DeviceIo.h"
#include "MassStorageInternal.h"

namespace freedscan {

// Frees on the calling thread of blocks it allocated are searched (the
// library is called from this thread).
void scanThisThread();

// Allocations made while one lives on the calling thread are the emulated
// device's, never searched (nests).
class PeerScope {
public:
    PeerScope();
    ~PeerScope();
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;
};

struct Marker {
    const char* name;
    const uint8_t* bytes;  // copied when the watch is made
    size_t len;            // 8 .. MAX_MARKER_LEN
};

struct Hit {
    std::string marker;
    size_t blockSize;
    size_t offset;
    std::string freedBy;  // "operator delete", "libcrypto (file:line)", or "still allocated"
    std::string stack;    // the free, one frame per line (empty for a live block)
};

// Whether libcrypto's allocations go through the search: false when
// libcrypto had allocated before the test program could install its
// allocator (the rig is then broken).
bool libcryptoSearched();

// Arms the search for `markers` while it lives (one at a time); hits() gives
// what was found so far.
class Watch {
public:
    static constexpr size_t MAX_MARKERS = 16;
    static constexpr size_t MAX_MARKER_LEN = 64;

    explicit Watch(std::initializer_list<Marker> markers);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    std::vector<Hit> hits() const;
    // Blocks searched so far: a watch that searched nothing proves nothing.
    size_t blocksSearched() const;
    // Blocks freed by libcrypto among them.
    size_t libcryptoBlocksSearched() const;
    // The library's blocks alive now that hold a marker (a search of its
    // whole heap; *searched, when given, receives the number of blocks).
    std::vector<Hit> liveHits(size_t* searched = nullptr) const;
};

// For a secret known only after the call that makes it (a key the library
// generates): while it lives, the blocks the library frees are kept back
// from malloc as they were; search() then looks through them for markers
// given afterwards. The kept blocks are wiped and freed when it goes. Not
// beside an armed Watch; one at a time.
class Quarantine {
public:
    Quarantine();
    ~Quarantine();
    Quarantine(const Quarantine&) = delete;
    Quarantine& operator=(const Quarantine&) = delete;

    // Ends the keeping, then searches what was kept.
    std::vector<Hit> search(std::initializer_list<Marker> markers);
    size_t blocks() const;
    size_t libcryptoBlocks() const;
    // More blocks were freed than could be kept (the rest went unsearched).
    bool overflowed() const;
};

// Allocation failures, for the library's failure paths: while one lives,
// the allocations of at least `minSize` bytes made on the calling thread
// (operator new, libcrypto) fail from the (skip + 1)-th such allocation on:
// operator new throws std::bad_alloc, its nothrow form and libcrypto give
// null. One at a time on a thread.
class FailAllocations {
public:
    FailAllocations(size_t minSize, size_t skip);
    ~FailAllocations();
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;

    // The allocations made to fail so far.
    size_t failed() const;
};

// One line per hit, for a failure message.
std::string describe(const std::vector<Hit>& hits);

// Makes a device handle's transport calls run inside a PeerScope (a device
// answered by a test transport on the calling thread). One at a time; the
// handle's own operations are restored when it goes.
class PeerScopedHandle {
public:
    explicit PeerScopedHandle(_deviceIoHandle* handle);
    ~PeerScopedHandle();
    PeerScopedHandle(const PeerScopedHandle&) = delete;
    PeerScopedHandle& operator=(const PeerScopedHandle&) = delete;

private:
    _deviceIoHandle* m_handle;
    const _deviceFuncList* m_inner;
};

// The same for the SCSI generic transport's node operations (the seam's
// SG_IO answers run inside a PeerScope). Make it after the seam, drop it
// before the seam.
class PeerScopedNodeOps {
public:
    PeerScopedNodeOps();
    ~PeerScopedNodeOps();
    PeerScopedNodeOps(const PeerScopedNodeOps&) = delete;
    PeerScopedNodeOps& operator=(const PeerScopedNodeOps&) = delete;
};

}  // namespace freedscan
