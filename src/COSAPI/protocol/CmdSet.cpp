#include "CmdSet.h"

#include <cstring>
#include <new>

#include "COSCommon.h"

uint32_t CmdSet_CopyOut(const uint8_t* src, size_t len, uint8_t* out, size_t* ioLen) {
    if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
    if (out == nullptr) {
        *ioLen = len;
        return COSRet::OK;
    }
    if (*ioLen < len) return COSRet::BUFFER_TOO_SMALL;
    if (len != 0) {
        if (src != nullptr)
            std::memcpy(out, src, len);
        else
            std::memset(out, 0, len);
    }
    *ioLen = len;
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
CmdSetKind CmdSet_KindOf(const std::string& name) {
    static const struct {
        const char* name;
        CmdSetKind kind;
    } kKinds[] = {
        {CMDSET_NAME_MORVEL, CmdSetKind::Morvel},
        {CMDSET_NAME_BINSTREAM, CmdSetKind::BinStream},
        {CMDSET_NAME_PUREBINSTREAM, CmdSetKind::PureBinStream},
        {CMDSET_NAME_SMODULE, CmdSetKind::SModule},
        {CMDSET_NAME_SMODULEBIN, CmdSetKind::SModuleBin},
        {CMDSET_NAME_LOCKMODULE, CmdSetKind::LockModule},
        {CMDSET_NAME_LOCKMODULEBIN, CmdSetKind::LockModuleBin},
        {CMDSET_NAME_SIMPLEST, CmdSetKind::Simplest},
        {CMDSET_NAME_KVZ, CmdSetKind::KVZ},
        {CMDSET_NAME_READER, CmdSetKind::Reader},
        {CMDSET_NAME_WDLTEXTCMD, CmdSetKind::WDLTextCmd},
        {CMDSET_NAME_WDLBINCMD, CmdSetKind::WDLBinCmd},
        {CMDSET_NAME_UKEY, CmdSetKind::UKey},
        {CMDSET_NAME_UKEYEX, CmdSetKind::UKeyEx},
        {CMDSET_NAME_UKEYEX2, CmdSetKind::UKeyEx2},
        {CMDSET_NAME_UKEYEX_LITTLEENDIAN, CmdSetKind::UKeyExLittleEndian},
        {CMDSET_NAME_UARTUKEYEX, CmdSetKind::UartUKeyEx},
        {CMDSET_NAME_UKEYBIN, CmdSetKind::UKeyBin},
    };
    for (const auto& k : kKinds)
        if (name == k.name) return k.kind;
    return CmdSetKind::Other;
}

CmdSet::CmdSet(const std::string& name)
    : m_name(name), m_inLen(0), m_inData(nullptr), m_kind(CmdSet_KindOf(name)), m_ownClass(false) {}

CmdSet::CmdSet(const char* name, CmdSetKind kind)
    : m_name(name), m_inLen(0), m_inData(nullptr), m_kind(kind), m_ownClass(true) {}

// Answer buffers of the sets a thread destroyed, wiped and kept for the next
// sets the same thread makes: the classes make an answer set per exchange,
// and a state poll would otherwise get a new 102400-byte block (and zero it)
// several times a second. Per thread, so that no lock is taken and no block
// moves between threads; a thread keeps at most kParkedSlots blocks, given
// back when it ends. A set destroyed while its thread's own blocks are being
// given back frees its block.
namespace {
constexpr size_t kParkedSlots = 2;
struct ParkedAnswers;
thread_local bool t_parkedMade = false;  // trivially destructible: valid for the whole thread
thread_local bool t_parkedGone = false;
struct ParkedAnswers {
    WipedBuffer slots[kParkedSlots];
    size_t count = 0;
    ParkedAnswers() { t_parkedMade = true; }
    ~ParkedAnswers() { t_parkedGone = true; }
};
thread_local ParkedAnswers t_parked;
}  // namespace

CmdSet::~CmdSet() {
    // m_answer wipes what it holds; a block kept for the thread is wiped
    // before it is kept.
    if (m_inData == nullptr || !t_parkedMade || t_parkedGone || m_answer.capacity() != IN_DATA_CAPACITY) return;
    ParkedAnswers& parked = t_parked;
    if (parked.count == kParkedSlots) return;
    m_answer.clear();
    parked.slots[parked.count++].swap(m_answer);
}

uint32_t CmdSet::makeInData() {
    if (!t_parkedGone) {
        ParkedAnswers& parked = t_parked;
        if (parked.count > 0) m_answer.swap(parked.slots[--parked.count]);
    }
    if (m_answer.capacity() < IN_DATA_CAPACITY) {
        try {
            m_answer.reserve(IN_DATA_CAPACITY);
        } catch (const std::bad_alloc&) {
            return COSRet::HOST_MEMORY;
        }
    }
    m_inData = m_answer.data();
    m_answer.clear();  // a kept block holds nothing, but is not taken for granted
    m_inLen = IN_DATA_CAPACITY;
    return COSRet::OK;
}

uint32_t CmdSet::storeInData(const uint8_t* data, size_t len) {
    if (m_inData != nullptr) {
        if (m_inLen < len || len > IN_DATA_CAPACITY) return COSRet::BUFFER_TOO_SMALL;
        // Within the capacity reserved once: the bytes never move.
        if (data != nullptr) {
            m_answer.assign(data, data + len);
        } else {
            m_answer.assign(len, 0);
            // Zeros written, not taken for granted: the block may come from
            // another set of the thread (see ParkedAnswers).
            if (len != 0) std::memset(m_answer.data(), 0, len);
        }
    }
    m_inLen = len;
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
namespace {
// Data pointer and length must be both present or both absent.
bool dataPairValid(const uint8_t* data, size_t len) { return (data == nullptr) == (len == 0); }
}  // namespace

uint32_t CmdSet_Stream::compose(const uint8_t* data, size_t len) {
    if (data == nullptr && len != 0) return COSRet::ARGUMENTBAD;
    m_data = data;
    m_dataLen = len;
    return COSRet::OK;
}

uint32_t CmdSet_CmdData::compose(uint8_t cmd, const uint8_t* data, size_t len) {
    if (!dataPairValid(data, len)) return COSRet::ARGUMENTBAD;
    m_cmd = cmd;
    m_data = data;
    m_dataLen = len;
    return COSRet::OK;
}

uint32_t CmdSet_Simplest::compose(uint8_t cmd, const uint8_t* data, size_t len) {
    uint32_t ret = CmdSet_CmdData::compose(cmd, data, len);
    if (ret == COSRet::OK) m_mode = 1;
    return ret;
}

uint32_t CmdSet_Simplest::compose(uint8_t cmd, size_t value) {
    m_cmd = cmd;
    m_data = nullptr;
    m_dataLen = value;
    m_mode = 2;
    return COSRet::OK;
}

uint32_t CmdSet_Simplest::compose(uint8_t cmd) {
    m_cmd = cmd;
    m_data = nullptr;
    m_dataLen = 0;
    m_mode = 3;
    return COSRet::OK;
}

CmdSet_KVZ::CmdSet_KVZ()
    : CmdSet(CMDSET_NAME_KVZ, CmdSetKind::KVZ), m_cmd(0), m_params(nullptr), m_paramsLen(0), m_data(nullptr), m_dataLen(0) {}

uint32_t CmdSet_KVZ::compose(uint8_t cmd, const uint8_t* params, size_t paramsLen, const uint8_t* data,
                             size_t dataLen) {
    if (data == nullptr && dataLen != 0) return COSRet::ARGUMENTBAD;
    m_cmd = cmd;
    m_params = params;
    m_paramsLen = paramsLen;
    m_data = data;
    m_dataLen = dataLen;
    return COSRet::OK;
}

CmdSet_Reader::CmdSet_Reader()
    : CmdSet(CMDSET_NAME_READER, CmdSetKind::Reader), m_cmd(0), m_slot(0), m_param(0), m_data(nullptr), m_dataLen(0), m_sw(0) {}

uint32_t CmdSet_Reader::compose(uint8_t cmd, uint8_t slot, uint8_t param, const uint8_t* data, size_t len) {
    if (!dataPairValid(data, len)) return COSRet::ARGUMENTBAD;
    m_cmd = cmd;
    m_slot = slot;
    m_param = param;
    m_data = data;
    m_dataLen = len;
    return COSRet::OK;
}

CmdSet_LockModule::CmdSet_LockModule()
    : CmdSet(CMDSET_NAME_LOCKMODULE, CmdSetKind::LockModule), m_packageType(static_cast<_PackageType>(0)), m_address{0, 0, 0, 0}, m_cmd(0) {}

uint32_t CmdSet_LockModule::compose_package(_PackageType type, const uint8_t address[4], uint8_t cmd,
                                            const uint8_t* data, size_t len) {
    if (address == nullptr) return COSRet::ARGUMENTBAD;
    m_packageType = type;
    std::memcpy(m_address, address, sizeof(m_address));
    m_cmd = cmd;
    m_content.clear();
    if (data != nullptr && len != 0) {
        try {
            m_content.assign(data, data + len);
        } catch (const std::bad_alloc&) {
            return COSRet::HOST_MEMORY;
        }
    }
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
CmdSet_APDU::CmdSet_APDU(const char* name, CmdSetKind kind, ApduForm form)
    : CmdSet(name, kind),
      m_case(0),
      m_cla(0),
      m_ins(0),
      m_p1(0),
      m_p2(0),
      m_data(nullptr),
      m_dataLen(0),
      m_le(0),
      m_sw(0),
      m_form(form) {}

uint32_t CmdSet_APDU::compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
    compose(cla, ins, p1, p2, nullptr, 0, 0);
    m_case = 1;
    return COSRet::OK;
}

uint32_t CmdSet_APDU::compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t le) {
    compose(cla, ins, p1, p2, nullptr, 0, le);
    m_case = 2;
    return COSRet::OK;
}

uint32_t CmdSet_APDU::compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t len) {
    compose(cla, ins, p1, p2, data, len, 0);
    m_case = 3;
    return COSRet::OK;
}

