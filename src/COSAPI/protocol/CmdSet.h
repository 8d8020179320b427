// Command sets: the in-memory form of one device command or one device answer,
// before a frame codec wraps it or after it unwraps it.
//
// Every kind carries a name string ("CMDSET_...") that the codecs compare to
// choose their framing. A set used as an answer gets its 102400-byte buffer
// from resetInData(); a codec fills it through storeInData().
//
// Command data is kept by pointer (the caller's buffer must live until the
// exchange ends), except in CmdSet_UKeyBin and CmdSet_LockModule, which copy it.
// Every set owns its answer buffer, so sets are neither copyable nor movable.
//
// Answers and copied commands may hold PINs, keys and plaintext: they live in
// WipedBuffers, so the bytes of an answer are wiped when the set is reset for
// the next exchange and when it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "WipedBuffer.h"

// Name strings of the kinds.
#define CMDSET_NAME_MORVEL "CMDSET_MORVEL"
#define CMDSET_NAME_BINSTREAM "CMDSET_BINSTREAM"
#define CMDSET_NAME_PUREBINSTREAM "CMDSET_PUREBINSTREAM"
#define CMDSET_NAME_SMODULE "CMDSET_SMODULE"
#define CMDSET_NAME_SMODULEBIN "CMDSET_SMODULEBIN"
#define CMDSET_NAME_LOCKMODULE "CMDSET_LOCKMODULE"
#define CMDSET_NAME_LOCKMODULEBIN "CMDSET_LOCKMODULEBIN"
#define CMDSET_NAME_SIMPLEST "CMDSET_SIMPLEST"
#define CMDSET_NAME_KVZ "CMDSET_KVZ"
#define CMDSET_NAME_READER "CMDSET_READER"
#define CMDSET_NAME_WDLTEXTCMD "CMDSET_WDLTEXTCMD"
#define CMDSET_NAME_WDLBINCMD "CMDSET_WDLBINCMD"
#define CMDSET_NAME_UKEY "CMDSET_UKEY"
#define CMDSET_NAME_UKEYEX "CMDSET_UKEYEX"
#define CMDSET_NAME_UKEYEX2 "CMDSET_UKEYEX2"
#define CMDSET_NAME_UKEYEX_LITTLEENDIAN "CMDSET_UKEYEX_LITTLEENDIAN"
#define CMDSET_NAME_UARTUKEYEX "CMDSET_UARTUKEYEX"
#define CMDSET_NAME_UKEYBIN "CMDSET_UKEYBIN"

// The kinds, one per name: a codec reads the tag of a set instead of
// comparing its name on every exchange.
enum class CmdSetKind : uint8_t {
    Other,  // a name that is none of the above
    Morvel,
    BinStream,
    PureBinStream,
    SModule,
    SModuleBin,
    LockModule,
    LockModuleBin,
    Simplest,
    KVZ,
    Reader,
    WDLTextCmd,
    WDLBinCmd,
    UKey,
    UKeyEx,
    UKeyEx2,
    UKeyExLittleEndian,
    UartUKeyEx,
    UKeyBin,
};

// The kind a name stands for (Other for none).
CmdSetKind CmdSet_KindOf(const std::string& name);

// ---------------------------------------------------------------------------
class CmdSet {
public:
    static constexpr size_t IN_DATA_CAPACITY = 102400;

    // The kind is taken from the name, once.
    explicit CmdSet(const std::string& name);
    virtual ~CmdSet();
    CmdSet(const CmdSet&) = delete;
    CmdSet& operator=(const CmdSet&) = delete;

    const std::string& getName() const { return m_name; }
    // True when the set's name is exactly `name`.
    bool isNamed(const char* name) const { return m_name.compare(name) == 0; }
    // The kind of the set's name.
    CmdSetKind kind() const { return m_kind; }
    // True when the set is an object of the kind's own class (made by that
    // class's constructor, not a bare CmdSet that bears the name): a codec
    // may then take it as that class without a run-time check.
    bool ownClass() const { return m_ownClass; }

