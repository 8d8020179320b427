// Device management of the HID e-wallets: raw pass-through, encrypted while
// the channel is open, and the channel itself.
//
// Opening (setCommCryptKey with a 32-byte key): the wallet's public modulus
// M (80 4A) and its signature S (80 4E, RSA PKCS#1 v1.5 SHA-256) are read;
// S must verify under the root public key in force (VendorConstants.h). The
// key then travels in 80 7A as the block 00 | 32 | key | BB ... (256 bytes)
// whose first m bytes (m = length of M) are raw-RSA encrypted under M, e =
// 65537. The wallet's answer byte 0 minus 0x40 is the channel byte; from then
// on the binding seals every frame in AES-256-CBC under the key with a zero
// IV. Closing (no key) sends 80 7B. Both travel in clear. A closed channel
// leaves no key in the binding: closing wipes it, and so does the end of the
// connection (uninitdevice), whatever the wallet answered to its 80 7B.
//
// The channel state lives in the binding (its m_cryptInUse and m_crypt):
// every user of the connection sees it. Keys and decrypted frames are never
// logged.
#pragma once

#include "BaseAPIEx_HIDEWallet.h"
#include "DevAPI_HIDKey.h"

class DevAPI_HIDEWallet : public DevAPI_HIDDevice<BaseAPIEx_HIDEWallet> {
public:
    static constexpr size_t CHANNEL_KEY_LEN = 32;
    static constexpr size_t RSA_MAX = 256;  // modulus and signature buffers
    static constexpr uint8_t CHANNEL_BYTE_BASE = 0x40;

    explicit DevAPI_HIDEWallet(BaseAPIEx_HIDEWallet* binding) : DevAPI_HIDDevice(binding) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override { return KeyExchange::storeMask(mask, 0); }
    uint32_t getDeviceInfo(void*, _cosDeviceContext*, uint32_t, _COSAPI_DevInfo*) override {
        return COSRet::NOT_SUPPORTED;
    }
    // Null key or length 0: close. Else open with a 32-byte key (another
    // length, or a key the wallet's block cannot carry: ARGUMENTBAD, nothing
    // changed). A modulus or signature over 256 bytes: RECEIVE_DATA_INVALID;
    // a modulus the root key did not sign: CRYPTO_FAIL; the channel stays as
    // it was on every failure.
    uint32_t setCommCryptKey(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t len) override;
    uint32_t getCommCryptState(void* handle, _cosDeviceContext* ctx, uint8_t* active) override;
    uint32_t sendCommand(void* handle, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen, uint8_t* out,
                         size_t* outLen) override;

protected:
    // With the channel open, 80 7B (in clear); its failure is the first one
    // uninitdevice returns, the transport closes all the same, and the
    // channel is dropped either way.
    uint32_t closeDown(void* handle, _cosDeviceContext* ctx) override;

private:
    uint32_t closeChannel(void* handle, _cosDeviceContext* ctx);
    // Back to plaintext, the channel key wiped from the binding.
    void dropChannel();
    uint32_t openChannel(void* handle, _cosDeviceContext* ctx, const uint8_t* key, size_t len);
};
