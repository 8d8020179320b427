// Device-side tests of the fingerprint-module emulator: frame layer, the
// connect-time commands, the fault switches and the stream handling.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "FpModuleEmulator.h"

using namespace fpemu;
using namespace std::chrono_literals;

namespace {

// Reads pairs of hex digits and ignores whitespace; a trailing odd digit is dropped, and a non-hex
// pair makes std::stoul throw. hex("0A 1b") gives {0x0A, 0x1B}.
Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Builds an unencrypted command (flag 0) as one tag frame with kTagHeader, the body being the
// command byte followed by data.
Bytes command(uint8_t cmd, const Bytes& data = {}) {
    Bytes body(1 + data.size());
    body[0] = cmd;
    std::copy(data.begin(), data.end(), body.begin() + 1);
    return buildTagFrame(kTagHeader, buildModuleFrame(0, body));
}

// Splits one answer tag frame into status and data, checking every layer.
struct Answer {
    // 1 means the body was ciphertext; then status and data hold ciphertext bytes, not the plain
    // answer.
    uint8_t flag = 0;
    uint8_t status = 0;
    Bytes data;
};

// Expects a seven-byte prefix: the tag header, then the big-endian payload length at bytes 5 and
// 6. A short frame fails the test and returns a zeroed Answer; an empty body leaves status 0 and
// data empty.
Answer parseAnswer(const Bytes& frame) {
    Answer a;
    EXPECT_GE(frame.size(), 7u);
    if (frame.size() < 7) return a;
    EXPECT_TRUE(std::equal(kTagHeader.begin(), kTagHeader.end(), frame.begin()));
    size_t p = (frame[5] << 8) | frame[6];
    EXPECT_EQ(p + 7, frame.size());
    ModuleFrame mf;
    EXPECT_EQ(parseModuleFrame(frame.data() + 7, frame.size() - 7, &mf), FrameError::None);
    a.flag = mf.flag;
    if (!mf.body.empty()) {
        a.status = mf.body[0];
        a.data.assign(mf.body.begin() + 1, mf.body.end());
    }
    return a;
}

// Takes only the first queued unit, waiting up to 1 s, so it suits answers sent in one unit.
Answer roundTrip(FpModuleEmulator& emu, const Bytes& frame) {
    emu.hostWrite(frame);
    Bytes out;
    EXPECT_TRUE(emu.hostRead(out, 1000ms));
    return parseAnswer(out);
}

}  // namespace

// The nine-digit check string and single-byte inputs pin the CRC; a zero byte gives zero.
TEST(FpEmuFrame, Crc16KnownValues) {
    const char* check = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x2189);
    struct {
        uint8_t b;
        uint16_t crc;
    } cases[] = {{0x01, 0x1189}, {0x00, 0x0000}, {0xA1, 0xB483}, {0xF1, 0xE606}, {0xB1, 0xA402}};
    for (auto& c : cases) EXPECT_EQ(crc16(&c.b, 1), c.crc) << std::hex << int(c.b);
}

// 00 0B is the tag payload length, counting the 11-byte module frame that follows. The two frames
// differ only in the body byte and the two CRC bytes.
TEST(FpEmuFrame, CommandFrameMatchesTheKnownBytes) {
    EXPECT_EQ(command(0x01), hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 01 11 89"));
    // "status 00, no data"
    EXPECT_EQ(buildTagFrame(kTagHeader, buildModuleFrame(0, {0x00})),
              hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 00 00 00"));
}

TEST(FpEmuFrame, Sm4MatchesTheStandardVector) {
    // GB/T 32907 example 1: key = plaintext = 0123456789abcdeffedcba9876543210.
    std::array<uint8_t, 16> key{}, iv{};
    Bytes k = hex("0123456789abcdeffedcba9876543210");
    std::copy(k.begin(), k.end(), key.begin());
    auto c = sm4CbcEncrypt(key, iv, k);  // zero IV: first block equals ECB
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 32u);  // aligned input gets a whole padding block
    EXPECT_EQ(Bytes(c->begin(), c->begin() + 16), hex("681edf34d206965e86b3e94f536e4246"));
    auto p = sm4CbcDecrypt(key, iv, *c);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, k);
    key[0] ^= 1;  // wrong key: the padding does not check (or the text differs)
    auto bad = sm4CbcDecrypt(key, iv, *c);
    // Either outcome passes, because a wrong key can by chance still yield valid padding.
    EXPECT_TRUE(!bad || *bad != k);
}

