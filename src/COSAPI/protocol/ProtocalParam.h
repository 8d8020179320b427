// Per-call framing parameters of each device family, built on the caller's
// stack for one exchange. Every record derives from ProtocalParam so that a
// codec can take the base pointer and cast it back to its own family's record.
// Records own their header arrays and are therefore not copyable; change a
// header through setSendHeader()/setRecvHeader().
#pragma once

#include <cstddef>
#include <cstdint>

class ProtocalParam_Headers;

class ProtocalParam {
public:
    ProtocalParam() = default;
    virtual ~ProtocalParam() = default;
    ProtocalParam(const ProtocalParam&) = delete;
    ProtocalParam& operator=(const ProtocalParam&) = delete;

    // The record as one with headers, or null (what a cast would give,
    // without the run-time type look-up on every exchange).
    virtual const ProtocalParam_Headers* headers() const { return nullptr; }
};

// Records that carry a send header and a receive header (owned copies; a
// header of up to INLINE_HEADER bytes, as every family's is, is kept in the
// record itself, so that a record made for one exchange allocates nothing).
class ProtocalParam_Headers : public ProtocalParam {
public:
    static constexpr size_t INLINE_HEADER = 16;

    ~ProtocalParam_Headers() override;
    const ProtocalParam_Headers* headers() const override { return this; }

    // Replace a header with a copy of `len` bytes (a null header with a
    // nonzero length gives ARGUMENTBAD). Returns 0 or a COS code.
    uint32_t setSendHeader(const uint8_t* header, size_t len);
    uint32_t setRecvHeader(const uint8_t* header, size_t len);

    uint8_t* sendHeader;
    size_t sendHeaderLen;
    uint8_t* recvHeader;
    size_t recvHeaderLen;

protected:
    // Both headers start as copies of `header`.
    ProtocalParam_Headers(const uint8_t* header, size_t len);
    ProtocalParam_Headers(const uint8_t* send, size_t sendLen, const uint8_t* recv, size_t recvLen);

private:
    uint8_t m_sendInline[INLINE_HEADER];
    uint8_t m_recvInline[INLINE_HEADER];
};

// "VXRD" C0: default header of the vendor-class USB and SPI-bridge frames.
extern const uint8_t kProtocalHeader_VXRD_C0[5];
// "VXRD": default header of the HID reports.
extern const uint8_t kProtocalHeader_VXRD[4];

// Vendor-class USB binding.
class ProtocalParam_WBFKey : public ProtocalParam_Headers {
public:
    ProtocalParam_WBFKey();
    uint64_t delayAfterSendMs;  // pause after writing a frame (0)
};

// SPI-bridge binding.
class ProtocalParam_SPIKey : public ProtocalParam_Headers {
public:
    ProtocalParam_SPIKey();
    uint64_t pollMs;     // 100
    uint64_t reserved;   // 256; read by nothing
    uint64_t lenWidth;   // 2
    uint64_t timeoutMs;  // 10000 (0: the SPI key row of ReadWaits.h)
};

class ProtocalParam_USBMockSPI : public ProtocalParam {};

// HID key binding.
class ProtocalParam_HIDKey : public ProtocalParam_Headers {
public:
    ProtocalParam_HIDKey();
    uint64_t reportIdPos;  // 4
    uint8_t hasReportId;   // 1
    uint8_t reportId;      // C0
    uint64_t timeoutMs;    // 0: the HID row of ReadWaits.h; used when the caller's context has none
    uint64_t reportSize;   // 64
    uint8_t ackReport;     // 1

protected:
    ProtocalParam_HIDKey(const uint8_t* send, size_t sendLen, const uint8_t* recv, size_t recvLen);
};

class ProtocalParam_HIDSKFKey : public ProtocalParam_HIDKey {
public:
    ProtocalParam_HIDSKFKey();  // report id D0
};

class ProtocalParam_NR471 : public ProtocalParam_HIDKey {
public:
    ProtocalParam_NR471();  // no acknowledgement report
};

class ProtocalParam_HIDLegacyKey : public ProtocalParam_HIDKey {
public:
    ProtocalParam_HIDLegacyKey();  // headers F1/F2, no report id, 255-byte reports
};

// HID e-wallet binding.
class ProtocalParam_HIDEWallet : public ProtocalParam_Headers {
public:
    ProtocalParam_HIDEWallet();
    uint64_t channelPos;  // 4
    uint64_t timeoutMs;   // 0: the e-wallet row of ReadWaits.h
    uint64_t reportSize;  // 64
    uint8_t ackReport;    // 1
};

class ProtocalParam_CCIDKey : public ProtocalParam {};

// Q9D4Dravik security module.
class ProtocalParam_Q9D4Dravik : public ProtocalParam {
public:
    static const uint8_t m_magic_number_send[4];  // "SAFE"
    static const uint8_t m_magic_number_recv[4];  // "EFAS"

    // A fresh tag from the library's random generator, frame flag 1, frame
    // type 70 04.
    ProtocalParam_Q9D4Dravik();
    // A fresh 16-bit tag from the library's random generator.
    static uint16_t newTag();

    uint16_t tag;
    uint64_t frameFlag;    // 1; read by nothing
    uint8_t frameType[2];  // bytes 6-7 of each command frame

protected:
    ProtocalParam_Q9D4Dravik(uint8_t type0, uint8_t type1);
};

class ProtocalParam_Q9D4DravikCustom : public ProtocalParam_Q9D4Dravik {
public:
    ProtocalParam_Q9D4DravikCustom();  // frame type 70 05
};

// Disk block codecs (Tarn and secure disk share the record; the secure disk
// ignores hasReadLen).
class ProtocalParam_Tarn : public ProtocalParam {
public:
    static constexpr uint64_t CDB_LEN = 16;
    uint8_t rawData = 0;      // 1: data sent unchanged behind the CDB; 0: Morvel block framing
    uint8_t hasReadLen = 0;   // nonzero: read readLen bytes
    uint64_t readLen = 0;
    const uint8_t* cdb = nullptr;  // command block, not owned
    uint64_t cdbLen = CDB_LEN;
    uint8_t direction = 0;    // 1 write, 0 read; set by the binding
};
typedef ProtocalParam_Tarn ProtocalParam_SafeDisk;

class ProtocalParam_QFortModule : public ProtocalParam {
public:
    static constexpr uint64_t DEFAULT_READ_LEN = 1000;  // read when hasReadLen is 0
    uint8_t hasReadLen = 0;
    uint64_t readLen = 0;
    uint8_t direction = 0;  // set by the binding
};

class ProtocalParam_SimpleDisk : public ProtocalParam {
public:
    uint64_t readLen = 0;
};

// Families whose bindings read no field of their record.
class ProtocalParam_SerialFPModule : public ProtocalParam {
public:
    uint64_t reserved = 0;
};
class ProtocalParam_SerialLockFPModule : public ProtocalParam {};
class ProtocalParam_SerialSimple : public ProtocalParam {};
class ProtocalParam_SerialWDL : public ProtocalParam {};
class ProtocalParam_Bluetooth : public ProtocalParam {};
class ProtocalParam_RUvod : public ProtocalParam {};
class ProtocalParam_RUvodCryptStore : public ProtocalParam {};
