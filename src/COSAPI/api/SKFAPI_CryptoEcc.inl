// Template bodies of the SKF cryptographic commands: ECC key pairs,
// signatures, session-key export, external ECC operations, key agreement,
// and the session keys themselves (import, set, destroy).
// Included through SKFAPI_Crypto.inl; see there for how a slot is built.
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
uint32_t SKFAPI_Family<F>::destroySessionKey(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t) {
    return notBuilt();
}
