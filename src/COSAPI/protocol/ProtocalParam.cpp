/*
 * Builds the per-family framing records: each constructor sets a family's default send and receive
 * headers and framing fields, and a derived family's constructor changes a field or two after its
 * base constructor has run. Every header goes through one copy helper, which keeps a header of up
 * to INLINE_HEADER bytes in the record's own inline room and allocates only longer ones. The
 * destructor frees only a header that does not point into that room. Each Q9D4Dravik record draws
 * its own tag from the library's random generator when it is built.
 */
#include "ProtocalParam.h"

#include <cstring>
#include <new>

#include "COSCommon.h"
#include "crypto/CommUtil_Crypto.h"

const uint8_t kProtocalHeader_VXRD_C0[5] = {'V', 'X', 'R', 'D', 0xC0};
const uint8_t kProtocalHeader_VXRD[4] = {'V', 'X', 'R', 'D'};

namespace {
// Replaces *slot with a copy of `len` bytes: in `inlineRoom` (INLINE_HEADER
// bytes) when it fits, else in an owned array.
uint32_t replaceHeader(uint8_t** slot, size_t* slotLen, uint8_t* inlineRoom, const uint8_t* header, size_t len) {
    // A null header with length 0 is allowed and clears the slot; the pointer becomes null and the
    // length 0.
    if (header == nullptr && len != 0) return COSRet::ARGUMENTBAD;
    uint8_t* copy = nullptr;
    if (len != 0) {
        // With INLINE_HEADER 16, the 5-byte "VXRD" C0 header goes into the inline room, while a
        // 20-byte header gets its own array.
        copy = len <= ProtocalParam_Headers::INLINE_HEADER ? inlineRoom : new (std::nothrow) uint8_t[len];
        // On allocation failure the slot keeps its old header and length, since nothing has been
        // changed yet.
        if (copy == nullptr) return COSRet::HOST_MEMORY;
        std::memmove(copy, header, len);  // the header may be the record's own
    }
    // The old array is freed only after the copy, so a header passed from the record's own
    // allocated array is still readable while it is copied. The inline room is never deleted, and
    // a null slot is deleted harmlessly, which covers the constructor's first call.
    if (*slot != inlineRoom) delete[] *slot;
    *slot = copy;
    *slotLen = len;
    return COSRet::OK;
}
}  // namespace

ProtocalParam_Headers::ProtocalParam_Headers(const uint8_t* header, size_t len)
    : ProtocalParam_Headers(header, len, header, len) {}

// The pointers start null so that the first replaceHeader call has nothing to free.
ProtocalParam_Headers::ProtocalParam_Headers(const uint8_t* send, size_t sendLen, const uint8_t* recv, size_t recvLen)
    : sendHeader(nullptr), sendHeaderLen(0), recvHeader(nullptr), recvHeaderLen(0) {
    // An allocation failure leaves the header empty; the codecs refuse a
    // missing header.
    setSendHeader(send, sendLen);
    setRecvHeader(recv, recvLen);
}

// Each header is freed only when it was allocated, that is, when it is longer than INLINE_HEADER;
// the inline rooms live and die with the record.
ProtocalParam_Headers::~ProtocalParam_Headers() {
    if (sendHeader != m_sendInline) delete[] sendHeader;
    if (recvHeader != m_recvInline) delete[] recvHeader;
}

uint32_t ProtocalParam_Headers::setSendHeader(const uint8_t* header, size_t len) {
    return replaceHeader(&sendHeader, &sendHeaderLen, m_sendInline, header, len);
}

uint32_t ProtocalParam_Headers::setRecvHeader(const uint8_t* header, size_t len) {
    return replaceHeader(&recvHeader, &recvHeaderLen, m_recvInline, header, len);
}

ProtocalParam_WBFKey::ProtocalParam_WBFKey()
    : ProtocalParam_Headers(kProtocalHeader_VXRD_C0, sizeof(kProtocalHeader_VXRD_C0)), delayAfterSendMs(0) {}

