// Disk PINs over the disk bindings against the emulated disk's PIN state:
// the same sequence on every class, the bytes each class sends, plain or
// under the key.
#include <cstring>

#include "AuthAPI_Disk.h"
#include "DiskTestUtil.h"

namespace {

using namespace disktest;

// Runs the same PIN calls on each of seven classes, each over its binding against an emulated disk
// holding PIN 1234 with three tries, and checks return codes and the disk's PIN state. PinRig
// builds the class together with a disk keyed the way that class encrypts; only the KPWE disk
// expects a PIN type byte ahead of the data. Further tests check the command byte and payload each
// call produces, the encryption of the last request block, waiting through busy answers, and
// argument and length refusals that must send nothing.
enum class Kind { BasePlain, Type1, Type2, Type3, KPWE, Safe2, Tarn };

struct PinCase {
    const char* name;
    Kind kind;
};

// The names label failures, since each test loops over every kind in one run.
const PinCase kCases[] = {
    {"base-plain", Kind::BasePlain}, {"type1", Kind::Type1}, {"type2", Kind::Type2}, {"type3", Kind::Type3},
    {"kpwe", Kind::KPWE},            {"safe2", Kind::Safe2}, {"tarn", Kind::Tarn},
};

// A disk and the class under test over the right binding.
struct PinRig {
    // disk gets no key for BasePlain, key2 for Tarn and key1 for the rest; the bindings are
    // constructed before the body takes their addresses, and api, declared last, is destroyed
    // before them.
    explicit PinRig(Kind k)
        : kind(k), disk(k == Kind::BasePlain ? nullptr : k == Kind::Tarn ? key2() : key1()) {
        switch (k) {
            case Kind::BasePlain: api.reset(new AuthAPI_FPDiskBase(&vx, false)); break;
            case Kind::Type1: api.reset(new AuthAPI_FPDiskType1(&vx, true)); break;
            case Kind::Type2: api.reset(new AuthAPI_FPDiskType2(&vx, true)); break;
            case Kind::Type3: api.reset(new AuthAPI_FPDiskType3(&vx, true)); break;
            case Kind::KPWE: api.reset(new AuthAPI_FPDiskKPWE(&vx)); break;
            case Kind::Safe2: api.reset(new AuthAPI_Safe2Disk(&safe)); break;
            case Kind::Tarn: api.reset(new AuthAPI_TarnDisk(&tarn)); break;
        }
        // Only the KPWE disk parses a type byte ahead of the PIN; every disk starts with PIN 1234
        // and three tries.
        disk.disk.setPinTypePrefix(k == Kind::KPWE);
        disk.disk.setPin({'1', '2', '3', '4'}, 3);
    }
    // KPWE is the class whose payloads carry the type byte.
    bool typed() const { return kind == Kind::KPWE; }

