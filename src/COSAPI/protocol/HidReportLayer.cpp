/*
 * Carries frames to and from a HID device in fixed-size reports, and names and holds the
 * per-device lock around an exchange. write splits a frame into a first report carrying a
 * big-endian length, then later reports each led by a sequence byte. read skips empty or foreign
 * reports and takes the announced length from the first report. It then collects the rest and can
 * drop one trailing report. Both check the layout first and use one Report buffer per call, zeroed
 * before each report; CommunicateMutex builds its lock name from the device path, and Hold takes
 * that lock for a scope.
 */
#include "HidReportLayer.h"

#include <algorithm>
#include <cstring>

#include "BareFrameRules.h"
#include "COSCommon.h"
#include "CommUtil.h"
#include "WipedBuffer.h"

namespace HidReports {

namespace {

// Each report must hold the header, the fixed fields (3 bytes for write, the id byte plus 2 for
// read) and at least one payload byte. idPos and busyPos must lie inside the report so that the
// indexing in read stays in bounds.
bool layoutUsable(const Layout& l, const uint8_t* header, size_t headerLen, size_t overhead)
{
    return header != nullptr && l.reportSize <= MAX_REPORT_SIZE && l.reportSize > headerLen + overhead &&
           (!l.acceptId || l.idPos < l.reportSize) && (!l.busyCheck || l.busyPos < l.reportSize);
}

// One report's buffer: on the stack for the usual report sizes, in a buffer
// of its own for larger ones; wiped when done (it holds pieces of frames and
// answers).
class Report {
public:
    explicit Report(size_t size) : m_size(size), m_data(m_local)
    {
        if (size > sizeof(m_local)) {
            m_heap.resize(size);
            m_data = m_heap.data();
        }
    }
    // Only the stack array is wiped here, over the part the size used.
    ~Report() { WipeBytes(m_local, std::min(m_size, sizeof(m_local))); }
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    uint8_t& operator[](size_t i) { return m_data[i]; }
    void zero() { std::memset(m_data, 0, m_size); }

private:
    size_t m_size;
    uint8_t* m_data;
    uint8_t m_local[1024];
    WipedBuffer m_heap;
};

// One report of reportSize bytes into the (zeroed) buffer; *got is what the
// transport delivered.
uint32_t readOne(void* device, const _deviceContext& dc, Report& report, size_t* got)
{
    // Zeroing first means a short transfer leaves zeros, not bytes of the previous report.
    report.zero();
    size_t len = report.size();
    uint32_t ret = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, nullptr, 0, report.data(), &len);
    if (ret != DEVIO_OK) return COSCommon_DeviceIoRetConvert(ret);
    *got = std::min(len, report.size());
    return COSRet::OK;
}

bool startsWith(const Report& report, const Layout& l)
{
    return std::memcmp(report.data(), l.recvHeader, l.recvHeaderLen) == 0;
}

}  // namespace

uint32_t write(void* device, const _deviceContext& base, const Layout& l, const uint8_t* frame, size_t n)
{
    if (device == nullptr || frame == nullptr || !layoutUsable(l, l.sendHeader, l.sendHeaderLen, 3))
        return COSRet::ARGUMENTBAD;
    if (n > MAX_FRAME_LENGTH) return COSRet::DATA_LEN_ERROR;
    const size_t h = l.sendHeaderLen;
    _deviceContext dc = base;
    dc.mode = DEVCTX_MODE_WRITE;
    dc.specialOp = DEVCTX_SPECIAL_HID_FIRST_REPORT;
    Report report(l.reportSize);  // pieces of the frame or the answer

    size_t sent = 0;
    uint8_t seq = 0;
    // The first pass always runs, so an empty frame still sends one report announcing length 0.
    // Example with reportSize 64 and a 2-byte header: a 100-byte frame goes as 59 bytes in the
    // first report, then 41 bytes in a second report with seq 0.
    for (bool first = true; first || sent < n; first = false) {
        report.zero();
        std::memcpy(report.data(), l.sendHeader, h);
        size_t pos = h;
        size_t room;
        if (first) {
            if (l.sendId) report[pos++] = l.id;
            BareFrame::putBe16(report.data() + pos, n);
            pos += 2;
            room = l.reportSize - h - 3;
        } else {
            report[pos++] = seq++;
            room = l.reportSize - h - 1;
        }
        const size_t chunk = std::min(room, n - sent);
        if (chunk > 0) std::memcpy(report.data() + pos, frame + sent, chunk);
        sent += chunk;
        uint32_t ret = DeviceIo_SendCmd_Ex(static_cast<_deviceIoHandle*>(device), &dc, report.data(), report.size(),
                                           nullptr, nullptr);
        if (ret != DEVIO_OK) return COSCommon_DeviceIoRetConvert(ret);
        // Only the first report carries the first-report special operation.
        dc.specialOp = 0;
    }
    return COSRet::OK;
}

