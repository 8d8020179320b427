// Report layer shared by the HID bindings: a frame is cut into fixed-size
// HID reports behind a header, and an answer is put together from the
// reports the device sends back.
//
//   first command report   header [id] BE16 n  frame bytes ... zeros
//   next command reports   header seq          frame bytes ... zeros  (seq 0, 1, ... mod 256)
//   first answer report    header [id] BE16 T  answer bytes
//   next answer reports    header seq          answer bytes           (seq not checked)
//
// The first command report carries at most reportSize - H - 3 frame bytes
// whether or not it has an id byte; the rest carry reportSize - H - 1.
//
// The layer returns three codes of its own, unconverted, which callers
// compare against: a wrong answer header, an announced answer above the
// caller's capacity (the length needed is written back) and a busy channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "DeviceIo.h"

namespace HidReports {

constexpr uint32_t HID_REPORT_HEADER_MISMATCH = 0x8000000C;
constexpr uint32_t HID_REPORT_ANSWER_TOO_LONG = 0x80000006;
constexpr uint32_t HID_REPORT_CHANNEL_BUSY = 0x8000000D;

// Marker of a busy channel in the first answer report of the e-wallets.
constexpr uint8_t BUSY_MARKER = 0xBF;
// Reports skipped while waiting for an answer report (empty, or carrying
// another id) before the read gives up with DEV_TIMEOUT: a device that keeps
// sending them would otherwise hold the caller for ever.
constexpr size_t DEFAULT_MAX_SKIPPED_REPORTS = 256;
// A frame length travels as BE16.
constexpr size_t MAX_FRAME_LENGTH = 0xFFFF;
// Largest report handled (the largest transfer of the HID transport).
constexpr size_t MAX_REPORT_SIZE = 102400;

struct Layout {
    const uint8_t* sendHeader = nullptr;
    size_t sendHeaderLen = 0;
    const uint8_t* recvHeader = nullptr;
    size_t recvHeaderLen = 0;
    size_t reportSize = 64;
    // Command reports: id byte after the header.
    bool sendId = false;
    uint8_t id = 0;
    // Answer reports: an id byte sits after the header (shifting the length
    // field); when acceptId is set, only reports holding `id` at idPos are
    // taken as the first answer report.
    bool answerIdByte = false;
    bool acceptId = false;
    size_t idPos = 0;
    // E-wallets: BUSY_MARKER at busyPos of the first answer report.
    bool busyCheck = false;
    size_t busyPos = 0;
    // One more report is read and dropped after the answer.
    bool ackReport = false;
    size_t maxSkipped = DEFAULT_MAX_SKIPPED_REPORTS;
};

// Writes the frame as reports (mode 1; the first report with special
// operation 5). Null device or frame, a missing header or a report too small
// for its header: ARGUMENTBAD. A frame above MAX_FRAME_LENGTH:
// DATA_LEN_ERROR. Transport errors are converted.
uint32_t write(void* device, const _deviceContext& base, const Layout& layout, const uint8_t* frame, size_t n);

// Reads one answer into out (capacity *ioLen) and writes its length back.
uint32_t read(void* device, const _deviceContext& base, const Layout& layout, uint8_t* out, size_t* ioLen);

}  // namespace HidReports

namespace HidReports {

// Name of the per-device lock of the HID bindings: "COSAPI_Lock_" and the
// path (at most 511 bytes of it, up to a NUL), or its tail from the second
// '&' on when the path holds two.
std::string communicateMutexName(const uint8_t* path, size_t len);

// The per-device lock of a HID binding: none until init succeeds; a second
// init releases the first lock.
class CommunicateMutex {
public:
    CommunicateMutex() = default;
    ~CommunicateMutex();
    CommunicateMutex(const CommunicateMutex&) = delete;
    CommunicateMutex& operator=(const CommunicateMutex&) = delete;

    // Null path: ARGUMENTBAD; CommUtil errors converted.
    uint32_t init(const uint8_t* path, size_t len);
    void* handle() const { return m_handle; }

    // Holds the lock, when there is one, for its lifetime (a failed lock is
    // ignored: the exchange runs without it).
    class Hold {
    public:
        explicit Hold(const CommunicateMutex& m);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        void* m_locked;
    };

private:
    void* m_handle = nullptr;
};

}  // namespace HidReports
