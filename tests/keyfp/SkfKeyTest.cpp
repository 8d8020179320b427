// The SKF-key fingerprint operations: the SPI-bridged key through the
// scripted test transport (device type 119 has no transport of its own) with
// the APDU-level key behind the bridge, and the serial key through the real
// serial transport on a pseudo-terminal, its module frames under the
// channel key. The rules every SKF family shares are tested on the SPI key.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "CommUtil.h"
#include "FPAPI_SKFKey.h"
#include "FpKeyApduPeer.h"
#include "KeyFpFlows.h"
#include "ScriptedTransport.h"
#include "harness/PtyHarness.h"
#include "serial/PtyPort.h"

namespace {

using namespace keyfp;
using fpemu::FpKeyApduPeer;
using fpemu::KeyDialect;
using scripted::Call;
using scripted::Reply;
using scripted::Transport;

// The user device type that SetUp installs the scripted transport under and TearDown removes; the
// handle built from it is the one that h() hands to every call.
constexpr uint32_t kSpiKeyType = 119;

// Each test gets a fresh key peer, a bridge in front of it and an API bound to the SPI binding.
// The scripted transport turns each call into one bridge transfer, so the APDUs that reached the
// key can be read back with sent() and reset with clear().
class SpiSkfKey : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this, so every exchange of the installed type reaches this fixture's
        // bridge; the test stops unless the install returns 0.
        ASSERT_EQ(Transport::instance().install(kSpiKeyType,
                                                [this](const Call& c) {
                                                    Reply r;
                                                    // A write-mode call hands its input to the bridge,
                                                    // and any other call asks it for up to the caller's
                                                    // capacity; whatever the bridge returns becomes the
                                                    // reply bytes.
                                                    r.bytes = bridge.transfer(c.mode == DEVCTX_MODE_WRITE, c.in,
                                                                              c.outCapacity);
                                                    return r;
                                                }),
                  0u);
        // A no-op sleep lets any pause the binding asks for return at once.
        binding.m_sleepMs = [](uint64_t) {};
        handle = Transport::handle(kSpiKeyType);
    }
    // Removes the registration so that the next test's SetUp installs type 119 again, capturing
    // its own fixture.
    void TearDown() override { DeviceIo_DeleteUserDeviceType(kSpiKeyType); }

    std::vector<Bytes> sent() { return key.apdus(); }
    void clear() { key.clearApdus(); }
    // The API takes the handle as an opaque pointer, so this passes the address of the fixture's
    // member.
    void* h() { return &handle; }

    // Members are built in declaration order: the bridge is made from key and api from the
    // binding's address, so each must stay below what it uses.
    FpKeyApduPeer key{KeyDialect::Skf};
    fpemu::SpiKeyBridge bridge{key};
    BaseAPIEx_SPIKey binding;
    FPAPI_SKFSPIKey api{&binding};
    _deviceIoHandle handle{};
    _cosDeviceContext ctx = timedContext(2000);
};

// Runs the shared slot flow through the scripted transport and the bridge; the test then requires
// that the bridge met no malformed frame along the way.
TEST_F(SpiSkfKey, EnrolsVerifiesListsAndDeletesThroughTheBridge) {
    slotFlow(api, h(), &ctx, key.finger(), true);
    EXPECT_EQ(bridge.badFrames(), 0u);
}

// Each API call here must produce exactly one APDU, and the expected list holds them in call
// order. The count pointer on the first call points to a temporary 0 that lives until the end of
// that statement, which is enough because a waiting state writes no results.
TEST_F(SpiSkfKey, ApdusAsTheKeyReadsThem) {
    key.scriptStates({0xE0});
    EXPECT_EQ(api.getVerifyFPState(h(), &ctx, nullptr, nullptr, std::make_unique<size_t>(0).get()),
              COSRet::DEV_WAITING);
    const _COSAPI_FPRecord four = indexRecord(4);
    EXPECT_EQ(api.deleteFP(h(), &ctx, &four, 1), 0u);
    EXPECT_EQ(api.verifyFP(h(), &ctx, uint16_t(0x0102)), 0u);
    EXPECT_EQ(api.abortFP(h(), &ctx), 0u);
    EXPECT_EQ(api.deleteFP(h(), &ctx, nullptr, 7), 0u);  // the count of a null list is not read
    EXPECT_EQ(sent(), (std::vector<Bytes>{hex("80F50000 000000"), hex("80F30500 000000"), hex("80F20000 00000201 02"),
                                           hex("80F40000 000000"), hex("80F30000 000000")}));
}