TEST(FpEmuFrame, ModuleFrameParseErrors) {
    // Each broken case changes one thing in this valid 11-byte frame with a one-byte body.
    Bytes good = buildModuleFrame(0, {0xA1});
    struct {
        const char* name;
        Bytes frame;
        FrameError want;
    } cases[] = {
        {"good", good, FrameError::None},
        {"short", Bytes(good.begin(), good.begin() + 9), FrameError::TooShort},
        {"sync", [&] { Bytes b = good; b[1] = 0x02; return b; }(), FrameError::BadSync},
        {"empty body", hex("EF 01 FF FF 00 00 00 00 00 00"), FrameError::EmptyBody},
        {"length says more", [&] { Bytes b = good; b[7] = 2; return b; }(), FrameError::LengthMismatch},
        {"crc swapped", [&] { Bytes b = good; std::swap(b[9], b[10]); return b; }(), FrameError::BadCrc},
    };
    // No output frame is passed; only the error code is checked.
    for (auto& c : cases) EXPECT_EQ(parseModuleFrame(c.frame.data(), c.frame.size(), nullptr), c.want) << c.name;
}

TEST(FpEmuFrame, ChunksSplitAt53) {
    struct {
        size_t payload;
        std::vector<size_t> pieces;
    } cases[] = {{120, {53, 53, 14}}, {106, {53, 53}}, {0, {0}}, {53, {53}}, {54, {53, 1}}};
    for (auto& c : cases) {
        Bytes payload(c.payload);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
        auto chunks = buildChunks(payload);
        ASSERT_EQ(chunks.size(), c.pieces.size()) << c.payload;
        Bytes joined;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const bool last = i + 1 == chunks.size();
            // Only the last piece is C0, and the length field at bytes 5 and 6 equals the piece
            // size.
            EXPECT_EQ(chunks[i][4], last ? 0xC0 : 0xC1);
            EXPECT_EQ(size_t((chunks[i][5] << 8) | chunks[i][6]), c.pieces[i]);
            EXPECT_EQ(chunks[i].size(), 7 + c.pieces[i]);
            joined.insert(joined.end(), chunks[i].begin() + 7, chunks[i].end());
        }
        EXPECT_EQ(joined, payload);
    }
}

TEST(FpEmu, ConnectCommandsAnswerFromTheModuleState) {
    FpModuleEmulator emu;
    // Expected answers are built from the state's own defaults, so changing a default does not
    // break the test.
    const ModuleInfo info = emu.snapshot().info;

    Bytes a1(info.version.begin(), info.version.end());
    a1.push_back(info.capacity);
    a1.push_back(info.firstIndex);
    a1.insert(a1.end(), info.serial.begin(), info.serial.end());
    // productIdAnswerLen bytes (64 by default): the product id big-endian in the first two, the
    // rest zero.
    Bytes a7(64, 0);
    a7[0] = info.productId >> 8;
    a7[1] = info.productId & 0xFF;
    struct {
        uint8_t cmd;
        Bytes data;
    } cases[] = {
        {kCmdDeviceInfo, a1},
        {kCmdChannelIv, Bytes(info.iv.begin(), info.iv.end())},
        {kCmdCapturesPerEnroll, {info.capturesPerEnroll}},
        {kCmdProductId, a7},
        {kCmdVersionText, Bytes(info.versionText.begin(), info.versionText.end())},
        {kCmdModuleId, info.moduleId},
    };
    for (auto& c : cases) {
        Answer a = roundTrip(emu, command(c.cmd));
        EXPECT_EQ(a.status, kStatusOk) << std::hex << int(c.cmd);
        EXPECT_EQ(a.data, c.data) << std::hex << int(c.cmd);
    }
    // 4 version bytes, capacity, first index and the 32-byte serial, with a1Tail empty by default.
    EXPECT_EQ(a1.size(), 38u);
    // One history entry per command sent.
    EXPECT_EQ(emu.snapshot().history.size(), std::size(cases));
}

