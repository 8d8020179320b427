// Template bodies of the SKF cryptographic commands: RSA key generation and
// import, signatures, session-key export and external RSA operations.
// Included through SKFAPI_Crypto.inl; see there for how a slot is built.
#pragma once

#include "SKFAPI_Skeleton.inl"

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
