// Byte-order and byte-buffer helpers.
#include "CommUtil.h"

extern "C" {

uint32_t CommUtil_IsLittleEndian(void)
{
    // The library treats the host as little-endian (both supported targets are).
    return 1;
}

void CommUtil_ReverseData(byte* data, size_t length)
{
    if (data == nullptr || length < 2) return;
    for (size_t i = 0; i < length / 2; ++i) {
        byte t = data[i];
        data[i] = data[length - 1 - i];
        data[length - 1 - i] = t;
    }
}

uint32_t CommUtil_XorData(const byte* a, size_t aLength, const byte* b, size_t bLength, byte* out,
                          size_t* ioOutLength)
{
    if (a == nullptr || b == nullptr || out == nullptr || ioOutLength == nullptr) return COMMUTIL_ARGUMENTBAD;
    if (aLength != bLength || *ioOutLength < aLength) return COMMUTIL_ARGUMENTBAD;
    // Byte by byte, so out may be a or b itself.
    for (size_t i = 0; i < aLength; ++i) out[i] = static_cast<byte>(a[i] ^ b[i]);
    *ioOutLength = aLength;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Inner_EntryStub(const void* p, size_t n)
{
    return (p != nullptr && n != 0) ? COMMUTIL_OK : COMMUTIL_ARGUMENTBAD;
}

uint32_t CommUtil_Inner_ExitStub(const void* p, size_t n)
{
    return (p != nullptr && n != 0) ? COMMUTIL_OK : COMMUTIL_ARGUMENTBAD;
}

}  // extern "C"