TEST(FpEmu, UnknownCommandGetsTheUnknownCommandStatus) {
    FpModuleEmulator emu;
    // This frame carries command 0x01, which no connect-time handler serves.
    emu.hostWrite(hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 01 11 89"));
    Bytes out;
    ASSERT_TRUE(emu.hostRead(out, 1000ms));
    Bytes body{0xFC};
    // The body stays one byte, so the length bytes are unchanged and only the CRC is recomputed
    // over the new body.
    uint16_t crc = crc16(body);
    Bytes want = hex("56 58 52 44 C0 00 0B EF 01 FF FF 00 00 00 01 FC");
    want.push_back(crc >> 8);
    want.push_back(crc & 0xFF);
    EXPECT_EQ(out, want);
}

TEST(FpEmu, SettingsChangeWhatTheModuleSays) {
    FpModuleEmulator emu;
    // withState applies the changes under the lock, before any write.
    emu.withState([](ModuleState& s) {
        s.info.serial.fill(0x5A);
        s.info.capacity = 0x30;
        s.info.a1Tail = {1, 2};
        s.info.productIdAnswerLen = 63;
        s.wire.unknownCommandStatus = 0xFB;
    });
    Answer a = roundTrip(emu, command(kCmdDeviceInfo));
    // 38 bytes plus the two-byte a1Tail.
    ASSERT_EQ(a.data.size(), 40u);
    EXPECT_EQ(a.data[4], 0x30);
    // The serial occupies data bytes 6 through 37.
    EXPECT_EQ(Bytes(a.data.begin() + 6, a.data.begin() + 38), Bytes(32, 0x5A));
    EXPECT_EQ(roundTrip(emu, command(kCmdProductId)).data.size(), 63u);
    // 0x77 has no handler, so the configured unknownCommandStatus comes back.
    EXPECT_EQ(roundTrip(emu, command(0x77)).status, 0xFB);
}

TEST(FpEmu, WritesMayArriveInAnySplit) {
    FpModuleEmulator emu;
    Bytes f = command(kCmdCapturesPerEnroll);
    Bytes two = f;
    two.insert(two.end(), f.begin(), f.end());
    // Each one-byte write is buffered until a frame completes, then parsing resumes on the next
    // frame's bytes.
    for (uint8_t b : two) emu.hostWrite(&b, 1);
    // Both frames were answered during the writes themselves.
    EXPECT_EQ(emu.pendingAnswers(), 2u);
    Bytes out;
    // A zero wait works because an answer without delay is ready as soon as it is queued.
    ASSERT_TRUE(emu.hostRead(out, 0ms));
    // 6 is the default capturesPerEnroll.
    EXPECT_EQ(parseAnswer(out).data, Bytes{6});
}

TEST(FpEmu, FaultBusyThenServes) {
    FpModuleEmulator emu;
    // Each busy answer uses up one count; the third command runs normally.
    emu.withState([](ModuleState& s) { s.faults.busyAnswers = 2; });
    EXPECT_EQ(roundTrip(emu, command(kCmdDeviceInfo)).status, kStatusBusy);
    EXPECT_EQ(roundTrip(emu, command(kCmdDeviceInfo)).status, kStatusBusy);
    Answer a = roundTrip(emu, command(kCmdDeviceInfo));
    EXPECT_EQ(a.status, kStatusOk);
    EXPECT_EQ(a.data.size(), 38u);
    EXPECT_EQ(emu.snapshot().counters.perCommand[kCmdDeviceInfo], 1u);  // busy answers did not run it
}

TEST(FpEmu, FaultDropCorruptAndFilter) {
    FpModuleEmulator emu;
    emu.withState([](ModuleState& s) {
        // Both switches apply only to B1. Dropping is checked before corruption, so the first B1
        // is dropped and the second gets the bad CRC.
        s.faults.onlyCommand = kCmdChannelIv;
        s.faults.dropAnswers = 1;
        s.faults.corruptCrc = 1;
    });
    // Another command is not touched by the switches.
    EXPECT_EQ(roundTrip(emu, command(kCmdCapturesPerEnroll)).status, kStatusOk);
    // B1: first dropped, then answered with a bad CRC, then clean.
    emu.hostWrite(command(kCmdChannelIv));
    Bytes out;
    // Nothing comes within 20 ms because the dropped answer was never queued.
    EXPECT_FALSE(emu.hostRead(out, 20ms));
    emu.hostWrite(command(kCmdChannelIv));
    ASSERT_TRUE(emu.hostRead(out, 1000ms));
    ASSERT_GT(out.size(), 7u);
    // Skipping the tag header and length, seven bytes, leaves the module frame.
    EXPECT_EQ(parseModuleFrame(out.data() + 7, out.size() - 7, nullptr), FrameError::BadCrc);
    // Both counts are used up, so the third B1 gets its clean 16-byte iv.
    EXPECT_EQ(roundTrip(emu, command(kCmdChannelIv)).data.size(), 16u);
    EXPECT_EQ(emu.snapshot().counters.answersDropped, 1u);
}

TEST(FpEmu, FaultDelayHoldsTheAnswerBack) {
    FpModuleEmulator emu;
    emu.withState([](ModuleState& s) {
        s.faults.delayedAnswers = 1;
        s.faults.delayMs = 150;
    });
    // Measured from before the write, the read that waits for the answer
    // cannot get it in less than the delay, however late this thread runs
    // (a check that a short read finds nothing yet would fail when the
    // thread itself runs later than the delay).
    const auto written = std::chrono::steady_clock::now();
    emu.hostWrite(command(kCmdCapturesPerEnroll));
    // The delayed answer is queued at once but is not ready yet.
    EXPECT_EQ(emu.pendingAnswers(), 1u);
    const auto in = emu.nextAnswerIn();
    ASSERT_TRUE(in);
    // nextAnswerIn rounds up, and time has passed since queuing, so it reports at most the delay.
    EXPECT_LE(in->count(), 150);
    Bytes out;
    ASSERT_TRUE(emu.hostRead(out, 5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - written, 150ms);
    EXPECT_EQ(parseAnswer(out).data, Bytes{6});
}

TEST(FpEmu, BadFramesAreCountedAndAnsweredByPolicy) {
    FpModuleEmulator emu;
    Bytes badCrc = command(kCmdDeviceInfo);
    // Swapping the two CRC bytes breaks the check.
    std::swap(badCrc[badCrc.size() - 1], badCrc[badCrc.size() - 2]);
    emu.hostWrite(badCrc);
    Bytes out;
    // Under the default Silence policy the frame is counted but not answered.
    EXPECT_FALSE(emu.hostRead(out, 10ms));
    EXPECT_EQ(emu.snapshot().counters.badFrames, 1u);

    // Noise before a frame is skipped and the frame still served.
    Bytes noisy = hex("00 11 56 22");
    Bytes f = command(kCmdCapturesPerEnroll);
    noisy.insert(noisy.end(), f.begin(), f.end());
    emu.hostWrite(noisy);
    ASSERT_TRUE(emu.hostRead(out, 1000ms));
    EXPECT_EQ(parseAnswer(out).data, Bytes{6});

    // With AnswerStatus the same bad frame gets badFrameStatus, the unknown-command status by
    // default.
    emu.withState([](ModuleState& s) { s.wire.badFramePolicy = BadFramePolicy::AnswerStatus; });
    emu.hostWrite(badCrc);
    ASSERT_TRUE(emu.hostRead(out, 1000ms));
    EXPECT_EQ(parseAnswer(out).status, kStatusUnknownCommand);
}

TEST(FpEmu, EncryptedCommandGetsEncryptedAnswer) {
    FpModuleEmulator emu;
    std::array<uint8_t, 16> key;
    for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x10 + i);
    const auto iv = emu.snapshot().info.iv;

    // Without a session key an encrypted frame is unreadable.
    auto c = sm4CbcEncrypt(key, iv, {kCmdCapturesPerEnroll});
    ASSERT_TRUE(c);
    Bytes enc = buildTagFrame(kTagHeader, buildModuleFrame(1, *c));
    emu.hostWrite(enc);
    Bytes out;
    // With no session key the frame is bad and, under Silence, unanswered.
    EXPECT_FALSE(emu.hostRead(out, 10ms));

    emu.withState([&](ModuleState& s) { s.channel.sessionKey = key; });
    Answer a = roundTrip(emu, enc);
    // Under Mirror crypt an encrypted command gets an encrypted answer.
    EXPECT_EQ(a.flag, 1);
    // Body = status + data ciphertext: decrypt independently with libcrypto.
    Bytes ct;
    ct.push_back(a.status);
    ct.insert(ct.end(), a.data.begin(), a.data.end());
    // Plaintext status 00 and data 06 pad to one 16-byte block.
    ASSERT_EQ(ct.size(), 16u);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL's SM4-CBC with its default padding check decrypts the answer apart from the
    // emulator's own code.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data()), 1);
    uint8_t plain[32];
    int n1 = 0, n2 = 0;
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain, &n1, ct.data(), 16), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(Bytes(plain, plain + n1 + n2), (Bytes{kStatusOk, 6}));
    EXPECT_TRUE(emu.snapshot().history.back().encrypted);
}

