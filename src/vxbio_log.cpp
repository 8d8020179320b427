#include "vxbio_log.h"

#include <cstdio>

#include "crypto/CommUtil_Crypto.h"

VXBioLogDigest VXBio_LogDigest(const void* data, size_t length)
{
    VXBioLogDigest out{};
    uint8_t digest[32] = {};
    size_t digestLength = sizeof(digest);
    if (data == nullptr ||
        CommUtil_sha256(static_cast<const uint8_t*>(data), length, digest, &digestLength) != 0 || digestLength < 8)
        return out;
    for (size_t i = 0; i < 8; ++i) snprintf(out.hex + 2 * i, 3, "%02x", digest[i]);
    return out;
}
