// The Bluetooth e-wallet frame helpers (declared with the Bluetooth
// transport in BtEWallet.h): the e-wallet envelope with the transport's codes.
// They live with the protocol code because the envelope needs the ciphers.
#include <algorithm>
#include <cstring>
#include <new>

#include "AesEnvelope.h"
#include "BtEWallet.h"
#include "CommUtil.h"

namespace {

// Refuses any null pointer except out, a key of any length but AesEnvelope::KEY_LEN, and empty
// input; a null out is left for outputFits to handle as a size query.
bool envelopeArgsBad(const byte* key, size_t keyLength, const byte* iv, const byte* in, size_t inLength,
                     const size_t* ioOutLength)
{
    return key == nullptr || keyLength != AesEnvelope::KEY_LEN || iv == nullptr || in == nullptr || inLength == 0 ||
           ioOutLength == nullptr;
}

// The size rule of the helpers' output.
bool outputFits(byte* out, size_t* ioOutLength, size_t size, uint32_t* ret)
{
    // A null out asks for the size: *ioOutLength gets the needed size and DEVIO_OK is returned. A
    // buffer shorter than that size gives DEVIO_BUFFER_TOO_SMALL along with the needed size. In
    // both cases false tells the caller to stop.
    if (out == nullptr || *ioOutLength < size) {
        *ret = out == nullptr ? DEVIO_OK : DEVIO_BUFFER_TOO_SMALL;
        *ioOutLength = size;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

uint32_t BtEWallet_Inner_SendData_Encrypt(const byte* key, size_t keyLength, const byte* iv, size_t, const byte* in,
                                          size_t inLength, byte* out, size_t* ioOutLength)
{
    // Input above AesEnvelope::MAX_DATA is refused before sealedSize is computed.
    if (envelopeArgsBad(key, keyLength, iv, in, inLength, ioOutLength) || inLength > AesEnvelope::MAX_DATA)
        return DEVIO_ARGUMENTBAD;
    const size_t size = AesEnvelope::sealedSize(inLength);
    uint32_t ret = DEVIO_OK;
    if (!outputFits(out, ioOutLength, size, &ret)) return ret;
    ret = AesEnvelope::seal(key, iv, in, inLength, out);
    // A nonzero cipher code is mapped to a transport code, and *ioOutLength is left as outputFits
    // found it.
    if (ret != 0) return DEVComm_CommUtilRetConvert(ret);
    *ioOutLength = size;
    return DEVIO_OK;
}

uint32_t BtEWallet_Inner_ReceiveData_Decrypt(const byte* key, size_t keyLength, const byte* iv, size_t,
                                             const byte* in, size_t inLength, byte* out, size_t* ioOutLength)
{
    if (envelopeArgsBad(key, keyLength, iv, in, inLength, ioOutLength)) return DEVIO_ARGUMENTBAD;
    WipedBuffer data;
    uint32_t cipherCode = 0;
    AesEnvelope::OpenResult r;
    // Allocation inside open can throw; the exception must not leave through these extern "C"
    // functions, so it becomes DEVIO_HOST_MEMORY.
    try {
        r = AesEnvelope::open(key, iv, in, inLength, data, &cipherCode);
    } catch (const std::bad_alloc&) {
        return DEVIO_HOST_MEMORY;
    }
    if (r == AesEnvelope::OpenResult::CipherError) return DEVComm_CommUtilRetConvert(cipherCode);
    if (r == AesEnvelope::OpenResult::BadEnvelope) return DEVIO_RECEIVE_DATA_INVALID;
    uint32_t ret = DEVIO_OK;
    // The plaintext's size is known only after opening, so a size query or a short buffer still
    // costs one full decryption. An empty plaintext copies nothing and sets *ioOutLength to 0.
    if (outputFits(out, ioOutLength, data.size(), &ret)) {
        if (!data.empty()) std::memcpy(out, data.data(), data.size());
        *ioOutLength = data.size();
    }
    return ret;
}

}  // extern "C"