    // Makes the answer buffer on first use, wipes the answer it holds, and
    // restores the capacity. Returns 0, or HOST_MEMORY when the buffer cannot
    // be made.
    uint32_t resetInData() {
        if (m_inData == nullptr) return makeInData();
        m_answer.clear();  // the previous answer does not outlive its exchange
        m_inLen = IN_DATA_CAPACITY;
        return 0;
    }

    // Codec side of an answer: copies `len` bytes into the answer buffer when
    // there is one (BUFFER_TOO_SMALL, m_inLen unchanged, when m_inLen is below
    // `len`), then sets m_inLen to `len`. Without a buffer only the length is
    // set. A null `data` with a nonzero `len` stores zeros. `data` may lie in
    // the answer buffer itself: a codec that wrote the answer in place hands
    // over its length with storeInData(m_inData, len).
    uint32_t storeInData(const uint8_t* data, size_t len);

    std::string m_name;
    size_t m_inLen;      // capacity before an exchange, answer length after it
    // IN_DATA_CAPACITY bytes inside m_answer; null until resetInData(). Bytes
    // reach it only through storeInData(), which tracks what must be wiped.
    uint8_t* m_inData;

protected:
    // The kinds' own classes: the name and its kind.
    CmdSet(const char* name, CmdSetKind kind);

private:
    // resetInData() of a set that has no answer buffer yet.
    uint32_t makeInData();

    WipedBuffer m_answer;  // the answer's bytes; its capacity never changes once made
    CmdSetKind m_kind;
    bool m_ownClass;
};

// ---------------------------------------------------------------------------
// Kinds made of one data block (pointer and length, not copied).
class CmdSet_Stream : public CmdSet {
public:
    // Refuses a length with no data (ARGUMENTBAD); a pointer with length 0 is
    // accepted.
    uint32_t compose(const uint8_t* data, size_t len);

    const uint8_t* m_data;
    size_t m_dataLen;

protected:
    CmdSet_Stream(const char* name, CmdSetKind kind) : CmdSet(name, kind), m_data(nullptr), m_dataLen(0) {}
};

class CmdSet_BinStream : public CmdSet_Stream {
public:
    CmdSet_BinStream() : CmdSet_Stream(CMDSET_NAME_BINSTREAM, CmdSetKind::BinStream) {}
};

// Sent with no framing at all.
class CmdSet_PureBinStream : public CmdSet_Stream {
public:
    CmdSet_PureBinStream() : CmdSet_Stream(CMDSET_NAME_PUREBINSTREAM, CmdSetKind::PureBinStream) {}
};

// A complete module frame built by the caller, head included, CRC excluded.
class CmdSet_SModuleBin : public CmdSet_Stream {
public:
    CmdSet_SModuleBin() : CmdSet_Stream(CMDSET_NAME_SMODULEBIN, CmdSetKind::SModuleBin) {}
};

// A complete lock-module packet built by the caller, checksum excluded.
class CmdSet_LockModuleBin : public CmdSet_Stream {
public:
    CmdSet_LockModuleBin() : CmdSet_Stream(CMDSET_NAME_LOCKMODULEBIN, CmdSetKind::LockModuleBin) {}
};

// Command text.
class CmdSet_WDLTextCmd : public CmdSet_Stream {
public:
    CmdSet_WDLTextCmd() : CmdSet_Stream(CMDSET_NAME_WDLTEXTCMD, CmdSetKind::WDLTextCmd), m_sw(0) {}
    uint16_t m_sw;
};

// Binary command, sent as hex text.
class CmdSet_WDLBinCmd : public CmdSet_Stream {
public:
    CmdSet_WDLBinCmd() : CmdSet_Stream(CMDSET_NAME_WDLBINCMD, CmdSetKind::WDLBinCmd), m_sw(0) {}
    uint16_t m_sw;
};

// ---------------------------------------------------------------------------
// Kinds made of a command byte and an optional data block.
class CmdSet_CmdData : public CmdSet {
public:
    // Data and length must be both present or both absent (else ARGUMENTBAD).
    uint32_t compose(uint8_t cmd, const uint8_t* data, size_t len);

