// Template bodies of the SKF cryptographic commands: symmetric ciphers, digests and MACs over session keys.
// Included through SKFAPI_Crypto.inl; see there for how a slot is built.
#pragma once

#include "SKFAPI_Skeleton.inl"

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
