// Template bodies of the SKF cryptographic commands (slots 40-81). Every
// slot not built yet runs the skeleton's object checks and answers
// NOT_SUPPORTED.
//
// Building a slot:
//   1. Add its APDU to SkfOp::Id (before Count) and to SkfOp::kRows in
//      SKFAPI_Ops.cpp: CLA, INS, whether a data field and an Le go out, the
//      Le, and how the answer is read (None: status word only; Data: the
//      command reads the length itself; Exact / AtLeast n: checked here).
//   2. Replace its body below:
//        SkfCall<F> call(*this);              // framing record, Q9D4 tag
//        uint32_t rv = call.ready();          // binding, parser
//        if (rv != COSRet::OK) return rv;
//        ...argument checks (ARGUMENTBAD / the check slots' codes)...
//        ...build the data field (SkfBytes::putBE16 / putBE32)...
//        rv = call.exchange(h, ctx, SkfOp::X, p1, p2, field, len);  // or with an Le
//        if (rv != COSRet::OK) return rv;
//        ...read call.answer() / call.answerLen() into the outputs...
//      Lists go through SkfOp::listOut; secured commands through sendSecured;
//      secrets through SkfBytes::Secret (wiped).
#pragma once

#include "SKFAPI_Skeleton.inl"

template <class F>
uint32_t SKFAPI_Family<F>::genECCKeyPair(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::importECCKeyPair(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, uint32_t, uint32_t,
                                            const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                            size_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::eccSignData(void*, _cosDeviceContext*, uint16_t, uint16_t, uint8_t, const uint8_t*, size_t,
                                       const uint8_t*, size_t, uint32_t*, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::eccVerify(void*, _cosDeviceContext*, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                     size_t, const uint8_t*, size_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::eccExportSessionKey(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, const uint8_t*,
                                               size_t, uint32_t, uint32_t*, uint8_t*, size_t*, uint16_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::eccExportSessionKeyEx(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, uint32_t,
                                                 const uint8_t*, size_t, uint32_t*, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::extECCEncrypt(void*, _cosDeviceContext*, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                         size_t, uint32_t*, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::extECCDecrypt(void*, _cosDeviceContext*, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                         size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::extECCSign(void*, _cosDeviceContext*, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                      size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::generateAgreementDataWithECC(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t,
                                                        const uint8_t*, size_t, uint32_t*, uint8_t*, size_t*,
                                                        uint32_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::generateAgreementDataAndKeyWithECC(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t,
                                                              uint32_t, const uint8_t*, size_t, uint32_t,
                                                              const uint8_t*, size_t, const uint8_t*, size_t,
                                                              const uint8_t*, size_t, uint32_t*, uint8_t*, size_t*,
                                                              uint16_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::generateKeyWithECC(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, uint32_t,
                                              const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, const uint8_t*,
                                              size_t, uint16_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::exportPublicKey(void*, _cosDeviceContext*, uint16_t, uint16_t, uint8_t, uint8_t*, uint32_t*,
                                           uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::importSessionKey(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, uint8_t, uint32_t,
                                            const uint8_t*, size_t, uint16_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::importSymmKey(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, const uint8_t*,
                                         size_t, uint16_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::setSymmKey(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, const uint8_t*, size_t,
                                      uint16_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::encryptInit(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, uint32_t,
                                       const uint8_t*, size_t, uint32_t, uint32_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::encrypt(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                                   uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::encryptUpdate(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*,
                                         size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::encryptFinal(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                                        uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::decryptInit(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, uint32_t,
                                       const uint8_t*, size_t, uint32_t, uint32_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::decrypt(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                                   uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::decryptUpdate(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*,
                                         size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::decryptFinal(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                                        uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::digestInit(void*, _cosDeviceContext*, uint32_t, uint32_t, const uint8_t*, size_t,
                                      const uint8_t*, size_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::digest(void*, _cosDeviceContext*, uint32_t, const uint8_t*, size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::digestUpdate(void*, _cosDeviceContext*, const uint8_t*, size_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::digestFinal(void*, _cosDeviceContext*, uint32_t, const uint8_t*, size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::macInit(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, uint32_t, const uint8_t*,
                                   size_t, uint32_t, uint32_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::mac(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                               uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::macUpdate(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::macFinal(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                                    uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::destroySessionKey(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::genExtRSAKey(void*, _cosDeviceContext*, uint16_t, _COSAPI_SKF_RSAPRIVATEKEYBLOB*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::genRSAKeyPair(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::importRSAKeyPair(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, const uint8_t*,
                                            uint32_t, uint32_t, const uint8_t*, uint32_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::RSASignData(void*, _cosDeviceContext*, uint16_t, uint16_t, uint8_t, uint32_t, const uint8_t*,
                                       size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::RSAVerify(void*, _cosDeviceContext*, uint8_t, uint32_t, uint32_t, const uint8_t*, size_t,
                                     const uint8_t*, size_t, const uint8_t*, size_t) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::RSAExportSessionKey(void*, _cosDeviceContext*, uint16_t, uint16_t, uint32_t, uint32_t,
                                               const uint8_t*, size_t, uint8_t*, size_t*, uint16_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::RSAExportSessionKeyEx(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, uint32_t,
                                                 const uint8_t*, size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::extRSAPubKeyOperation(void*, _cosDeviceContext*, uint32_t, const uint8_t*, size_t,
                                                 const uint8_t*, size_t, uint8_t*, size_t*) {
    return notBuilt();
}

template <class F>
uint32_t SKFAPI_Family<F>::extRSAPriKeyOperation(void*, _cosDeviceContext*, _COSAPI_SKF_RSAPRIVATEKEYBLOB*,
                                                 const uint8_t*, size_t, uint8_t*, size_t*) {
    return notBuilt();
}
