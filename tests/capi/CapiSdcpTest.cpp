// SDCP record builders and their releasers (run under the sanitizers for
// leaks and stray accesses).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "COSAPI.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns n bytes counting up from seed and wrapping modulo 256; for example, bytes(4, 254) gives
// 254, 255, 0, 1. Different seeds keep different blobs distinguishable.
Bytes bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

// The ASSERTs end only this helper, but they stop it before the data is read. A null blob or a
// wrong length therefore never leads to a read past the blob.
void expectBlob(const _COSAPI_DATA_BLOB* blob, const Bytes& want) {
    ASSERT_NE(blob, nullptr);
    ASSERT_EQ(blob->len, want.size());
    EXPECT_EQ(Bytes(blob->data, blob->data + blob->len), want);
}

TEST(CapiSdcp, HandshakeHostCopiesBothItemsAndFreesToNull) {
    Bytes a = bytes(32, 1), b = bytes(17, 100);
    _COSAPI_SDCP_Handshake_Host* host = nullptr;
    ASSERT_EQ(COSAPI_SDCP_Handshake_Host_New(a.data(), a.size(), b.data(), b.size(), &host), 0u);
    // The source is zeroed after the build, and the blob must still equal a fresh bytes(32, 1).
    // This shows the record holds its own copy.
    a.assign(a.size(), 0);  // the record holds copies
    expectBlob(host->hostItem1, bytes(32, 1));
    expectBlob(host->hostItem2, b);
    // Free sets the caller's pointer to NULL. Freeing that NULL again, or passing no pointer at
    // all, is refused with ARGUMENTBAD.
    EXPECT_EQ(COSAPI_SDCP_Handshake_Host_Free(&host), 0u);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(COSAPI_SDCP_Handshake_Host_Free(&host), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_SDCP_Handshake_Host_Free(nullptr), COSRet::ARGUMENTBAD);
}

TEST(CapiSdcp, BuildersRefuseMissingInputsAndLeaveOutUnchanged) {
    const Bytes a = bytes(4, 1);
    auto* sentinel = reinterpret_cast<_COSAPI_SDCP_Handshake_Host*>(0x77);
    _COSAPI_SDCP_Handshake_Host* host = sentinel;
    // A zero length counts as a missing input, just as NULL data does.
    EXPECT_EQ(COSAPI_SDCP_Handshake_Host_New(a.data(), 4, a.data(), 0, &host), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_SDCP_Handshake_Host_New(nullptr, 4, a.data(), 4, &host), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_SDCP_Handshake_Host_New(a.data(), 4, a.data(), 4, nullptr), COSRet::ARGUMENTBAD);
    // The sentinel address is never dereferenced. It only shows that a refused build leaves the
    // out pointer as it was.
    EXPECT_EQ(host, sentinel);

    _COSAPI_SDCP_Reconnect_Host* rh = nullptr;
    _COSAPI_SDCP_Reconnect_Device* rd = nullptr;
    EXPECT_EQ(COSAPI_SDCP_Reconnect_Host_New(a.data(), 0, &rh), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_SDCP_Reconnect_Device_New(nullptr, 4, &rd), COSRet::ARGUMENTBAD);
    EXPECT_EQ(rh, nullptr);
    EXPECT_EQ(rd, nullptr);

    // Any one of the ten device inputs missing.
    std::vector<Bytes> p;
    // Ten inputs of sizes 8 to 17, each with its own seed (i * 16).
    for (uint8_t i = 0; i < 10; ++i) p.push_back(bytes(8 + i, static_cast<uint8_t>(i * 16)));
    for (size_t missing = 0; missing < 10; ++missing) {
        std::vector<const uint8_t*> d;
        std::vector<size_t> l;
        for (size_t i = 0; i < 10; ++i) {
            d.push_back(p[i].data());
            // The missing input keeps a non-NULL pointer and only its length is 0, so the builder
            // must refuse on the length alone.
            l.push_back(i == missing ? 0 : p[i].size());
        }
        _COSAPI_SDCP_Handshake_Device* dev = nullptr;
        EXPECT_EQ(COSAPI_SDCP_Handshake_Device_New(d[0], l[0], d[1], l[1], d[2], l[2], d[3], l[3], d[4], l[4], d[5],
                                                   l[5], d[6], l[6], d[7], l[7], d[8], l[8], d[9], l[9], &dev),
                  COSRet::ARGUMENTBAD)
            << missing;
        EXPECT_EQ(dev, nullptr);
    }
}

