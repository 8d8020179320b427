// The USB transfers and pauses of one thread, logged, so that a bare libusb
// baseline can make exactly the transfers the library makes and the bench can
// check that it did.
//
// The benchmark programs that use this are linked with
//   -Wl,--wrap=libusb_bulk_transfer -Wl,--wrap=libusb_interrupt_transfer
// so every synchronous bulk and interrupt transfer of the program, the
// library's and the baseline's alike, passes through the same logging
// wrapper; pauses are logged through CommUtil_Sleep's seam (and slept). A
// thread logs while a Recording is alive on it.
//
// An entry is compared on everything the device sees and the host waits for:
// the handle, the endpoint, the length asked for, the time-out, the bytes
// moved, libusb's result and a digest of the bytes moved. Bytes written are
// kept (when the recording asks) so that a baseline can write them again.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usblog {

struct Transfer {
    enum Kind : uint8_t { Bulk, Interrupt, Pause };
    Kind kind = Bulk;
    libusb_device_handle* handle = nullptr;
    uint8_t endpoint = 0;
    int length = 0;          // asked for (Pause: milliseconds)
    unsigned timeout = 0;
    int transferred = 0;
    int rc = 0;
    uint64_t digest = 0;     // of the bytes moved
    std::vector<uint8_t> out;  // the bytes written (OUT, when kept)

    bool sameAs(const Transfer& o) const {
        return kind == o.kind && handle == o.handle && endpoint == o.endpoint && length == o.length &&
               timeout == o.timeout && transferred == o.transferred && rc == o.rc && digest == o.digest;
    }
    std::string describe() const;
};

using Log = std::vector<Transfer>;

// Logs the calling thread's transfers into `log` for its lifetime (nests:
// the inner one wins). `keepOut`: keep the bytes of OUT transfers.
class Recording {
public:
    explicit Recording(Log& log, bool keepOut = false);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    Log* m_saved;
    bool m_savedKeep;
};

// Installs the pause seam (once, before the first Recording).
void install();

// Makes the transfers and pauses of `script` again, bare: libusb calls with
// the same handle, endpoint, length and time-out (OUT transfers write the
// kept bytes), and the same pauses. Stops at the first transfer whose
// result differs from the script's. Returns false then.
bool replay(const Log& script);

// Empty when `a` and `b` are the same transfers; else what differs first.
std::string compare(const Log& a, const Log& b);

}  // namespace usblog