uint32_t CmdSet_APDU::compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t len,
                              size_t le) {
    m_cla = cla;
    m_ins = ins;
    m_p1 = p1;
    m_p2 = p2;
    m_data = data;
    m_dataLen = len;
    m_le = le;
    m_case = 4;
    return COSRet::OK;
}

namespace {
// Layout of one APDU form: whether a 00 marker precedes the first length
// field, the width of Lc/Le, and their byte order.
struct ApduLayout {
    bool marker;
    size_t width;
    bool littleEndian;
};

ApduLayout layoutOf(ApduForm form) {
    switch (form) {
        case ApduForm::Short:
            return {false, 1, false};
        case ApduForm::Extended:
            return {true, 2, false};
        case ApduForm::Ex2:
            return {false, 2, false};
        case ApduForm::LittleEndian:
            return {true, 2, true};
    }
    return {false, 1, false};
}

uint8_t* putLength(uint8_t* p, size_t value, const ApduLayout& l) {
    if (l.width == 1) {
        *p++ = static_cast<uint8_t>(value);
    } else if (l.littleEndian) {
        *p++ = static_cast<uint8_t>(value);
        *p++ = static_cast<uint8_t>(value >> 8);
    } else {
        *p++ = static_cast<uint8_t>(value >> 8);
        *p++ = static_cast<uint8_t>(value);
    }
    return p;
}
}  // namespace