    uint8_t m_cmd;
    const uint8_t* m_data;
    size_t m_dataLen;

protected:
    CmdSet_CmdData(const char* name, CmdSetKind kind)
        : CmdSet(name, kind), m_cmd(0), m_data(nullptr), m_dataLen(0) {}
};

// Disk command; as an answer m_cmd receives the state byte.
class CmdSet_Morvel : public CmdSet_CmdData {
public:
    CmdSet_Morvel() : CmdSet_CmdData(CMDSET_NAME_MORVEL, CmdSetKind::Morvel), m_result(0) {}
    uint8_t m_result;
};

// Fingerprint-module command; as an answer m_status is the module status byte.
class CmdSet_SModule : public CmdSet_CmdData {
public:
    CmdSet_SModule() : CmdSet_CmdData(CMDSET_NAME_SMODULE, CmdSetKind::SModule), m_status(0) {}
    uint8_t m_status;
};

// SPI-bridge command: mode 1 command + data, mode 2 command + 16-bit value
// (kept in m_dataLen), mode 3 command alone.
class CmdSet_Simplest : public CmdSet_CmdData {
public:
    CmdSet_Simplest() : CmdSet_CmdData(CMDSET_NAME_SIMPLEST, CmdSetKind::Simplest), m_mode(0), m_status(0) {}

    uint32_t compose(uint8_t cmd, const uint8_t* data, size_t len);  // mode 1
    uint32_t compose(uint8_t cmd, size_t value);                     // mode 2
    uint32_t compose(uint8_t cmd);                                   // mode 3

    uint8_t m_mode;
    uint8_t m_status;
};

// Simple-disk command: command byte, command-block parameters, data block.
class CmdSet_KVZ : public CmdSet {
public:
    CmdSet_KVZ();
    // Refuses a data length with no data; the parameter pair is not checked.
    uint32_t compose(uint8_t cmd, const uint8_t* params, size_t paramsLen, const uint8_t* data, size_t dataLen);

    uint8_t m_cmd;
    const uint8_t* m_params;
    size_t m_paramsLen;
    const uint8_t* m_data;
    size_t m_dataLen;
};

// Card-reader command; as an answer m_sw is SW1 SW2.
class CmdSet_Reader : public CmdSet {
public:
    CmdSet_Reader();
    // Data and length must be both present or both absent (else ARGUMENTBAD).
    uint32_t compose(uint8_t cmd, uint8_t slot, uint8_t param, const uint8_t* data, size_t len);

    uint8_t m_cmd;
    uint8_t m_slot;
    uint8_t m_param;
    const uint8_t* m_data;
    size_t m_dataLen;
    uint16_t m_sw;
};

// Lock-module packet. Owns a copy of its content.
class CmdSet_LockModule : public CmdSet {
public:
    enum _PackageType : uint32_t {
        PACKAGE_CMD = 1,   // packet identifier 01: m_cmd then m_content
        PACKAGE_DATA = 2,  // identifier 02: m_content
        PACKAGE_LAST = 3,  // identifier 08: m_content
        PACKAGE_ACK = 4,   // identifier 07: m_cmd (confirmation code) then m_content
    };

    CmdSet_LockModule();
    // Stores type, address and cmd, empties the content and copies `data`
    // when data and len are both present. A null address gives ARGUMENTBAD.
    uint32_t compose_package(_PackageType type, const uint8_t address[4], uint8_t cmd, const uint8_t* data,
                             size_t len);

    _PackageType m_packageType;
    uint8_t m_address[4];
    uint8_t m_cmd;
    WipedBuffer m_content;
};

// ---------------------------------------------------------------------------
// APDU kinds. They share members and compose forms and differ only in how
// serialize() lays out Lc and Le:
//   short          H | H Le | H Lc D | H Lc D Le                (1-byte fields)
//   extended       H | H 00 Le2 | H 00 Lc2 D | H 00 Lc2 D Le2   (big-endian)
//   ex2            H | H Le2 | H Lc2 D | H Lc2 D Le2            (big-endian)
//   little-endian  H | H 00 Le2 | H 00 Lc2 D | H 00 Lc2 D Le2   (low byte first)
// H is CLA INS P1 P2. The extended forms are used for every length. A length
// too large for its field gives DATA_LEN_ERROR; null data is sent as zeros.
enum class ApduForm { Short, Extended, Ex2, LittleEndian };

