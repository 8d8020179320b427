// Self-tests of the fingerprint modules that speak the module command set:
// the module's SM4 and SM2 engines and the device-validity check.
//
//   testSM4           FE 01 when the mode is non-zero, FE 02 when it is 0; status only
//   testSM2           FE 00; the answer data, two-call style
//   checkDeviceValid  08; status only
//
// One implementation over the module links (MocLinks.h); the families differ
// in data only (SelfTestRow): whether the check is always sent or only when
// the module's feature record has its device-check flag, and whether the
// check runs on a copy of the caller's context with a time-out of its own.
//
//   TestAPI_WBFFPModule     vendor-class USB   check gated by the feature flag
//   TestAPI_HIDFPModule     HID reports        check gated by the feature flag
//   TestAPI_SerialFPModule  serial line        check gated, on a 300 ms copy of the
//                                              context; busy and failed exchanges
//                                              repeated by the binding
//   TestAPI_QFortModule     QFort SCSI blocks  check always sent
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "MocLinks.h"
#include "RecvParser.h"
#include "TestAPI.h"

namespace SModuleTestCmd {
constexpr uint8_t DEVICE_VALID = 0x08;
constexpr uint8_t SELF_TEST = 0xFE;          // one data byte selects the test
constexpr uint8_t SELF_TEST_SM2 = 0x00;
constexpr uint8_t SELF_TEST_SM4_NONZERO = 0x01;  // testSM4 with a non-zero mode
constexpr uint8_t SELF_TEST_SM4_ZERO = 0x02;     // testSM4 with mode 0
}  // namespace SModuleTestCmd

struct SelfTestRow {
    const char* name;
    bool alwaysCheck;         // 08 sent whatever the feature record says
    uint32_t checkTimeoutMs;  // 08 on a copy of the context with this time-out (0: the caller's context)
};

extern const SelfTestRow kSelfTestRowWbf;
extern const SelfTestRow kSelfTestRowHid;
extern const SelfTestRow kSelfTestRowSerial;
extern const SelfTestRow kSelfTestRowQFort;

template <class Link>
class TestAPI_FPModule : public TestAPI {
public:
    using Binding = typename Link::Binding;

    TestAPI_FPModule(Binding* binding, const SelfTestRow& row);  // binding borrowed
    ~TestAPI_FPModule() override;

    uint32_t testSM4(void* handle, _cosDeviceContext* ctx, uint8_t mode) override;
    // The module's answer, two-call style (null out: length only); the
    // length is required.
    uint32_t testSM2(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* ioLen) override;
    uint32_t checkDeviceValid(void* handle, _cosDeviceContext* ctx) override;

    Binding* binding() const { return m_baseAPI; }
    const SelfTestRow& row() const { return m_row; }

protected:
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data, size_t len,
                      CmdSet_SModule& answer, bool keepAnswer);

    Binding* m_baseAPI;
    std::unique_ptr<RecvParser_SModule> m_recvParser;  // absent: RECVPARSER_INVALID
    const SelfTestRow& m_row;
};

extern template class TestAPI_FPModule<MocWbfLink>;
extern template class TestAPI_FPModule<MocHidLink>;
extern template class TestAPI_FPModule<MocSerialLink>;
extern template class TestAPI_FPModule<MocQFortLink>;

class TestAPI_WBFFPModule : public TestAPI_FPModule<MocWbfLink> {
public:
    explicit TestAPI_WBFFPModule(BaseAPIEx_WBFKey* binding) : TestAPI_FPModule(binding, kSelfTestRowWbf) {}
};

class TestAPI_HIDFPModule : public TestAPI_FPModule<MocHidLink> {
public:
    explicit TestAPI_HIDFPModule(BaseAPIEx_HIDKey* binding) : TestAPI_FPModule(binding, kSelfTestRowHid) {}
};

class TestAPI_SerialFPModule : public TestAPI_FPModule<MocSerialLink> {
public:
    explicit TestAPI_SerialFPModule(BaseAPIEx_SerialFPModule* binding)
        : TestAPI_FPModule(binding, kSelfTestRowSerial) {}
};

class TestAPI_QFortModule : public TestAPI_FPModule<MocQFortLink> {
public:
    explicit TestAPI_QFortModule(BaseAPIEx_QFortModule* binding) : TestAPI_FPModule(binding, kSelfTestRowQFort) {}
};