uint32_t CmdSet_APDU::serialize(uint8_t* out, size_t* ioLen) const {
    if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
    if (m_case < 1 || m_case > 4) return COSRet::APDU_CASE_INVALID;

    const ApduLayout l = layoutOf(m_form);
    const bool hasLc = (m_case == 3 || m_case == 4);
    const bool hasLe = (m_case == 2 || m_case == 4);
    // A length that does not fit its field would give a frame whose length
    // field disagrees with its data. Le may be one more: its largest value
    // (256 short, 65536 extended) is written as zeros (ISO 7816-4).
    const size_t maxLen = (l.width == 1) ? 0xFF : 0xFFFF;
    if ((hasLc && m_dataLen > maxLen) || (hasLe && m_le > maxLen + 1)) return COSRet::DATA_LEN_ERROR;

    size_t total = 4;
    if (hasLc || hasLe) total += l.marker ? 1 : 0;
    if (hasLc) total += l.width + m_dataLen;
    if (hasLe) total += l.width;

    if (out == nullptr) {
        *ioLen = total;
        return COSRet::OK;
    }
    if (*ioLen < total) return COSRet::BUFFER_TOO_SMALL;

    uint8_t* p = out;
    *p++ = m_cla;
    *p++ = m_ins;
    *p++ = m_p1;
    *p++ = m_p2;
    if ((hasLc || hasLe) && l.marker) *p++ = 0x00;
    if (hasLc) {
        p = putLength(p, m_dataLen, l);
        if (m_dataLen != 0) {
            if (m_data != nullptr)
                std::memcpy(p, m_data, m_dataLen);
            else
                std::memset(p, 0, m_dataLen);
            p += m_dataLen;
        }
    }
    if (hasLe) p = putLength(p, m_le, l);
    *ioLen = static_cast<size_t>(p - out);
    return COSRet::OK;
}

const CmdSet_APDU* CmdSet_APDU::asAPDU(const CmdSet* set) {
    // By type, not by name: a plain CmdSet may carry any name.
    return dynamic_cast<const CmdSet_APDU*>(set);
}

CmdSet_APDU* CmdSet_APDU::asAPDU(CmdSet* set) {
    return const_cast<CmdSet_APDU*>(asAPDU(static_cast<const CmdSet*>(set)));
}

// ---------------------------------------------------------------------------
uint32_t CmdSet_UKeyBin::compose(const uint8_t* apdu, size_t len) {
    if (apdu == nullptr && len != 0) return COSRet::ARGUMENTBAD;
    try {
        if (len == 0)
            m_apdu.clear();
        else
            m_apdu.assign(apdu, apdu + len);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    return COSRet::OK;
}

uint32_t CmdSet_UKeyBin::serialize(uint8_t* out, size_t* ioLen) const {
    return CmdSet_CopyOut(m_apdu.data(), m_apdu.size(), out, ioLen);
}