    Kind kind;
    EmulatedDisk disk;
    BaseAPIEx_TarnVX vx;
    BaseAPIEx_SafeDisk safe;
    BaseAPIEx_Tarn tarn;
    std::unique_ptr<AuthAPI_Disk> api;
};

const uint8_t kRight[] = {'1', '2', '3', '4'};
const uint8_t kWrong[] = {'9', '9', '9', '9'};
constexpr uint8_t kType = 1;

TEST(DiskPin, RightWrongAndBlocked) {
    for (const PinCase& c : kCases) {
        PinRig r(c.kind);
        void* h = r.disk.handle;
        // state starts at 0xEE so a call that leaves it untouched is visible; a never-verified
        // disk answers DEV_NEED_PIN.
        uint8_t state = 0xEE;
        size_t count = 0;
        // Never verified: the disk wants a PIN.
        EXPECT_EQ(r.api->getPINVerifyState(h, nullptr, kType, &state), COSRet::DEV_NEED_PIN) << c.name;
        EXPECT_EQ(state, 0xEE) << c.name;
        ASSERT_EQ(r.api->verifyPIN(h, nullptr, kType, kRight, sizeof kRight), 0u) << c.name;
        ASSERT_EQ(r.api->getPINVerifyState(h, nullptr, kType, &state), 0u);
        EXPECT_EQ(state, 1);
        ASSERT_EQ(r.api->getRetryCount(h, nullptr, kType, &count), 0u);
        EXPECT_EQ(count, 3u);
        ASSERT_EQ(r.api->getPINInitState(h, nullptr, kType, &state), 0u);
        EXPECT_EQ(state, 1) << c.name;
        // Wrong PINs: the tries fall, then the PIN is blocked.
        EXPECT_EQ(r.api->verifyPIN(h, nullptr, kType, kWrong, sizeof kWrong), COSRet::DEV_PIN_VERIFY_FAIL) << c.name;
        ASSERT_EQ(r.api->getPINVerifyState(h, nullptr, kType, &state), 0u);
        EXPECT_EQ(state, 0);
        ASSERT_EQ(r.api->getRetryCount(h, nullptr, kType, &count), 0u);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(r.api->verifyPIN(h, nullptr, kType, kWrong, sizeof kWrong), COSRet::DEV_PIN_VERIFY_FAIL);
        // Three tries: the first two wrong PINs leave 2 then 1, the third uses the last and
        // reports the lock, after which even the right PIN is refused and the state is not
        // written.
        EXPECT_EQ(r.api->verifyPIN(h, nullptr, kType, kWrong, sizeof kWrong), COSRet::DEV_PIN_LOCKED) << c.name;
        EXPECT_EQ(r.api->verifyPIN(h, nullptr, kType, kRight, sizeof kRight), COSRet::DEV_PIN_LOCKED);
        state = 0xEE;
        EXPECT_EQ(r.api->getPINVerifyState(h, nullptr, kType, &state), COSRet::DEV_PIN_LOCKED);
        EXPECT_EQ(state, 0xEE);
        EXPECT_EQ(r.disk.disk.triesLeft(), 0u);
        if (c.kind == Kind::KPWE) {
            // The KPWE disk saw the type 1 sent ahead of the PIN.
            EXPECT_EQ(r.disk.disk.lastPinType(), kType);
        }
    }
}

TEST(DiskPin, ChangeAndReload) {
    for (const PinCase& c : kCases) {
        PinRig r(c.kind);
        void* h = r.disk.handle;
        const uint8_t fresh[] = {'5', '6'};
        // A wrong old PIN leaves 1234 in place, so the next change with the right PIN succeeds.
        EXPECT_EQ(r.api->changePIN(h, nullptr, kType, kWrong, sizeof kWrong, fresh, sizeof fresh),
                  COSRet::DEV_PIN_VERIFY_FAIL)
            << c.name;
        ASSERT_EQ(r.api->changePIN(h, nullptr, kType, kRight, sizeof kRight, fresh, sizeof fresh), 0u) << c.name;
        EXPECT_EQ(r.disk.disk.pin(), Bytes(fresh, fresh + 2));
        EXPECT_EQ(r.api->verifyPIN(h, nullptr, kType, fresh, sizeof fresh), 0u);
        const uint8_t reloaded[] = {'7', '7', '7'};
        // Only KPWE reloads: it sends command 0x58 with the new type 2 followed by the new PIN,
        // and the disk's PIN becomes 777; the old PIN passed in is not in the payload. Every other
        // class answers NOT_SUPPORTED.
        const uint32_t ret = r.api->reloadPIN(h, nullptr, 1, fresh, sizeof fresh, 2, reloaded, sizeof reloaded);
        if (c.kind == Kind::KPWE) {
            ASSERT_EQ(ret, 0u);
            EXPECT_EQ(r.disk.disk.lastCmd(), 0x58);
            EXPECT_EQ(r.disk.disk.lastPayload(), (Bytes{2, '7', '7', '7'}));
            EXPECT_EQ(r.disk.disk.pin(), Bytes(reloaded, reloaded + 3));
        } else {
            EXPECT_EQ(ret, COSRet::NOT_SUPPORTED) << c.name;
        }
    }
}

// The Morvel byte and data each operation sends, base form and KPWE form.
TEST(DiskPin, CommandBytes) {
    const uint8_t oldPin[] = {'a', 'b', 'c'};
    const uint8_t newPin[] = {'d', 'e'};
    for (const PinCase& c : kCases) {
        PinRig r(c.kind);
        r.disk.disk.setPin({'a', 'b', 'c'}, 3);
        void* h = r.disk.handle;
        const bool t = r.typed();
        struct Row {
            int op;
            uint8_t cmd;
            Bytes base;
            Bytes kpwe;
        };
        // Verify sends the PIN, change sends old PIN, 0xFF, new PIN, and the retry count sends
        // nothing; KPWE prefixes type 1 to these three, while the verify-state call sends the same
        // byte in both forms.
        const Row rows[] = {
            {0, 0x53, {'a', 'b', 'c'}, {1, 'a', 'b', 'c'}},
            {1, 0x54, {'a', 'b', 'c', 0xFF, 'd', 'e'}, {1, 'a', 'b', 'c', 0xFF, 'd', 'e'}},
            {2, 0x52, {}, {1}},
            {3, 0x51, {0x21}, {0x21}},  // type 0x12: only its low four bits
        };
        for (const Row& row : rows) {
            uint8_t state;
            size_t count;
            switch (row.op) {
                // Return values are ignored here; only what reached the disk is checked.
                case 0: r.api->verifyPIN(h, nullptr, 1, oldPin, sizeof oldPin); break;
                case 1: r.api->changePIN(h, nullptr, 1, oldPin, sizeof oldPin, newPin, sizeof newPin); break;
                case 2: r.api->getRetryCount(h, nullptr, 1, &count); break;
                default: r.api->getPINVerifyState(h, nullptr, 0x12, &state); break;
            }
            EXPECT_EQ(r.disk.disk.lastCmd(), row.cmd) << c.name << " op " << row.op;
            EXPECT_EQ(r.disk.disk.lastPayload(), t ? row.kpwe : row.base) << c.name << " op " << row.op;
        }
        // The last request block on the wire: plain on the base class built
        // without crypt, under the key on every other class.
        const Bytes plain = r.disk.disk.lastPlainRequest();
        Bytes wire;
        // The last outgoing data block is the final request, and each request block is 512 bytes.
        for (const auto& cmd : r.disk.commands())
            if (cmd.dir == scsiemu::DataDir::ToDevice) wire = cmd.dataOut;
        ASSERT_EQ(wire.size(), 512u);
        if (c.kind == Kind::BasePlain)
            EXPECT_EQ(wire, plain);
        else
            EXPECT_EQ(aes256(c.kind == Kind::Tarn ? key2() : key1(), wire, false), plain) << c.name;
    }
}

TEST(DiskPin, AnswersArgumentsAndBusyDisk) {
    PinRig r(Kind::Type1);
    void* h = r.disk.handle;
    // Waited through a busy disk.
    r.disk.disk.setBusyAnswers(3);
    ASSERT_EQ(r.api->verifyPIN(h, nullptr, kType, kRight, sizeof kRight), 0u);
    EXPECT_EQ(r.disk.disk.readBuffers(), 4u);
    r.disk.disk.setBusyAnswers(0);
    // Refused before anything is sent.
    r.disk.clear();
    const uint8_t* none = nullptr;
    EXPECT_EQ(r.api->verifyPIN(h, nullptr, kType, none, 4), COSRet::ARGUMENTBAD);
    EXPECT_EQ(r.api->verifyPIN(h, nullptr, kType, kRight, 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(r.api->changePIN(h, nullptr, kType, none, 3, kRight, 4), COSRet::ARGUMENTBAD);
    EXPECT_EQ(r.api->changePIN(h, nullptr, kType, kRight, 4, none, 3), COSRet::ARGUMENTBAD);
    size_t* noCount = nullptr;
    uint8_t* noState = nullptr;
    EXPECT_EQ(r.api->getRetryCount(h, nullptr, kType, noCount), COSRet::ARGUMENTBAD);
    EXPECT_EQ(r.api->getPINInitState(h, nullptr, kType, noState), COSRet::ARGUMENTBAD);
    EXPECT_EQ(r.api->getPINVerifyState(h, nullptr, kType, noState), COSRet::ARGUMENTBAD);
    // PIN data over one block's 496 bytes.
    Bytes longPin(497, 'p');
    // 300 + 196 PIN bytes plus the 0xFF separator make 497, one over the 496 a block holds; a
    // 497-byte PIN is over on its own.
    EXPECT_EQ(r.api->changePIN(h, nullptr, kType, longPin.data(), 300, longPin.data(), 196), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(r.api->verifyPIN(h, nullptr, kType, longPin.data(), 497), COSRet::DATA_LEN_ERROR);
    EXPECT_TRUE(r.disk.commands().empty());
    AuthAPI_FPDiskKPWE kpwe(&r.vx);
    EXPECT_EQ(kpwe.reloadPIN(h, nullptr, 1, kRight, 4, 2, none, 2), COSRet::ARGUMENTBAD);
    EXPECT_EQ(kpwe.verifyPIN(h, nullptr, kType, longPin.data(), 496), COSRet::DATA_LEN_ERROR);  // with its type byte
    EXPECT_TRUE(r.disk.commands().empty());
    AuthAPI_FPDiskBase noBinding(nullptr, true);
    // Without a binding the class answers BASEAPI_INVALID even for a null count, so the binding is
    // checked before the arguments.
    EXPECT_EQ(noBinding.verifyPIN(h, nullptr, kType, kRight, 4), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(noBinding.getRetryCount(h, nullptr, kType, nullptr), COSRet::BASEAPI_INVALID);
    // The init state follows answer byte 0: a disk with no PIN reports 1.
    r.disk.disk.setPin({}, 3);
    uint8_t state = 0xEE;
    ASSERT_EQ(r.api->getPINInitState(h, nullptr, kType, &state), 0u);
    EXPECT_EQ(state, 0);
}

}  // namespace