TEST_F(SpiSkfKey, EnrolmentTakesTheOneNewSlot) {
    struct Case {
        const char* name;
        Bytes before, after;
        uint32_t kind;  // of the caller's record
        uint32_t expect;
        uint32_t kindAfter;
        size_t index;  // kind 1 after
        bool userId;   // kind 2 after
    };
    // Enrolment start records the key's slot list, and the completion poll compares it with the
    // list that follows. Exactly one new slot turns an index or empty record into an index record
    // for it. Two new slots give BUFFER_TOO_SMALL and leave slot 77 in place. No new slot empties
    // an index record with ARGUMENTBAD. A data record always comes back as the key's 32 bytes,
    // whatever the lists show.
    const Case cases[] = {
        {"one new slot", hex("0102"), hex("010205"), COSAPI_FPDATA_INDEX, 0, COSAPI_FPDATA_INDEX, 5, false},
        {"one new slot into an empty record", hex(""), hex("09"), COSAPI_FPDATA_EMPTY, 0, COSAPI_FPDATA_INDEX, 9, false},
        {"two new slots", hex("01"), hex("010203"), COSAPI_FPDATA_INDEX, COSRet::BUFFER_TOO_SMALL, COSAPI_FPDATA_INDEX,
         77, false},
        {"none new", hex("0102"), hex("0102"), COSAPI_FPDATA_INDEX, COSRet::ARGUMENTBAD, COSAPI_FPDATA_EMPTY, 0, false},
        {"none new, data record", hex("0102"), hex("0102"), COSAPI_FPDATA_DATA, 0, COSAPI_FPDATA_DATA, 0, true},
        {"one new, data record", hex("01"), hex("0102"), COSAPI_FPDATA_DATA, 0, COSAPI_FPDATA_DATA, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list scripted before enrollFP is the one the start records; the list scripted after
        // the E1 state is the one the completion poll reads.
        key.scriptList(c.before);
        ASSERT_EQ(api.enrollFP(h(), &ctx, nullptr), 0u);
        key.scriptStates({0xE1});
        key.scriptList(c.after);
        _COSAPI_FPRecord r{};
        if (c.kind == COSAPI_FPDATA_INDEX) {
            r = indexRecord(77);
        }
        // A data record starts with three unrelated bytes so the test can see they are replaced.
        const uint8_t old[3] = {1, 2, 3};
        if (c.kind == COSAPI_FPDATA_DATA) {
            ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, old, sizeof old), 0u);
        }
        EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, &r), c.expect);
        EXPECT_EQ(r.kind, c.kindAfter);
        if (c.kindAfter == COSAPI_FPDATA_INDEX) {
            EXPECT_EQ(r.value.index, c.index);
        }
        if (c.userId) {
            EXPECT_EQ(recordData(r), hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"));
        }
        // Freed each round so that the bytes of a data record do not carry into the next case.
        COSAPI_FreeFPRecord(&r);
    }
}

TEST_F(SpiSkfKey, CompletionWithANullRecordAndBeforeAnyEnrolment) {
    // Both lists start empty: a poll before any enrolment compares nothing.
    key.scriptStates({0xE1});
    key.scriptList(hex(""));
    // With no record passed, only the return is checked: on the second poll one new slot, 02, goes
    // unreported and still gives 0.
    EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, nullptr), 0u);
    key.scriptList(hex("01"));
    ASSERT_EQ(api.enrollFP(h(), &ctx, nullptr), 0u);
    key.scriptStates({0xE1});
    key.scriptList(hex("0102"));
    EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, nullptr), 0u);
}

