// Per-finger data of the HLNV module editions: next to each enrolled finger
// the module keeps a template copy, a 32-byte hash and a name; it also holds
// one 32-byte self-data block, carries FIDO commands and a multi-finger flag.
//
// Module commands (command byte + data; answer: status byte + data). The
// index byte is the low byte of an index record's index; a data record is
// refused with ARGUMENTBAD before anything is sent.
//
//   0x50 self data        exactly 32 bytes                         status
//   0x51 / 0x52 template  set: index, template / get: index        template
//   0x53 / 0x54 hash      set: index, 32 bytes / get: index        hash
//   0x55 / 0x56 name      set: index, 96-byte zero-padded field    zero-terminated name
//                         (names up to 95 bytes) / get: index
//   0x5F FIDO             the caller's bytes                        reply
//   0xA6 set flag         55 when set, FF when clear               status
//   0xA5 get flag         none                                     first byte 55 = set
//
// One implementation over the module links (MocLinks.h):
//   HLNVAPI_HIDMOCFPModule     HID reports (default report parameters)
//   HLNVAPI_WBFMOH160FPModule  vendor-class USB (default parameter record)
// Both pass the binding's key record in use and the caller's context as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "HLNVAPI.h"
#include "MocLinks.h"
#include "RecvParser.h"

namespace HLNVCmd {
constexpr uint8_t SELF_DATA = 0x50;
constexpr uint8_t SET_TEMPLATE = 0x51;
constexpr uint8_t GET_TEMPLATE = 0x52;
constexpr uint8_t SET_HASH = 0x53;
constexpr uint8_t GET_HASH = 0x54;
constexpr uint8_t SET_NAME = 0x55;
constexpr uint8_t GET_NAME = 0x56;
constexpr uint8_t FIDO = 0x5F;
constexpr uint8_t GET_MULTI_FINGER = 0xA5;
constexpr uint8_t SET_MULTI_FINGER = 0xA6;

constexpr size_t SELF_DATA_LEN = 32;
constexpr size_t HASH_LEN = 32;
constexpr size_t NAME_FIELD_LEN = 96;  // names of at most 95 bytes, zero padded
constexpr uint8_t FLAG_SET = 0x55;
constexpr uint8_t FLAG_CLEAR = 0xFF;
}  // namespace HLNVCmd

template <class Link>
class HLNVAPI_FPModule : public HLNVAPI {
public:
    using Binding = typename Link::Binding;

    explicit HLNVAPI_FPModule(Binding* binding);  // borrowed
    ~HLNVAPI_FPModule() override;

    uint32_t setSelfData(void* handle, _cosDeviceContext* ctx, const uint8_t* data, size_t len) override;
    uint32_t setTemplate(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record, const uint8_t* data,
                         size_t len) override;
    uint32_t getTemplate(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record, uint8_t* out,
                         size_t* len) override;
    uint32_t setHash(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record, const uint8_t* hash,
                     size_t len) override;
    uint32_t getHash(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record, uint8_t* out,
                     size_t* len) override;
    uint32_t setFingerName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                           const char* name) override;
    // The name ends at the answer's first zero byte; an answer without one is
    // RECEIVE_DATA_INVALID (it never reads past the answer).
    uint32_t getFingerName(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record, char* out,
                           size_t* len) override;
    uint32_t sendFidoCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                             size_t* outLen) override;
    uint32_t setMultiFingerFlag(void* handle, _cosDeviceContext* ctx, uint8_t flag) override;
    uint32_t getMultiFingerFlag(void* handle, _cosDeviceContext* ctx, uint8_t* flag) override;

    Binding* binding() const { return m_baseAPI; }

protected:
    uint32_t ready() const;
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                      CmdSet_SModule& answer);
    // Index byte then data (set operations of one finger).
    uint32_t setPerFinger(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const _COSAPI_FPRecord* record,
                          const uint8_t* data, size_t len);
    // Index byte; the answer two-call style.
    uint32_t getPerFinger(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const _COSAPI_FPRecord* record,
                          CmdSet_SModule& answer);

    Binding* m_baseAPI;
    std::unique_ptr<RecvParser_SModule> m_recvParser;  // absent: RECVPARSER_INVALID
};

extern template class HLNVAPI_FPModule<MocHidLink>;
extern template class HLNVAPI_FPModule<MocWbfLink>;

class HLNVAPI_HIDMOCFPModule : public HLNVAPI_FPModule<MocHidLink> {
public:
    using HLNVAPI_FPModule::HLNVAPI_FPModule;
};

class HLNVAPI_WBFMOH160FPModule : public HLNVAPI_FPModule<MocWbfLink> {
public:
    using HLNVAPI_FPModule::HLNVAPI_FPModule;
};
