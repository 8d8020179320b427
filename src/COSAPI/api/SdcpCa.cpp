// The CA certificates in force for the secure-connection modules. See SdcpCa.h.
#include "SdcpCa.h"

#include <atomic>

#include "CommUtil.h"

namespace sdcpca {

namespace {

// Constant-initialised: a test program's static initialiser may set it
// before or after this file's statics are set up.
std::atomic<const SdcpCaCertificates*> g_forTesting{nullptr};

constexpr uint32_t kLogError = 1;

}  // namespace

SdcpCaCertificates inForce() {
    const SdcpCaCertificates* seam = g_forTesting.load(std::memory_order_acquire);
    return seam != nullptr ? *seam : kBuiltIn;
}

uint32_t require(const char* operation, SdcpCaCertificates* out) {
    const SdcpCaCertificates certs = inForce();
    if (certs.intermediate != nullptr && certs.intermediateLen != 0 && certs.root != nullptr && certs.rootLen != 0) {
        *out = certs;
        return COSRet::OK;
    }
    COS_LOG(kLogError,
            "%s refused: this build carries no SDCP CA certificates; configure it with COS_SDCP_CA_INTERMEDIATE and "
            "COS_SDCP_CA_ROOT (the DER files of the published intermediate and root CA)",
            operation);
    return COSRet::CERT_NOT_FOUND;
}

const SdcpCaCertificates* setForTesting(const SdcpCaCertificates* certs) {
    return g_forTesting.exchange(certs, std::memory_order_acq_rel);
}

}  // namespace sdcpca
