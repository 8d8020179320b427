/*
 * Runs fingerprint-module self-tests and a device check over the WBF key binding. testSM4 and
 * testSM2 check the binding and parser, then go through selfTest. selfTest sends one SELF_TEST
 * command whose single data byte names the test, then copies the answer data out. checkDeviceValid
 * sends DEVICE_VALID only when the binding's feature record asks for it. Every exchange uses the
 * binding's current crypt record, m_cryptInUse.
 */
#include "TestAPI_WBFFPModule.h"

#include "BaseAPIEx_WBFKey.h"
#include "COSFeature_FPModule.h"
#include "CmdSet.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "RecvParser.h"

TestAPI_WBFFPModule::TestAPI_WBFFPModule(BaseAPIEx_WBFKey* binding)
    : m_baseAPI(binding), m_recvParser(new RecvParser_SModule()) {}

TestAPI_WBFFPModule::~TestAPI_WBFFPModule() = default;

// Makes no binding check of its own and reads m_baseAPI->m_cryptInUse, so callers must check
// m_baseAPI first, as testSM4 and testSM2 do.
uint32_t TestAPI_WBFFPModule::selfTest(void* handle, _cosDeviceContext* ctx, uint8_t which, uint8_t* out,
                                       size_t* ioLen) {
    CmdSet_SModule answer;
    const uint32_t rv = SModule_Exchange(m_baseAPI, handle, ctx, m_baseAPI->m_cryptInUse, SModuleTestCmd::SELF_TEST,
                                         &which, 1, answer, true);
    // With a null ioLen the exchange's code is the result and the answer data is dropped, which is
    // how testSM4 runs.
    if (rv != COSRet::OK || ioLen == nullptr) return rv;
    return CmdSet_CopyOut(answer.m_inData, answer.m_inLen, out, ioLen);
}

uint32_t TestAPI_WBFFPModule::testSM4(void* handle, _cosDeviceContext* ctx, uint8_t mode) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    // Any non-zero mode picks the same test byte, so modes 1 and 0xFF behave alike.
    return selfTest(handle, ctx, mode != 0 ? SModuleTestCmd::SELF_TEST_SM4_NONZERO : SModuleTestCmd::SELF_TEST_SM4_ZERO,
                    nullptr, nullptr);
}

uint32_t TestAPI_WBFFPModule::testSM2(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* ioLen) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    // The length is required: without it the answer could not be returned.
    if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
    return selfTest(handle, ctx, SModuleTestCmd::SELF_TEST_SM2, out, ioLen);
}

uint32_t TestAPI_WBFFPModule::checkDeviceValid(void* handle, _cosDeviceContext* ctx) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    const COSFeature_FPModule* feature = m_baseAPI->m_feature;
    // With no feature record, or with its deviceCheck off, the device counts as valid and nothing
    // is sent.
    if (feature == nullptr || !feature->deviceCheck) return COSRet::OK;
    // Status only: the answer keeps no buffer.
    CmdSet_SModule answer;
    return SModule_Exchange(m_baseAPI, handle, ctx, m_baseAPI->m_cryptInUse, SModuleTestCmd::DEVICE_VALID, nullptr, 0,
                            answer, false);
}