uint32_t read(void* device, const _deviceContext& base, const Layout& l, uint8_t* out, size_t* ioLen)
{
    const size_t idLen = l.answerIdByte ? 1 : 0;
    if (device == nullptr || ioLen == nullptr || !layoutUsable(l, l.recvHeader, l.recvHeaderLen, idLen + 2))
        return COSRet::ARGUMENTBAD;
    const size_t h = l.recvHeaderLen;
    _deviceContext dc = base;
    dc.mode = DEVCTX_MODE_READ;
    dc.specialOp = 0;
    Report report(l.reportSize);  // pieces of the frame or the answer

    // The first answer report: not empty and, when ids are checked, ours.
    size_t got = 0;
    for (size_t skipped = 0;; ++skipped) {
        if (skipped > l.maxSkipped) return COSRet::DEV_TIMEOUT;
        uint32_t ret = readOne(device, dc, report, &got);
        if (ret != COSRet::OK) return ret;
        // The busy marker is checked before the empty and id tests, so it ends the read even in a
        // report that would otherwise be skipped.
        if (l.busyCheck && report[l.busyPos] == BUSY_MARKER) return HID_REPORT_CHANNEL_BUSY;
        if (got > 0 && (!l.acceptId || report[l.idPos] == l.id)) break;
    }
    if (!startsWith(report, l)) return HID_REPORT_HEADER_MISMATCH;
    const size_t total = BareFrame::be16(report.data() + h + idLen);
    // Nothing is copied; the caller gets back the length it needs to retry.
    if (total > *ioLen) {
        *ioLen = total;
        return HID_REPORT_ANSWER_TOO_LONG;
    }
    if (total > 0 && out == nullptr) return COSRet::ARGUMENTBAD;

    // With reportSize 64, a 2-byte header and an id byte, the first report gives up to 59 answer
    // bytes. Later reports give 61 each, with their seq byte skipped unread.
    size_t have = std::min(total, l.reportSize - h - idLen - 2);
    if (have > 0) std::memcpy(out, report.data() + h + idLen + 2, have);
    while (have < total) {
        for (size_t skipped = 0;; ++skipped) {
            if (skipped > l.maxSkipped) return COSRet::DEV_TIMEOUT;
            uint32_t ret = readOne(device, dc, report, &got);
            if (ret != COSRet::OK) return ret;
            if (got > 0) break;
        }
        if (!startsWith(report, l)) return HID_REPORT_HEADER_MISMATCH;
        const size_t chunk = std::min(total - have, l.reportSize - h - 1);
        std::memcpy(out + have, report.data() + h + 1, chunk);
        have += chunk;
    }
    // The extra report's bytes are ignored, and it is not retried when empty; only its error
    // counts.
    if (l.ackReport) {
        uint32_t ret = readOne(device, dc, report, &got);
        if (ret != COSRet::OK) return ret;
    }
    *ioLen = total;
    return COSRet::OK;
}

}  // namespace HidReports

namespace HidReports {

std::string communicateMutexName(const uint8_t* path, size_t len)
{
    constexpr size_t kMaxPath = 511;
    // The copy stops at the first NUL. Example: "x&y&z" gives "COSAPI_Lock_&z", the tail keeping
    // its '&'; with fewer than two '&' the whole path is used.
    std::string p(reinterpret_cast<const char*>(path), std::min(len, kMaxPath));
    p.resize(std::strlen(p.c_str()));
    const size_t first = p.find('&');
    const size_t second = first == std::string::npos ? std::string::npos : p.find('&', first + 1);
    return "COSAPI_Lock_" + (second == std::string::npos ? p : p.substr(second));
}

CommunicateMutex::~CommunicateMutex()
{
    if (m_handle != nullptr) CommUtil_Mutex_Destroy(m_handle);
}

uint32_t CommunicateMutex::init(const uint8_t* path, size_t len)
{
    if (path == nullptr) return COSRet::ARGUMENTBAD;
    void* h = nullptr;
    // The new lock is made before the old one is destroyed, so a failed init keeps the lock held
    // before.
    uint32_t ret = CommUtil_Mutex_Init(communicateMutexName(path, len).c_str(), &h);
    if (ret != 0) return COSCommon_CommUtilRetConvert(ret);
    if (m_handle != nullptr) CommUtil_Mutex_Destroy(m_handle);
    m_handle = h;
    return COSRet::OK;
}

CommunicateMutex::Hold::Hold(const CommunicateMutex& m) : m_locked(nullptr)
{
    // A failed lock leaves m_locked null, so the destructor unlocks only what this Hold locked.
    if (m.m_handle != nullptr && CommUtil_Mutex_Lock(m.m_handle) == 0) m_locked = m.m_handle;
}

CommunicateMutex::Hold::~Hold()
{
    if (m_locked != nullptr) CommUtil_Mutex_Unlock(m_locked);
}

}  // namespace HidReports