TEST(CapiSdcp, HandshakeDeviceFillsTenBlobsInMemberOrder) {
    // Members that differ in size show a swap as a length mismatch. Members of equal size, such as
    // the two 65s, are told apart by their seed (i * 20).
    const size_t sizes[10] = {70, 71, 300, 301, 65, 65, 32, 64, 64, 32};
    std::vector<Bytes> p;
    for (size_t i = 0; i < 10; ++i) p.push_back(bytes(sizes[i], static_cast<uint8_t>(i * 20)));
    _COSAPI_SDCP_Handshake_Device* dev = nullptr;
    ASSERT_EQ(COSAPI_SDCP_Handshake_Device_New(p[0].data(), p[0].size(), p[1].data(), p[1].size(), p[2].data(),
                                               p[2].size(), p[3].data(), p[3].size(), p[4].data(), p[4].size(),
                                               p[5].data(), p[5].size(), p[6].data(), p[6].size(), p[7].data(),
                                               p[7].size(), p[8].data(), p[8].size(), p[9].data(), p[9].size(), &dev),
              0u);
    // Listed in the order the builder takes its arguments, so input i must land in member i.
    const _COSAPI_DATA_BLOB* members[10] = {dev->deviceItem1, dev->deviceItem2, dev->caCert1,    dev->caCert2,
                                            dev->publicKey1,  dev->publicKey2,  dev->hash,       dev->signature1,
                                            dev->signature2,  dev->finalItem};
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        expectBlob(members[i], p[i]);
    }
    EXPECT_EQ(COSAPI_SDCP_Handshake_Device_Free(&dev), 0u);
    EXPECT_EQ(dev, nullptr);
}

TEST(CapiSdcp, ReconnectRecordsRoundTrip) {
    const Bytes item = bytes(32, 9);
    _COSAPI_SDCP_Reconnect_Host* rh = nullptr;
    _COSAPI_SDCP_Reconnect_Device* rd = nullptr;
    ASSERT_EQ(COSAPI_SDCP_Reconnect_Host_New(item.data(), item.size(), &rh), 0u);
    ASSERT_EQ(COSAPI_SDCP_Reconnect_Device_New(item.data(), item.size(), &rd), 0u);
    expectBlob(rh->hostItem, item);
    expectBlob(rd->deviceItem, item);
    EXPECT_EQ(COSAPI_SDCP_Reconnect_Host_Free(&rh), 0u);
    EXPECT_EQ(COSAPI_SDCP_Reconnect_Device_Free(&rd), 0u);
    EXPECT_EQ(rh, nullptr);
    EXPECT_EQ(rd, nullptr);
    EXPECT_EQ(COSAPI_SDCP_Reconnect_Device_Free(&rd), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_SDCP_Reconnect_Host_Free(&rh), COSRet::ARGUMENTBAD);
}

TEST(CapiSdcp, FreeReleasesPartlyBuiltRecords) {
    // Only some members set (as a build that stopped half-way leaves it): the
    // set members and the record go, nothing leaks.
    const Bytes item = bytes(5, 3);
    // A record created with new and value-initialised has every member NULL. Free must skip the
    // NULL members and release only the blobs that were created.
    auto* dev = new _COSAPI_SDCP_Handshake_Device{};
    ASSERT_EQ(COSAPI_DataBlob_New(&dev->deviceItem1), 0u);
    ASSERT_EQ(COSAPI_DataBlob_Set(dev->deviceItem1, item.data(), item.size()), 0u);
    ASSERT_EQ(COSAPI_DataBlob_New(&dev->hash), 0u);  // an empty blob
    ASSERT_EQ(COSAPI_DataBlob_New(&dev->finalItem), 0u);
    EXPECT_EQ(COSAPI_SDCP_Handshake_Device_Free(&dev), 0u);
    EXPECT_EQ(dev, nullptr);

    auto* host = new _COSAPI_SDCP_Handshake_Host{};
    ASSERT_EQ(COSAPI_DataBlob_New(&host->hostItem2), 0u);
    EXPECT_EQ(COSAPI_SDCP_Handshake_Host_Free(&host), 0u);
    EXPECT_EQ(host, nullptr);

    // A record with no member set at all is still released, and the pointer is set to NULL.
    auto* rh = new _COSAPI_SDCP_Reconnect_Host{};
    EXPECT_EQ(COSAPI_SDCP_Reconnect_Host_Free(&rh), 0u);
    EXPECT_EQ(rh, nullptr);
}

}  // namespace
