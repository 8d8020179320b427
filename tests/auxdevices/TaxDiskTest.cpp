// The tax-disk operations (TaxAPI_TaxDisk) through the disk's Tarn binding
// and the SCSI generic transport (device type 50) against the tax-disk
// personality, which decrypts each block under its own copy of the disk key
// and answers the APDUs from its own state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "COSCommon.h"
#include "ScsiSgSeam.h"
#include "TaxAPI_TaxDisk.h"
#include "TaxDiskPersonality.h"
#include "VendorConstants.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace R = COSRet;

// Head bytes then data, as one APDU.
Bytes join(std::initializer_list<uint8_t> head, const Bytes& data) {
    // The result is the head bytes followed by the data bytes, so an APDU header with Lc can be
    // built around a payload; for example, join({0x80, 0xA0, 0x00, 0x00, 0x40}, 64-byte key) is 69
    // bytes, and Lc 0x40 matches the 64 bytes that follow.
    Bytes out(head.size() + data.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(data.begin(), data.end(), out.begin() + static_cast<long>(head.size()));
    return out;
}

// Members are built in declaration order. That order is needed here: disk exists before target
// refers to it, and binding exists before tax takes its address.
class TaxDisk : public testing::Test {
protected:
    void SetUp() override {
        // The target is attached under kPath before connecting, since the connect below opens that
        // same path with device type 50.
        seam.attach(kPath, target);
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 50;
        // snprintf copies kPath into the fixed-size name field and always NUL-terminates it,
        // cutting the path if it were longer than the field.
        std::snprintf(e.name, sizeof e.name, "%s", kPath);
        // If the connect fails, the assertion ends the test with h still nullptr, and TearDown
        // then skips the disconnect.
        ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &h), 0u);
        // Every tax call below passes ctx, so each exchange with the disk runs under this 2000 ms
        // timeout.
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 2000;
    }
    void TearDown() override {
        if (h != nullptr) DeviceIo_DisConnect_Ex(h, nullptr);
    }
    // The APDUs the disk got since the last call.
    std::vector<Bytes> seen() {
        // Taking the list and then clearing it means each check sees only the APDUs from calls
        // since the previous seen(). Calling seen() alone simply discards them.
        auto a = disk.apdus();
        disk.clearApdus();
        return a;
    }
    Bytes key64() const {
        Bytes k(64);
        // The key bytes run 0xA0, 0xA1, ... up to 0xA0 + 63 = 0xDF, so they fit in uint8_t and are
        // easy to spot in the APDU.
        for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
        return k;
    }

    static constexpr const char* kPath = "/emulated/taxdisk";
    scsiemu::TaxDiskPersonality disk{vendorDiskSettings().key1};
    scsiemu::ScsiTargetEmulator target{disk};
    scsiemu::ScsiSgSeam seam;
    _deviceIoHandle* h = nullptr;
    _cosDeviceContext ctx{};
    // binding is declared before tax because tax is built with binding's address.
    BaseAPIEx_TarnVX binding;
    TaxAPI_TaxDisk tax{&binding};
};

