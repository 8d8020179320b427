/*
 * Gives log lines a short SHA-256 prefix of some bytes and the text of an errno, each returned by
 * value in a fixed-size buffer.
 */
#include "vxbio_log.h"

#include <cstdio>
#include <cstring>

#include "crypto/CommUtil_Crypto.h"

VXBioLogDigest VXBio_LogDigest(const void* data, size_t length)
{
    VXBioLogDigest out{};
    uint8_t digest[32] = {};
    size_t digestLength = sizeof(digest);
    // On null data or a failed hash, the hex stays empty.
    if (data == nullptr ||
        CommUtil_sha256(static_cast<const uint8_t*>(data), length, digest, &digestLength) != 0 || digestLength < 8)
        return out;
    // Each call writes two digits and a terminator; i = 7 writes at 14..16, the last byte of hex.
    for (size_t i = 0; i < 8; ++i) snprintf(out.hex + 2 * i, 3, "%02x", digest[i]);
    return out;
}

VXBioErrnoText VXBio_ErrnoText(int error)
{
    VXBioErrnoText out{};
    // The GNU strerror_r: the text may be a static string instead of the buffer.
    const char* text = strerror_r(error, out.text, sizeof(out.text));
    // The static text is copied in, so the result never points outside itself.
    if (text != out.text) snprintf(out.text, sizeof(out.text), "%s", text);
    return out;
}