class CmdSet_APDU : public CmdSet {
public:
    uint32_t compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);                     // case 1
    uint32_t compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t le);          // case 2
    uint32_t compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                     size_t len);                                                            // case 3
    uint32_t compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t len,
                     size_t le);                                                             // case 4

    // Writes the command APDU. Null ioLen: ARGUMENTBAD. Null out: the length
    // is written to *ioLen. *ioLen below the length: BUFFER_TOO_SMALL with
    // *ioLen unchanged. A case other than 1-4: APDU_CASE_INVALID.
    virtual uint32_t serialize(uint8_t* out, size_t* ioLen) const;

    ApduForm form() const { return m_form; }

    // The set as an APDU set when it is one of the five APDU kinds, else
    // null (also for a null set).
    static const CmdSet_APDU* asAPDU(const CmdSet* set);
    static CmdSet_APDU* asAPDU(CmdSet* set);

    uint32_t m_case;
    uint8_t m_cla;
    uint8_t m_ins;
    uint8_t m_p1;
    uint8_t m_p2;
    const uint8_t* m_data;
    size_t m_dataLen;
    size_t m_le;
    uint16_t m_sw;  // answer status word, SW1 in the high byte

protected:
    CmdSet_APDU(const char* name, CmdSetKind kind, ApduForm form);

private:
    ApduForm m_form;
};

class CmdSet_UKey : public CmdSet_APDU {
public:
    CmdSet_UKey() : CmdSet_APDU(CMDSET_NAME_UKEY, CmdSetKind::UKey, ApduForm::Short) {}
};

class CmdSet_UKeyEx : public CmdSet_APDU {
public:
    CmdSet_UKeyEx() : CmdSet_APDU(CMDSET_NAME_UKEYEX, CmdSetKind::UKeyEx, ApduForm::Extended) {}
};

class CmdSet_UKeyEx2 : public CmdSet_APDU {
public:
    CmdSet_UKeyEx2() : CmdSet_APDU(CMDSET_NAME_UKEYEX2, CmdSetKind::UKeyEx2, ApduForm::Ex2) {}
};

class CmdSet_UKeyEx_LittleEndian : public CmdSet_APDU {
public:
    CmdSet_UKeyEx_LittleEndian() : CmdSet_APDU(CMDSET_NAME_UKEYEX_LITTLEENDIAN, CmdSetKind::UKeyExLittleEndian, ApduForm::LittleEndian) {}
};

// Same bytes as CmdSet_UKeyEx; the name selects the UART-bridge frame.
class CmdSet_UartUKeyEx : public CmdSet_APDU {
public:
    CmdSet_UartUKeyEx() : CmdSet_APDU(CMDSET_NAME_UARTUKEYEX, CmdSetKind::UartUKeyEx, ApduForm::Extended) {}
};

// One complete pre-built APDU, copied.
class CmdSet_UKeyBin : public CmdSet {
public:
    CmdSet_UKeyBin() : CmdSet(CMDSET_NAME_UKEYBIN, CmdSetKind::UKeyBin) {}
    // Copies the len bytes (a null apdu with a nonzero len gives ARGUMENTBAD).
    uint32_t compose(const uint8_t* apdu, size_t len);
    // Writes m_apdu unchanged, with the output rule of CmdSet_APDU::serialize.
    virtual uint32_t serialize(uint8_t* out, size_t* ioLen) const;

    WipedBuffer m_apdu;
};

// Output rule shared by serialize() and the codecs' wrapCmd(): null ioLen
// ARGUMENTBAD; null out writes the length; a short buffer BUFFER_TOO_SMALL
// with *ioLen unchanged; else copies and sets *ioLen.
uint32_t CmdSet_CopyOut(const uint8_t* src, size_t len, uint8_t* out, size_t* ioLen);
