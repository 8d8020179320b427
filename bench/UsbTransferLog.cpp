/*
 * Logs every libusb bulk and interrupt transfer made on a thread that has a Recording open, and
 * replays such a log with bare libusb calls. Linking with the GNU ld --wrap option routes the two
 * libusb calls to the __wrap_ functions, which run the real call through logged and append a
 * Transfer to the thread's log. install sends CommUtil sleeps through pauseHook, so pauses appear
 * in the log too. replay needs the bytes of out transfers kept, and compare reports the first
 * entry where two logs differ.
 */
#include "UsbTransferLog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "CommUtil.h"

extern "C" {
int __real_libusb_bulk_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
                                int* transferred, unsigned int timeout);
int __real_libusb_interrupt_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout);
}

namespace usblog {
namespace {

// Per thread, so only transfers made on a thread inside a Recording are logged; calls on other
// threads pass through unrecorded.
thread_local Log* t_log = nullptr;
thread_local bool t_keepOut = false;

// FNV-1a over the bytes.
uint64_t digestOf(const uint8_t* p, int n) {
    // The standard 64-bit FNV-1a offset basis and prime.
    uint64_t h = 0xcbf29ce484222325ull;
    for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

void sleepMs(int ms) {
    // Splits milliseconds into seconds and nanoseconds, e.g. 1500 ms gives {1, 500000000}.
    timespec rest{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left into rest, so a sleep interrupted by a signal resumes
    // with only the remainder.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// The pause seam: logged on a recording thread, slept in any case.
void pauseHook(int ms) {
    if (t_log != nullptr) {
        Transfer t;
        t.kind = Transfer::Pause;
        t.length = ms;
        t_log->push_back(std::move(t));
    }
    sleepMs(ms);
}

template <class Real>
int logged(Transfer::Kind kind, Real real, libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
           int* transferred, unsigned int timeout) {
    int moved = 0;
    // The real call gets a local count so that the bytes moved are logged even when the caller
    // passes a null count.
    const int rc = real(h, ep, data, length, &moved, timeout);
    if (transferred != nullptr) *transferred = moved;
    if (t_log != nullptr) {
        Transfer t;
        t.kind = kind;
        t.handle = h;
        t.endpoint = ep;
        t.length = length;
        t.timeout = timeout;
        t.transferred = moved;
        t.rc = rc;
        // Only the bytes actually moved are hashed: on an in endpoint those received, on an out
        // endpoint those sent.
        t.digest = digestOf(data, moved);
        // Bit 0x80 clear marks an out endpoint; the whole requested length is kept because replay
        // must send exactly those bytes again.
        if (t_keepOut && (ep & 0x80) == 0) t.out.assign(data, data + length);
        t_log->push_back(std::move(t));
    }
    return rc;
}

}  // namespace

std::string Transfer::describe() const {
    char b[160];
    if (kind == Pause) {
        std::snprintf(b, sizeof(b), "pause %d ms", length);
    } else {
        std::snprintf(b, sizeof(b), "%s ep %02x handle %p len %d timeout %u moved %d rc %d digest %016llx",
                      kind == Bulk ? "bulk" : "interrupt", endpoint, static_cast<void*>(handle), length, timeout,
                      transferred, rc, static_cast<unsigned long long>(digest));
    }
    return b;
}

// The previous log and flag are saved and restored by the destructor, so recordings nest on one
// thread.
Recording::Recording(Log& log, bool keepOut) : m_saved(t_log), m_savedKeep(t_keepOut) {
    t_log = &log;
    t_keepOut = keepOut;
}
Recording::~Recording() {
    t_log = m_saved;
    t_keepOut = m_savedKeep;
}

void install() { CommUtil_SetSleepHook(pauseHook); }

bool replay(const Log& script) {
    // Grows to the largest in-transfer length seen and is reused.
    static thread_local std::vector<uint8_t> in;  // kept: the replay allocates nothing once it is sized
    for (const Transfer& t : script) {
        if (t.kind == Transfer::Pause) {
            CommUtil_Sleep(t.length);
            continue;
        }
        int moved = 0;
        unsigned char* data = nullptr;
        if ((t.endpoint & 0x80) != 0) {
            if (in.size() < static_cast<size_t>(t.length)) in.resize(static_cast<size_t>(t.length));
            data = in.data();
        } else {
            // A size mismatch means the log was recorded without keepOut.
            if (t.out.size() != static_cast<size_t>(t.length)) return false;  // bytes not kept
            data = const_cast<unsigned char*>(t.out.data());
        }
        const int rc = t.kind == Transfer::Bulk
                           ? libusb_bulk_transfer(t.handle, t.endpoint, data, t.length, &moved, t.timeout)
                           : libusb_interrupt_transfer(t.handle, t.endpoint, data, t.length, &moved, t.timeout);
        // Received bytes are not compared here; a Recording around the replay and compare check
        // them through the digest.
        if (rc != t.rc || moved != t.transferred) return false;
    }
    return true;
}

std::string compare(const Log& a, const Log& b) {
    // Entries are compared pairwise first, so a differing entry is reported before a count
    // mismatch; an empty result means the logs match.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (!a[i].sameAs(b[i])) return "transfer " + std::to_string(i) + ": " + a[i].describe() + " / " + b[i].describe();
    if (a.size() != b.size())
        return "transfer counts " + std::to_string(a.size()) + " / " + std::to_string(b.size());
    return {};
}

}  // namespace usblog

extern "C" {
int __wrap_libusb_bulk_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
                                int* transferred, unsigned int timeout) {
    return usblog::logged(usblog::Transfer::Bulk, __real_libusb_bulk_transfer, h, ep, data, length, transferred,
                          timeout);
}
int __wrap_libusb_interrupt_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout) {
    return usblog::logged(usblog::Transfer::Interrupt, __real_libusb_interrupt_transfer, h, ep, data, length,
                          transferred, timeout);
}
}