TEST(FpEmu, ChunkedCommandGetsChunkedAnswer) {
    FpModuleEmulator emu;
    Bytes frame = command(kCmdDeviceInfo);
    Bytes payload(frame.begin() + 7, frame.end());
    // With size 4 the 11-byte payload is cut 4, 4, 3 (two C1 pieces and a C0), which the emulator
    // joins again.
    for (auto& piece : buildChunks(payload, 4)) emu.hostWrite(piece);  // several C1 and one C0
    // 38 data bytes + status in a module frame of 49 bytes: 53 fits one C0 piece.
    Bytes out;
    ASSERT_TRUE(emu.hostRead(out, 1000ms));
    // Mirror chunking: the chunked command gets a chunked answer, here a single C0 piece.
    EXPECT_EQ(out[4], 0xC0);
    EXPECT_EQ(parseAnswer(out).data.size(), 38u);

    // Always forces pieces even for the unchunked frame written next; 49 bytes at 20 per piece
    // split 20, 20, 9.
    emu.withState([](ModuleState& s) {
        s.wire.answerChunking = AnswerChunking::Always;
        s.wire.chunkSize = 20;
    });
    emu.hostWrite(frame);
    Bytes joined;
    std::vector<uint8_t> heads;
    // Reading stops after 10 ms with nothing ready; all pieces became ready together.
    while (emu.hostRead(out, 10ms)) {
        heads.push_back(out[4]);
        joined.insert(joined.end(), out.begin() + 7, out.end());
    }
    EXPECT_EQ(heads, (std::vector<uint8_t>{0xC1, 0xC1, 0xC0}));
    // Rewrapping the joined payloads in one tag frame lets parseAnswer check the module frame
    // inside.
    EXPECT_EQ(parseAnswer(buildTagFrame(kTagHeader, joined)).data.size(), 38u);
}

