// Factory tests. Every operation defaults to NOT_SUPPORTED.
#pragma once

#include "APICommon.h"

// Base for factory-test implementations. Any operation an implementation does not override answers
// NOT_SUPPORTED and ignores its arguments.
class TestAPI {
public:
    TestAPI() = default;
    TestAPI(const TestAPI&) = delete;
    TestAPI& operator=(const TestAPI&) = delete;
    // Virtual, so deleting through a TestAPI pointer runs the implementation's destructor.
    virtual ~TestAPI() = default;

    virtual uint32_t testSM4(void*, _cosDeviceContext*, uint8_t /*mode*/) { return COSRet::NOT_SUPPORTED; }
    virtual uint32_t testSM2(void*, _cosDeviceContext*, uint8_t* /*out*/, size_t* /*len*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t checkDeviceValid(void*, _cosDeviceContext*) { return COSRet::NOT_SUPPORTED; }
    // The data buffer has no length argument of its own.
    virtual uint32_t writeIndexFile(void*, _cosDeviceContext*, uint8_t /*type*/, uint16_t /*index*/,
                                    uint8_t* /*data*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t getQuantumKeyUsage(void*, _cosDeviceContext*, uint8_t /*type*/, uint32_t* /*usage*/) {
        return COSRet::NOT_SUPPORTED;
    }
};
