// The smart-key emulator on its own: the APDU forms it reads, its command
// and fault tables, and the module-command path.
#include <gtest/gtest.h>

#include "SmartKeyEmulator.h"

namespace {

using fpemu::Bytes;

// Spaces are dropped and the rest is read two hex digits at a time. A trailing odd digit is
// ignored because the loop needs both characters, so "AB C" gives the single byte 0xAB. A non-hex
// pair makes std::stoul throw.
Bytes hex(const std::string& s) {
    Bytes b;
    std::string d;
    for (char c : s)
        if (c != ' ') d += c;
    for (size_t i = 0; i + 1 < d.size(); i += 2) b.push_back(uint8_t(std::stoul(d.substr(i, 2), nullptr, 16)));
    return b;
}

TEST(SmartKeyEmulator, ReadsShortAndExtendedApdus) {
    struct Case {
        const char* wire;
        bool ok;
        size_t dataLen;
        bool hasLe;
        size_t le;
        bool extended;
    };
    // In the extended rows a zero byte follows the four header bytes and each length takes two
    // bytes: "80ED00000000 02 AABB" is the header, 00, Lc 0x0002 and two data bytes, and a
    // trailing 0100 adds Le 0x100.
    const Case cases[] = {
        {"80040000", true, 0, false, 0, false},
        {"8004000019", true, 0, true, 0x19, false},
        {"80040000000000", true, 0, true, 0, true},
        {"8038000002 AABB", true, 2, false, 0, false},
        {"8038000002 AABB 10", true, 2, true, 0x10, false},
        {"80ED00000000 02 AABB", true, 2, false, 0, true},
        {"80ED00000000 02 AABB 0100", true, 2, true, 0x100, true},
        {"8038000003 AABB", false, 0, false, 0, false},       // Lc beyond the bytes
        {"80ED00000000 05 AABB", false, 0, false, 0, true},   // extended Lc beyond the bytes
        {"8004", false, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        fpemu::Apdu a;
        ASSERT_EQ(fpemu::parseApdu(hex(c.wire), &a), c.ok);
        // Fields are compared only for wires expected to parse.
        if (!c.ok) continue;
        EXPECT_EQ(a.data.size(), c.dataLen);
        EXPECT_EQ(a.hasLe, c.hasLe);
        EXPECT_EQ(a.le, c.le);
        EXPECT_EQ(a.extended, c.extended);
    }
}

TEST(SmartKeyEmulator, CommandAndFaultTables) {
    fpemu::SmartKeyEmulator key;
    // The reply is a 234-byte record followed by the status 90 00; the test checks the length,
    // three fixed bytes of the record and the status.
    const Bytes record = key.apdu(hex("80040000000000"));
    ASSERT_EQ(record.size(), 234u + 2);
    EXPECT_EQ(record[164], 'A');
    EXPECT_EQ(record[198], 0xB1);
    EXPECT_EQ(record[199], 0x98);
    EXPECT_EQ(Bytes(record.end() - 2, record.end()), hex("9000"));
    EXPECT_EQ(key.apdu(hex("80FF0000")), hex("6D00"));   // unknown instruction
    // Lc says three data bytes but only one follows, so the APDU cannot be read and the reply is
    // 67 00 alone.
    EXPECT_EQ(key.apdu(hex("8004000003AA")), hex("6700"));  // unreadable APDU
    // The fault key is the class and instruction bytes together (80 04 here); once it is set, that
    // command answers with the fault status and no data.
    key.withState([](fpemu::SmartKeyState& s) { s.failWith[0x8004] = 0x6A82; });
    EXPECT_EQ(key.apdu(hex("80040000000000")), hex("6A82"));
    // The handler is keyed by class 00 and instruction B0; with Le 2 from "00B0000002" it returns
    // two 0x42 bytes followed by 90 00.
    key.setCommand(0x00, 0xB0, [](fpemu::SmartKeyState& s, const fpemu::Apdu& a) {
        ++s.clears;  // a test's own handler sees and changes the key's state
        return fpemu::ApduReply{Bytes(a.le, 0x42), 0x9000};
    });
    EXPECT_EQ(key.apdu(hex("00B0000002")), hex("4242 9000"));
    EXPECT_EQ(key.snapshot().clears, 1u);
    // Every apdu() call is logged, including the unknown, unreadable and faulted ones, so the
    // calls above make five.
    EXPECT_EQ(key.apdus().size(), 5u);
}

TEST(SmartKeyEmulator, ModuleCommandsInModuleFrames) {
    fpemu::SmartKeyEmulator key;
    const Bytes answer = key.answerFrame(fpemu::buildModuleFrame(0, {0xA9}));
    fpemu::ModuleFrame mf;
    ASSERT_EQ(fpemu::parseModuleFrame(answer.data(), answer.size(), &mf), fpemu::FrameError::None);
    Bytes want = {0x00};
    const std::string text = "VXEMU SKF KEY 2.3.1";
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(mf.body, want);
    key.withState([](fpemu::SmartKeyState& s) { s.moduleFailWith[0xA9] = 0xD2; });
    // A module fault replaces the whole answer with its one byte, and the unknown command 0x77
    // answers FC.
    EXPECT_EQ(key.moduleCommand(0xA9, {}), Bytes{0xD2});
    EXPECT_EQ(key.moduleCommand(0x77, {}), Bytes{0xFC});
    // The log holds the command sent inside a frame and both direct calls, with faulted and
    // unknown ones included.
    EXPECT_EQ(key.moduleCommands(), (std::vector<uint8_t>{0xA9, 0xA9, 0x77}));
}

TEST(SmartKeyEmulator, WalletKeyExchangeTakesOnlyAWellFormedBlock) {
    fpemu::SmartKeyEmulator key;
    ASSERT_EQ(fpemu::makeWalletKeys(key).size(), 128u);
    // A block of the wrong size, and one the device key cannot have made.
    EXPECT_EQ(key.apdu(hex("807A000002 0102")), hex("6A80"));
    // With no data the fifth byte is read as Le 0x80, so there is no block to take.
    EXPECT_EQ(key.apdu(hex("807A000080")), hex("6A80"));  // five bytes: Le, no block at all
    Bytes allFF = hex("807A000080");
    // After the resize, the same fifth byte becomes Lc 0x80 and is followed by 128 bytes of 0xFF.
    allFF.resize(5 + 128, 0xFF);  // above the modulus
    EXPECT_EQ(key.apdu(allFF), hex("6A80"));
    // None of the refused blocks opened the channel.
    EXPECT_FALSE(key.snapshot().channelOpen);
}

}  // namespace