TEST_F(TaxDisk, ChallengeLengths) {
    Bytes out(256, 0);
    ASSERT_EQ(tax.getChallenge(h, &ctx, out.data(), 8), R::OK);
    // A length of 8 goes out as Le 0x08 in a five-byte case-2 APDU.
    EXPECT_EQ(seen(), (std::vector<Bytes>{{0x80, 0x84, 0x00, 0x00, 0x08}}));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), disk.lastChallenge());
    // out[8] staying zero shows that only the 8 requested bytes were written.
    EXPECT_EQ(out[8], 0);
    ASSERT_EQ(tax.getChallenge(h, &ctx, out.data(), 256), R::OK);
    // A length of 256 is sent as Le 0x00, because a short APDU encodes 256 as zero.
    EXPECT_EQ(seen(), (std::vector<Bytes>{{0x80, 0x84, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(out, disk.lastChallenge());
    // Refused before anything is sent.
    EXPECT_EQ(tax.getChallenge(h, &ctx, out.data(), 257), R::ARGUMENTBAD);
    EXPECT_EQ(tax.getChallenge(h, &ctx, nullptr, 8), R::ARGUMENTBAD);
    EXPECT_TRUE(seen().empty());
    // A disk that answers short: nothing past its answer is handed out.
    disk.shortenChallenge(1);
    Bytes guard(16, 0xEE);
    // The disk answers with fewer bytes than asked for, and the call reports RECEIVE_DATA_INVALID
    // instead of handing back a partial challenge.
    EXPECT_EQ(tax.getChallenge(h, &ctx, guard.data(), 8), R::RECEIVE_DATA_INVALID);
    EXPECT_EQ(guard, Bytes(16, 0xEE));
}

TEST_F(TaxDisk, KeyAndExports) {
    Bytes key = key64();
    Bytes k63(key.begin(), key.end() - 1), k65 = key;
    k65.push_back(0);
    // Only exactly 64 bytes is accepted: 63 bytes, 65 bytes and a null key are all refused without
    // an APDU being sent.
    EXPECT_EQ(tax.initKey(h, &ctx, k63.data(), k63.size()), R::ARGUMENTBAD);
    EXPECT_EQ(tax.initKey(h, &ctx, k65.data(), k65.size()), R::ARGUMENTBAD);
    EXPECT_EQ(tax.initKey(h, &ctx, nullptr, 64), R::ARGUMENTBAD);
    EXPECT_TRUE(seen().empty());
    ASSERT_EQ(tax.initKey(h, &ctx, key.data(), key.size()), R::OK);
    // The key goes in one INS A0 APDU with Lc 0x40 = 64, and the personality then holds the same
    // bytes.
    EXPECT_EQ(seen(), std::vector<Bytes>{join({0x80, 0xA0, 0x00, 0x00, 0x40}, key)});
    EXPECT_EQ(disk.diskKey(), key);

    Bytes out(512);
    size_t len = 0;
    // The public key is read with Le 0x00 and comes back as 64 bytes.
    ASSERT_EQ(tax.readProtectPubKey(h, &ctx, out.data(), &len), R::OK);
    EXPECT_EQ(seen(), (std::vector<Bytes>{{0x80, 0xA2, 0x00, 0x00, 0x00}}));
    ASSERT_EQ(len, 64u);
    EXPECT_EQ(out[0], 0xC0);
    // The personality's key bytes run 0xC0 ^ i, so the last one is 0xC0 ^ 0x3F = 0xFF.
    EXPECT_EQ(out[63], 0xC0 ^ 63);

    const Bytes keys3(40, 0x3C);
    disk.setExportKeys(3, keys3);
    ASSERT_EQ(tax.exportKeys(h, &ctx, 3, out.data(), &len), R::OK);
    // The selector 3 is carried in P1.
    EXPECT_EQ(seen(), (std::vector<Bytes>{{0x80, 0xA4, 0x03, 0x00, 0x00}}));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), keys3);
    // Selector 4 is out of range and a null length is refused; both fail before any exchange.
    EXPECT_EQ(tax.exportKeys(h, &ctx, 4, out.data(), &len), R::ARGUMENTBAD);
    EXPECT_EQ(tax.exportKeys(h, &ctx, 0, out.data(), nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(seen().empty());

    // A refusal is mapped and nothing is copied.
    disk.failWith(0xA2, 0x6983);
    len = 7;
    out.assign(512, 0x11);
    EXPECT_EQ(tax.readProtectPubKey(h, &ctx, out.data(), &len), R::DEV_PIN_LOCKED);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(out, Bytes(512, 0x11));
}

TEST_F(TaxDisk, AuthenticationRoad) {
    Bytes key = key64();
    ASSERT_EQ(tax.initKey(h, &ctx, key.data(), key.size()), R::OK);
    Bytes out(512);
    size_t len = 0;
    // Internal authentication: the disk proves it holds the key.
    const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
    // The internal-authentication answer must equal the personality's own digest of the nonce
    // under the key set above.
    ASSERT_EQ(tax.internalAuth(h, &ctx, nonce.data(), nonce.size(), out.data(), &len), R::OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)),
              scsiemu::TaxDiskPersonality::digest16(key, nonce));
    // Opening before the host has authenticated itself: the disk's 6982.
    EXPECT_EQ(tax.openDiskOffline(h, &ctx, nonce.data(), nonce.size(), out.data(), &len), R::DEV_NEED_PIN);
    // This discards the APDUs so far, so that a below holds only the challenge and the external
    // authentication.
    seen();

    uint8_t challenge[8];
    ASSERT_EQ(tax.getChallenge(h, &ctx, challenge, sizeof challenge), R::OK);
    // The host's proof is the 16-byte digest of the fresh 8-byte challenge; that length is why Lc
    // is 0x10 below.
    const Bytes proof = scsiemu::TaxDiskPersonality::digest16(key, Bytes(challenge, challenge + 8));
    const Bytes junk(5, 0xFF);
    // Types 1 and 2 are refused with a 5-byte first buffer; a.size() == 2 below shows they sent
    // nothing.
    EXPECT_EQ(tax.externalAuth(h, &ctx, 1, junk.data(), junk.size(), proof.data(), proof.size()), R::ARGUMENTBAD);
    EXPECT_EQ(tax.externalAuth(h, &ctx, 2, junk.data(), junk.size(), proof.data(), proof.size()), R::ARGUMENTBAD);
    // Type 0: the data is the second buffer, whatever the first holds.
    ASSERT_EQ(tax.externalAuth(h, &ctx, 0, junk.data(), junk.size(), proof.data(), proof.size()), R::OK);
    auto a = seen();
    ASSERT_EQ(a.size(), 2u);
    // a[0] is the challenge and a[1] is the external authentication: INS AE, with Lc 0x10 for the
    // 16 proof bytes.
    EXPECT_EQ(a[1], join({0x80, 0xAE, 0x00, 0x00, 0x10}, proof));

    ASSERT_EQ(tax.openDiskOnline(h, &ctx, nonce.data(), nonce.size(), out.data(), &len), R::OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)),
              scsiemu::TaxDiskPersonality::digest16(key, join({0xA8}, nonce)));
    seen();

    // The state is preset to all ones, so a call that failed to write it cannot pass as 0 or 1.
    uint32_t state = 0xFFFFFFFF;
    ASSERT_EQ(tax.getAuthState(h, &ctx, 2, &state), R::OK);
    EXPECT_EQ(state, 1u);
    ASSERT_EQ(tax.getAuthState(h, &ctx, 0, &state), R::OK);
    EXPECT_EQ(state, 1u);
    ASSERT_EQ(tax.getAuthState(h, &ctx, 1, &state), R::OK);
    EXPECT_EQ(state, 0u);
    // Each getAuthState is one B0 exchange, so the three reads above are three APDUs.
    EXPECT_EQ(seen().size(), 3u);
    // The selector is checked after B0 has been exchanged.
    state = 0x55;
    EXPECT_EQ(tax.getAuthState(h, &ctx, 3, &state), R::ARGUMENTBAD);
    EXPECT_EQ(seen(), (std::vector<Bytes>{{0x80, 0xB0, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(state, 0x55u);

    // INS B6 resets all three authentication bytes held by the disk.
    ASSERT_EQ(tax.clearAuthState(h, &ctx), R::OK);
    EXPECT_EQ(seen(), (std::vector<Bytes>{{0x80, 0xB6, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(disk.authState(), (std::array<uint8_t, 3>{0, 0, 0}));

    // Type 3 takes INS AF.
    ASSERT_EQ(tax.getChallenge(h, &ctx, challenge, sizeof challenge), R::OK);
    const Bytes proof3 = scsiemu::TaxDiskPersonality::digest16(key, Bytes(challenge, challenge + 8));
    // Type 3 needs no first buffer, so nullptr with length 0 is accepted.
    ASSERT_EQ(tax.externalAuth(h, &ctx, 3, nullptr, 0, proof3.data(), proof3.size()), R::OK);
    EXPECT_EQ(seen().back()[1], 0xAF);
    EXPECT_EQ(disk.authState()[2], 3);
}

TEST_F(TaxDisk, WorkMode) {
    // The mode goes as a single data byte with Lc 1, and the read asks for one byte with Le 1.
    ASSERT_EQ(tax.setWorkMode(h, &ctx, 0x05), R::OK);
    EXPECT_EQ(seen(), (std::vector<Bytes>{{0x80, 0xB8, 0x00, 0x00, 0x01, 0x05}}));
    uint8_t mode = 0;
    ASSERT_EQ(tax.getWorkMode(h, &ctx, &mode), R::OK);
    EXPECT_EQ(seen(), (std::vector<Bytes>{{0x80, 0xBA, 0x00, 0x00, 0x01}}));
    EXPECT_EQ(mode, 0x05);
    // A null output is refused before any exchange.
    EXPECT_EQ(tax.getWorkMode(h, &ctx, nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(seen().empty());
}

// With a null binding every operation answers BASEAPI_INVALID. The bound tax refuses
// importManagePubKey as NOT_SUPPORTED and a null nonce as ARGUMENTBAD, and none of these reach the
// disk.
TEST_F(TaxDisk, UnboundAndUnoffered) {
    TaxAPI_TaxDisk unbound(nullptr);
    uint8_t buf[512];
    size_t len = 0;
    uint32_t state = 0;
    uint8_t mode = 0;
    EXPECT_EQ(unbound.getChallenge(h, &ctx, buf, 8), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.initKey(h, &ctx, buf, 64), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.readProtectPubKey(h, &ctx, buf, &len), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.exportKeys(h, &ctx, 0, buf, &len), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.internalAuth(h, &ctx, buf, 4, buf, &len), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.openDiskOnline(h, &ctx, buf, 4, buf, &len), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.openDiskOffline(h, &ctx, buf, 4, buf, &len), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.externalAuth(h, &ctx, 0, buf, 1, buf, 1), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.getAuthState(h, &ctx, 0, &state), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.clearAuthState(h, &ctx), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.setWorkMode(h, &ctx, 1), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.getWorkMode(h, &ctx, &mode), R::BASEAPI_INVALID);
    EXPECT_EQ(tax.importManagePubKey(h, &ctx, buf, 64), R::NOT_SUPPORTED);
    EXPECT_EQ(tax.internalAuth(h, &ctx, nullptr, 4, buf, &len), R::ARGUMENTBAD);
    EXPECT_TRUE(seen().empty());
}

}  // namespace