ProtocalParam_SPIKey::ProtocalParam_SPIKey()
    : ProtocalParam_Headers(kProtocalHeader_VXRD_C0, sizeof(kProtocalHeader_VXRD_C0)),
      pollMs(100),
      reserved(256),
      lenWidth(2),
      timeoutMs(10000) {}

// Both directions get their own copy of the 4-byte "VXRD", each in its own inline room.
ProtocalParam_HIDKey::ProtocalParam_HIDKey()
    : ProtocalParam_HIDKey(kProtocalHeader_VXRD, sizeof(kProtocalHeader_VXRD), kProtocalHeader_VXRD,
                           sizeof(kProtocalHeader_VXRD)) {}

ProtocalParam_HIDKey::ProtocalParam_HIDKey(const uint8_t* send, size_t sendLen, const uint8_t* recv, size_t recvLen)
    : ProtocalParam_Headers(send, sendLen, recv, recvLen),
      reportIdPos(4),
      hasReportId(1),
      reportId(0xC0),
      timeoutMs(0),
      reportSize(64),
      ackReport(1) {}

// The default HIDKey constructor has already set every field; only the report id changes.
ProtocalParam_HIDSKFKey::ProtocalParam_HIDSKFKey() { reportId = 0xD0; }

// The NR471 record differs from the HID key default only in sending no acknowledgement report.
ProtocalParam_NR471::ProtocalParam_NR471() { ackReport = 0; }

namespace {
const uint8_t kLegacySend[1] = {0xF1};
const uint8_t kLegacyRecv[1] = {0xF2};
}  // namespace

// One-byte headers, F1 to send and F2 to receive, stored inline. The report-id fields that the HID
// key constructor set are then cleared, and the report size is widened.
ProtocalParam_HIDLegacyKey::ProtocalParam_HIDLegacyKey()
    : ProtocalParam_HIDKey(kLegacySend, sizeof(kLegacySend), kLegacyRecv, sizeof(kLegacyRecv)) {
    hasReportId = 0;
    reportId = 0;
    reportIdPos = 0;
    reportSize = 255;
    ackReport = 1;
}

ProtocalParam_HIDEWallet::ProtocalParam_HIDEWallet()
    : ProtocalParam_Headers(kProtocalHeader_VXRD, sizeof(kProtocalHeader_VXRD)),
      channelPos(4),
      timeoutMs(0),
      reportSize(64),
      ackReport(1) {}

const uint8_t ProtocalParam_Q9D4Dravik::m_magic_number_send[4] = {'S', 'A', 'F', 'E'};
const uint8_t ProtocalParam_Q9D4Dravik::m_magic_number_recv[4] = {'E', 'F', 'A', 'S'};

// Each call draws new bytes, so every record built gets its own tag.
uint16_t ProtocalParam_Q9D4Dravik::newTag() {
    // From the library's generator: nothing here may reseed the C library's
    // rand(), which other code could then predict.
    uint8_t b[2] = {0, 0};
    (void)CommUtil_RandomBytes(b, sizeof b);
    // The first byte becomes the high byte: bytes 12 34 give tag 0x1234.
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

ProtocalParam_Q9D4Dravik::ProtocalParam_Q9D4Dravik() : ProtocalParam_Q9D4Dravik(0x70, 0x04) {}

// The tag is drawn here, once per record, so every exchange built from a fresh record carries a
// new tag.
ProtocalParam_Q9D4Dravik::ProtocalParam_Q9D4Dravik(uint8_t type0, uint8_t type1)
    : tag(newTag()), frameFlag(1), frameType{type0, type1} {}

// Differs from the default record only in the second frame-type byte.
ProtocalParam_Q9D4DravikCustom::ProtocalParam_Q9D4DravikCustom() : ProtocalParam_Q9D4Dravik(0x70, 0x05) {}