TEST(FpEmu, BareModuleFramesWithWakeUpBytes) {
    FpModuleEmulator emu;
    // Bare mode: no tag header in either direction.
    emu.withState([](ModuleState& s) { s.wire.tagFraming = false; });
    // The FF FF before the frame is a wake-up prefix, skipped by the parser and counted in
    // wakeUpPrefixes.
    Bytes f = hex("FF FF");
    Bytes mf = buildModuleFrame(0, {kCmdCapturesPerEnroll});
    f.insert(f.end(), mf.begin(), mf.end());
    emu.hostWrite(f);
    Bytes out;
    ASSERT_TRUE(emu.hostRead(out, 1000ms));
    ModuleFrame a;
    ASSERT_EQ(parseModuleFrame(out.data(), out.size(), &a), FrameError::None);
    // The bare answer is a module frame whose body is status OK and the capture count 6.
    EXPECT_EQ(a.body, (Bytes{kStatusOk, 6}));
}

TEST(FpEmu, CommandTableAndScriptedAnswersExtend) {
    FpModuleEmulator emu;
    // Echoes the request data and appends capacity, 100 by default.
    emu.setCommand(0x1F, [](ModuleState& s, const Request& r) {
        Reply rep;
        rep.data = r.data;
        rep.data.push_back(s.info.capacity);
        return rep;
    });
    EXPECT_EQ(roundTrip(emu, command(0x1F, {9, 8})).data, (Bytes{9, 8, 100}));
    // The scripted reply takes precedence for one call and is then used up.
    emu.withState([](ModuleState& s) { s.scripted[0x1F].push_back(Reply{0xE2, {7}, false}); });
    Answer a = roundTrip(emu, command(0x1F));
    EXPECT_EQ(a.status, 0xE2);
    EXPECT_EQ(a.data, Bytes{7});
    emu.removeCommand(0x1F);
    // With the handler removed and the script empty, 0x1F is unknown again.
    EXPECT_EQ(roundTrip(emu, command(0x1F)).status, kStatusUnknownCommand);
    // A silent handler (a module that restarts) answers nothing.
    emu.setCommand(0xFD, [](ModuleState&, const Request&) { return Reply{0, {}, true}; });
    emu.hostWrite(command(0xFD));
    Bytes out;
    // A silent reply queues nothing.
    EXPECT_FALSE(emu.hostRead(out, 10ms));
}

TEST(FpEmu, ReadWaitsForAnAnswerWrittenByAnotherThread) {
    FpModuleEmulator emu;
    int notified = 0;
    // The listener runs on the writer thread; the join below orders its increment before the
    // check.
    emu.setAnswerListener([&] { ++notified; });
    std::thread writer([&] {
        // The sleep normally lets hostRead start waiting before the answer exists, so the wake-up
        // through the condition variable is exercised.
        std::this_thread::sleep_for(20ms);
        emu.hostWrite(command(kCmdChannelIv));
    });
    Bytes out;
    EXPECT_TRUE(emu.hostRead(out, 2000ms));
    writer.join();
    // One answer unit was queued, so the listener ran once.
    EXPECT_EQ(notified, 1);
}