TEST_F(SpiSkfKey, AKeyListing129SlotsIsNotStarted) {
    Bytes many(129);
    // 129 slot numbers, 0 through 128.
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
    key.scriptList(many);
    EXPECT_EQ(api.enrollFP(h(), &ctx, nullptr), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(sent(), (std::vector<Bytes>{hex("80F68000 000000")}));  // no F1
    // The starting list holds nothing stale: the next completion sees slot 3 as new.
    key.scriptStates({0xE1});
    key.scriptList(hex("03"));
    // The starting list is empty, so the scripted 03 is the single new slot, and the record that
    // starts at 0 ends at 3.
    _COSAPI_FPRecord r = indexRecord(0);
    EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, &r), 0u);
    EXPECT_EQ(r.value.index, 3u);
}

TEST_F(SpiSkfKey, VerificationStates) {
    struct Case {
        const char* name;
        uint8_t state;
        uint32_t expect;
        size_t exchanges;
        size_t count;
    };
    // Only the match states, F8 and E1, fetch the matched list in a second exchange and write the
    // count of 2. Every other state stops after one exchange and leaves n at its starting 5.
    const Case cases[] = {
        {"F8: match without authentication", 0xF8, COSRet::DEV_FP_VERIFY_OK_WITHOUT_AUTH, 2, 2},
        {"E1: match", 0xE1, 0, 2, 2},
        {"E0: waiting", 0xE0, COSRet::DEV_WAITING, 1, 5},
        {"E2: no match", 0xE2, COSRet::DEV_FP_COMMON_ERROR, 1, 5},
        {"E7: no finger", 0xE7, COSRet::DEV_FP_NO_FINGER, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each case so that sent() counts only this case's exchanges.
        clear();
        key.scriptStates({c.state});
        key.scriptMatched(hex("0509"));
        _COSAPI_VerifyFPResult results[5] = {};
        size_t n = 5;
        EXPECT_EQ(api.getVerifyFPState(h(), &ctx, nullptr, results, &n), c.expect);
        EXPECT_EQ(sent().size(), c.exchanges);
        EXPECT_EQ(n, c.count);
        if (c.exchanges == 2) {
            EXPECT_EQ(sent()[1], hex("80F50100 000000"));
            EXPECT_EQ(results[0].record.value.index, 5u);
            EXPECT_EQ(results[1].record.value.index, 9u);
        } else {
            key.answer(hex("80F50100 000000"));  // use up the scripted matched answer
        }
    }
}

TEST_F(SpiSkfKey, MatchedSlotsIntoRecordsOfTheirKind) {
    // Each result keeps the kind the caller set: the data record gets 32 bytes from the key and
    // the index record gets its slot number, 9 for the second of the matched slots 05 and 09.
    _COSAPI_VerifyFPResult results[2] = {};
    results[0].record.kind = COSAPI_FPDATA_DATA;
    results[1].record.kind = COSAPI_FPDATA_INDEX;
    key.scriptStates({0xE1});
    key.scriptMatched(hex("0509"));
    size_t n = 2;
    EXPECT_EQ(api.getVerifyFPState(h(), &ctx, nullptr, results, &n), 0u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(recordData(results[0].record).size(), 32u);
    EXPECT_EQ(recordData(results[0].record)[0], 0xA0);
    EXPECT_EQ(results[1].record.kind, uint32_t(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(results[1].record.value.index, 9u);
    // Only the data record holds bytes that need freeing.
    COSAPI_FreeFPRecord(&results[0].record);

    // Three matched slots into room for two: the count needed, nothing written.
    key.scriptStates({0xE1});
    key.scriptMatched(hex("050607"));
    _COSAPI_VerifyFPResult two[2] = {};
    n = 2;
    EXPECT_EQ(api.getVerifyFPState(h(), &ctx, nullptr, two, &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(two[0].record.kind, uint32_t(COSAPI_FPDATA_EMPTY));
    // No count pointer: refused before anything is sent.
    clear();
    EXPECT_EQ(api.getVerifyFPState(h(), &ctx, nullptr, two, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SpiSkfKey, UserIdentifierMustBe32Bytes) {
    struct Case {
        size_t len;
        uint32_t expect;
    };
    // 31 bytes give RECEIVE_DATA_INVALID and 33 give BUFFER_TOO_SMALL; the output is written only
    // on success, so out[0] stays 0 in the two failing cases.
    for (const Case& c : {Case{31, COSRet::RECEIVE_DATA_INVALID}, Case{33, COSRet::BUFFER_TOO_SMALL}, Case{32, 0}}) {
        SCOPED_TRACE(c.len);
        key.setUserId(Bytes(c.len, 0x5A));
        uint8_t out[32] = {};
        EXPECT_EQ(api.getUserID(h(), &ctx, 0, out), c.expect);
        EXPECT_EQ(out[0], c.expect == 0 ? 0x5A : 0x00);
    }
    EXPECT_EQ(api.getUserID(h(), &ctx, 0, nullptr), COSRet::ARGUMENTBAD);
}

TEST_F(SpiSkfKey, DeleteRules) {
    _COSAPI_FPRecord two[2] = {indexRecord(1), indexRecord(2)};
    _COSAPI_FPRecord data{};
    const uint8_t bytes[2] = {1, 2};
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&data, bytes, 2), 0u);
    struct Case {
        const char* name;
        const _COSAPI_FPRecord* list;
        size_t count;
        uint32_t expect;
        Bytes apdu;  // empty: nothing sent
    };
    const _COSAPI_FPRecord s254 = indexRecord(254), s255 = indexRecord(255), s300 = indexRecord(300);
    // A delete takes a single index record. Going by the expected bytes, the slot goes out plus
    // one in P1: slot 4 becomes 05 and slot 254 becomes FF, while 255 would wrap to 0, the P1 of
    // the null list that deletes all. Two records, zero records, a data record and slots 255 and
    // 300 are all refused before anything is sent.
    const Case cases[] = {
        {"two records", two, 2, COSRet::NOT_SUPPORTED, {}},
        {"no record", two, 0, COSRet::NOT_SUPPORTED, {}},
        {"a data record", &data, 1, COSRet::ARGUMENTBAD, {}},
        {"slot 255 would be P1 0, delete all", &s255, 1, COSRet::ARGUMENTBAD, {}},
        {"slot 300", &s300, 1, COSRet::ARGUMENTBAD, {}},
        {"slot 254", &s254, 1, 0, hex("80F3FF00 000000")},
        {"null list", nullptr, 2, 0, hex("80F30000 000000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        EXPECT_EQ(api.deleteFP(h(), &ctx, c.list, c.count), c.expect);
        // An empty expected APDU stands for "nothing sent".
        if (c.apdu.empty())
            EXPECT_TRUE(sent().empty());
        else
            EXPECT_EQ(sent(), std::vector<Bytes>{c.apdu});
    }
    // Freed only after the loop, since a case points at it.
    COSAPI_FreeFPRecord(&data);
}

TEST_F(SpiSkfKey, CalibrationIsNotOfferedAndSendsNothing) {
    EXPECT_EQ(api.calibrateFP(h(), &ctx), COSRet::NOT_SUPPORTED);
    EXPECT_TRUE(sent().empty());
    // The refusal happens above the transport: not even a transport call is made.
    EXPECT_EQ(Transport::instance().calls().size(), 0u);
}

TEST_F(SpiSkfKey, KeyRefusalsAndAMissingBindingOrAnswer) {
    // The status word is scripted for the start command, and the empty list answers the list read
    // that comes before it; the result is DEV_STORAGE_FULL.
    key.scriptSw(0xF1, 0x6A84);
    key.scriptList(hex(""));
    EXPECT_EQ(api.enrollFP(h(), &ctx, nullptr), COSRet::DEV_STORAGE_FULL);
    key.scriptSw(0xF5, 0x6FE4);  // a state carried by the status word
    EXPECT_EQ(api.getEnrollFPState(h(), &ctx, nullptr, nullptr), COSRet::DEV_FP_GOOD_FINGER);

    // An API with no binding refuses with BASEAPI_INVALID, and a bound one with a null count
    // refuses with ARGUMENTBAD.
    FPAPI_SKFSPIKey unbound(nullptr);
    size_t n = 0;
    EXPECT_EQ(unbound.getFPList(h(), &ctx, nullptr, &n), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(unbound.abortFP(h(), &ctx), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(api.getFPList(h(), &ctx, nullptr, nullptr), COSRet::ARGUMENTBAD);
    // The class's static byte-order flag must agree with the run-time check in CommUtil.
    EXPECT_TRUE(FPAPI_SKFSPIKey::m_bIsLittleEndian == (CommUtil_IsLittleEndian() != 0));
}

// ---------------------------------------------------------------------------
// The serial key: module frames on a pseudo-terminal, under the channel key.

class SerialSkfKey : public ::testing::Test {
protected:
    // Every exchange is answered: the time-out only ends a wait that fails.
    SerialSkfKey() : peer(emu), port(&peer, 5000) {}
    // Both ends share kKey: the emulator's channel session key here, and the binding's SM4-CBC key
    // below with the emulator's own IV, so frames sealed on one side open on the other.
    void SetUp() override {
        emu.withState([&](fpemu::ModuleState& s) {
            s.wire.tagFraming = false;
            s.channel.sessionKey = kKey;
        });
        // Routes the module's key-APDU command to the SKF-dialect key peer.
        fpemu::registerKeyApduCommand(emu, key);
        const auto iv = emu.snapshot().info.iv;
        ASSERT_EQ(binding.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, kKey.data(), kKey.size(), iv.data(),
                                             iv.size()),
                  0u);
        // Pointing m_cryptInUse at m_crypt makes the binding encrypt; setting it to null, as the
        // clear-channel test does, sends frames unsealed.
        binding.m_cryptInUse = &binding.m_crypt;
        ASSERT_TRUE(port.open());
    }

    static constexpr std::array<uint8_t, 16> kKey = {0x51, 0x4B, 0x46, 0x01, 0x02, 0x03, 0x04, 0x05,
                                                     0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
    // The order matters: emu is registered with key in SetUp, peer is made from emu, and port is
    // made from peer in the constructor.
    FpKeyApduPeer key{KeyDialect::Skf};
    fpemu::FpModuleEmulator emu;
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer;
    PtyPort port;
    BaseAPIEx_SerialFPModule binding;
    FPAPI_SKFSerial api{&binding};
};

TEST_F(SerialSkfKey, EnrolsVerifiesListsAndDeletesUnderTheChannelKey) {
    slotFlow(api, port.dev, &port.ctx, key.finger(), true);
    const auto snap = emu.snapshot();
    ASSERT_FALSE(snap.history.empty());
    // Every frame that the module recorded must have arrived encrypted and carry the same command
    // byte.
    for (const auto& r : snap.history) {
        EXPECT_TRUE(r.encrypted);
        EXPECT_EQ(r.cmd, 0x80);
    }
    EXPECT_EQ(snap.counters.badFrames, 0u);
}

TEST_F(SerialSkfKey, WithoutTheChannelKeyInUseFramesTravelInTheClear) {
    binding.m_cryptInUse = nullptr;
    // Both sides drop the channel key, so neither seals nor expects a sealed frame.
    emu.withState([](fpemu::ModuleState& s) { s.channel.sessionKey.reset(); });
    // Puts a finger in slot 3, so the list must read back just that slot.
    key.enroll(3, 1);
    size_t n = 4;
    Records list(4);
    ASSERT_EQ(api.getFPList(port.dev, &port.ctx, list.list, &n), 0u);
    EXPECT_EQ(indexes(list.list, n), (std::vector<size_t>{3}));
    EXPECT_FALSE(emu.snapshot().history.back().encrypted);
    // The last frame was sent in the clear, and the key saw the list APDU inside it.
    EXPECT_EQ(key.apdus().back(), hex("80F68000 000000"));
}

}  // namespace
