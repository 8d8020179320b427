// Self-tests of the fingerprint module on vendor-class USB: the module's SM4
// and SM2 engines, and the device-validity check of modules that offer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "RecvParser.h"
#include "TestAPI.h"

class BaseAPIEx_WBFKey;

namespace SModuleTestCmd {
constexpr uint8_t DEVICE_VALID = 0x08;
constexpr uint8_t SELF_TEST = 0xFE;          // one data byte selects the test
constexpr uint8_t SELF_TEST_SM2 = 0x00;
constexpr uint8_t SELF_TEST_SM4_NONZERO = 0x01;  // testSM4 with a non-zero mode
constexpr uint8_t SELF_TEST_SM4_ZERO = 0x02;     // testSM4 with mode 0
}  // namespace SModuleTestCmd

class TestAPI_WBFFPModule : public TestAPI {
public:
    explicit TestAPI_WBFFPModule(BaseAPIEx_WBFKey* binding);  // borrowed
    ~TestAPI_WBFFPModule() override;

    uint32_t testSM4(void* handle, _cosDeviceContext* ctx, uint8_t mode) override;
    // The module's answer, two-call style (null out: length only).
    uint32_t testSM2(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* ioLen) override;
    // Sent only when the module's decoded features say it answers it;
    // otherwise success without sending.
    uint32_t checkDeviceValid(void* handle, _cosDeviceContext* ctx) override;

    BaseAPIEx_WBFKey* binding() const { return m_baseAPI; }

protected:
    uint32_t selfTest(void* handle, _cosDeviceContext* ctx, uint8_t which, uint8_t* out, size_t* ioLen);

    BaseAPIEx_WBFKey* m_baseAPI;
    std::unique_ptr<RecvParser_SModule> m_recvParser;  // absent: RECVPARSER_INVALID
};
