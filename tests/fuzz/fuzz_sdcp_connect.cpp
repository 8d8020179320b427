// The SDCP connect answer: optionally unscrambled with a fixed seed, then cut
// into the device record. Every accepted answer must give a record whose
// fields lie inside the answer, with the CA certificates in force (the test
// CA this program carries) as blobs 3 and 4; every refused one must hand out
// no record.
//
// Input: [flags][answer bytes]; flags bit 0: unscramble first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "COSAPI_SDCP.h"
#include "COSCommon.h"
#include "FPAPI_WBFMOCSecureFPModule.h"
#include "FuzzCommon.h"
#include "SdcpCa.h"

using fuzz::Bytes;

namespace {

const uint8_t kSeed[8] = {0x5E, 0xED, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};

Bytes answer(size_t n, size_t m, size_t extra) {
    Bytes a(1 + n + 2 + m + 322 + extra, 0x5A);
    a[0] = static_cast<uint8_t>(n);
    a[1 + n] = static_cast<uint8_t>(m >> 8);
    a[2 + n] = static_cast<uint8_t>(m);
    return a;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (uint8_t flags : {0, 1}) {
        for (const Bytes& a : {answer(32, 500, 0), answer(32, 500, 43), answer(0, 10, 0), answer(4, 0, 0),
                               Bytes(20, 1), Bytes(856, 0x20)}) {
            Bytes s{flags};
            s.insert(s.end(), a.begin(), a.end());
            out.push_back(s);
        }
    }
    return out;
}

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const _COSAPI_DATA_BLOB* b, const uint8_t* p, size_t n) {
    return b != nullptr && b->len == n && std::memcmp(b->data, p, n) == 0;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Bytes a(data + 1, data + size);
    if ((data[0] & 1) != 0 && !a.empty())
        check(FPAPI_WBFMOCSecureFPModule::cert_protect_decrypt(kSeed, a.data(), a.size()) == COSRet::OK);
    _COSAPI_SDCP_Handshake_Device* d = nullptr;
    const uint32_t rv = FPAPI_WBFMOCSecureFPModule::parseConnectAnswer(a.data(), a.size(), &d);
    if (rv != COSRet::OK) {
        check(d == nullptr);
        check(rv == COSRet::RECEIVE_DATA_INVALID || rv == COSRet::ARGUMENTBAD);
        return 0;
    }
    check(d != nullptr);
    const size_t n = a[0];
    const size_t m = (static_cast<size_t>(a[n + 1]) << 8) | a[n + 2];
    check(a.size() >= n + 3 + m + 322);
    check(same(d->deviceItem1, a.data() + 1, n));
    check(same(d->deviceItem2, a.data() + n + 3, m));
    const SdcpCaCertificates ca = sdcpca::inForce();
    check(same(d->caCert1, ca.intermediate, ca.intermediateLen));
    check(same(d->caCert2, ca.root, ca.rootLen));
    check(same(d->finalItem, a.data() + n + 3 + m + 290, 32));
    COSAPI_SDCP_Handshake_Device_Free(&d);
    return 0;
}
