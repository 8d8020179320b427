// The serial firmware loaders through the C interface on a pseudo-terminal:
// the FP2 loader (227) against the module emulator with the loader commands
// (blocks decrypted and the digest checked on the device side), the Lock2
// loader (213) against the lock-module peer carrying the same commands in
// module-command packets, the M517 loader (34) against the module emulator
// (records) and the WDL line peer (text lines), and the FP loader (32).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSCommon.h"
#include "COSInstance.h"
#include "FpModuleEmulator.h"
#include "RecvParser.h"
#include "SerialLinePeers.h"
#include "SerialLoaderDevice.h"
#include "harness/PtyHarness.h"

namespace {

using fpemu::Bytes;

// COS types of the four loaders. Each test connects one of them on a fresh pseudo-terminal line.
constexpr uint32_t kFPLoader = 32;
constexpr uint32_t kM517Loader = 34;
constexpr uint32_t kLock2Loader = 213;
constexpr uint32_t kFP2Loader = 227;

// Gives a test the connection's DevAPI, for calls the C interface does not expose, such as
// updateCOS with an explicit mode.
DevAPI* devOf(_COSAPIContext* conn) { return conn->instance->m_devAPI; }

// Progress callback. arg is the std::vector passed as the user argument, and each reported percent
// is appended in call order.
void record(void* arg, size_t percent) { static_cast<std::vector<size_t>*>(arg)->push_back(percent); }

// A deterministic image. The i >> 8 term shifts the pattern every 256 bytes, so a block placed at
// the wrong offset does not compare equal. For example, i = 1 gives 7 and i = 256 gives (1792 + 1)
// mod 256 = 1.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
}

// A connection of COS type `cos` on a line answered by `peer`.
struct Line {
    // pty keeps the peer pointer. In every loader struct below, the peer is declared before line,
    // so it is built first and destroyed last.
    explicit Line(ptyharness::LinePeer* peer) : pty(peer) {
        // Every exchange is answered: the time-out only ends a wait that
        // fails (the peer's thread may be slow to run on a loaded machine).
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 5000;
    }
    // Disconnects in the body, so this runs before pty, and with it the line, is destroyed.
    ~Line() {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
    }
    uint32_t connect(uint32_t cos) {
        // A failed pty open returns ARGUMENTBAD, so the callers' ASSERT_EQ against 0 fails instead
        // of connecting to an empty path.
        if (!pty.ok()) return COSRet::ARGUMENTBAD;
        _COSAPI_ENUM_ELEMENT e{};
        e.type = cos;
        std::snprintf(e.name, sizeof e.name, "%s", pty.path().c_str());
        return COSAPI_Connect(&e, &ctx, &conn);
    }
    // Every byte the host wrote so far has reached the peer: for checks that
    // nothing (more) was sent after a call (the line's thread may not have
    // read the last write yet).
    bool drained() { return pty.waitDrained(); }
    ptyharness::PtyHarness pty;
    _cosDeviceContext ctx{};
    _COSAPIContext* conn = nullptr;
};

// The loader device behind bare module frames.
struct ModuleLoader {
    // tagFraming is switched off so that the emulator takes bare module frames. recordCommands
    // names the command bytes that the device treats as records; only the M517 tests pass any.
    ModuleLoader(const std::vector<uint8_t>& recordCommands = {}) : peer(emu), line(&peer) {
        emu.withState([](fpemu::ModuleState& s) { s.wire.tagFraming = false; });
        device.install(emu, recordCommands);
    }
    fpemu::FpModuleEmulator emu;
    fpemu::SerialLoaderDevice device;
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer;
    Line line;
};

// The loader device behind module-command packets of the lock link.
struct LockLoader {
    LockLoader() : peer(lock), line(&peer) {
        // Each module-command body that the lock peer unpacks is handed to the loader device. The
        // lambda captures this, so a LockLoader must stay where it was built; copying or moving it
        // would leave the handler pointing at the old object.
        lock.moduleHandler = [this](const Bytes& body) { return device.lockModuleBody(body); };
    }
    fpemu::LockModulePeer lock;
    fpemu::SerialLoaderDevice device;
    ptyharness::DevicePeer<fpemu::LockModulePeer> peer;
    Line line;
};

// ---------------------------------------------------------------------------
// Block transfer (FP2 and Lock2: one routine)

struct BlockCase {
    size_t size;
    // The expected third head byte, which runs 0, 1, 2 with the block index.
    std::vector<uint8_t> heads;       // third head byte of each block
    // In every case this is 8 more than the block's image bytes: 1000 gives 1008, a full 4096
    // block gives 4104, and the last 1808 bytes of 10000 give 1816.
    std::vector<size_t> cipherLens;   // LE16 length field of each block
    std::vector<size_t> progress;
};

// Progress is 0 before the first block, then image bytes sent × 100 / size rounded down after each
// block but the last, then 100. For 10000 bytes: 4096 → 40, 8192 → 81. An empty image sends no
// block and reports 100 only.
const BlockCase kBlockCases[] = {
    {0, {}, {}, {100}},
    {1000, {0x00}, {1008}, {0, 100}},
    {4096, {0x00}, {4104}, {0, 100}},
    {8192, {0x00, 0x01}, {4104, 4104}, {0, 50, 100}},
    {10000, {0x00, 0x01, 0x02}, {4104, 4104, 1816}, {0, 40, 81, 100}},
};

template <class Loader>
void runBlockCases(uint32_t cos) {
    for (const BlockCase& c : kBlockCases) {
        SCOPED_TRACE(c.size);
        // A fresh loader per case, so device state does not carry over between sizes.
        Loader loader;
        ASSERT_EQ(loader.line.connect(cos), 0u);
        const Bytes image = pattern(c.size);
        std::vector<size_t> progress;
        ASSERT_EQ(COSAPI_FPModule_UpdateCOS(loader.line.conn, &loader.line.ctx, image.data(), image.size(), &record,
                                            &progress),
                  0u);
        EXPECT_EQ(progress, c.progress);
        const fpemu::SerialLoaderState s = loader.device.snapshot();
        ASSERT_EQ(s.blocks.size(), c.heads.size());
        for (size_t i = 0; i < s.blocks.size(); ++i) {
            EXPECT_EQ(s.blocks[i].head, (Bytes{0xE0, 0x02, c.heads[i], 0x00, 0x00}));
            EXPECT_EQ(s.blocks[i].cipherLen, c.cipherLens[i]);
        }
        EXPECT_EQ(s.badBlocks, 0u);
        EXPECT_EQ(s.image, image);
        EXPECT_TRUE(s.finished);  // the digest matched the image
        // One command per block plus one final command, which is the only command for the empty
        // image.
        EXPECT_EQ(s.commands.size(), c.heads.size() + 1);
    }
}

TEST(SerialBlockLoader, FP2HeadsLengthsAndProgress) { runBlockCases<ModuleLoader>(kFP2Loader); }

// The same cases and expectations, with the loader commands carried inside lock packets.
TEST(SerialBlockLoader, Lock2SameInLockPackets) { runBlockCases<LockLoader>(kLock2Loader); }

TEST(SerialBlockLoader, ARefusedBlockEndsTheTransfer) {
    ModuleLoader loader;
    // With failCommand set to 1, the transfer stops after two commands. The first block is
    // accepted and reported as 40, the second is refused, and neither a retry nor the final
    // command follows.
    loader.device.with([](fpemu::SerialLoaderState& s) { s.failCommand = 1; });
    ASSERT_EQ(loader.line.connect(kFP2Loader), 0u);
    const Bytes image = pattern(10000);
    std::vector<size_t> progress;
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(loader.line.conn, &loader.line.ctx, image.data(), image.size(), &record,
                                        &progress),
              RecvParser_SModule::receiveData2COSRet(fpemu::kStatusRefused));
    EXPECT_EQ(progress, (std::vector<size_t>{0, 40}));  // no final 100
    ASSERT_TRUE(loader.line.drained());
    EXPECT_EQ(loader.device.snapshot().commands.size(), 2u);  // nothing after the refused block
}

TEST(SerialBlockLoader, VersionTextAndPassThrough) {
    ModuleLoader loader;
    ASSERT_EQ(loader.line.connect(kFP2Loader), 0u);
    _COSAPI_DevInfo info{};
    ASSERT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info), 0u);
    EXPECT_EQ(std::string(info.szFirmwareVersion), "VXLDR 2.0");
    // The version request is EE E0 04 followed by five zero bytes.
    EXPECT_EQ(loader.device.snapshot().commands.back(), (Bytes{0xEE, 0xE0, 0x04, 0, 0, 0, 0, 0}));
    EXPECT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, COSAPI_DEVINFO_COSVERSION, &info),
              COSRet::NOT_SUPPORTED);
    // A one-byte version answer is refused as invalid data.
    loader.device.with([](fpemu::SerialLoaderState& s) { s.versionAnswer = {0x90}; });
    EXPECT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info),
              COSRet::RECEIVE_DATA_INVALID);
    // Mode of the single-image entry point only.
    const Bytes image = pattern(10);
    // The last argument is the mode, and mode 2 is refused for this loader.
    EXPECT_EQ(devOf(loader.line.conn)->updateCOS(loader.line.conn->devHandle, &loader.line.ctx, image.data(),
                                                     image.size(), nullptr, nullptr, 2),
              COSRet::ARGUMENTBAD);
}

TEST(SerialBlockLoader, Lock2VersionInAModuleCommandPacket) {
    LockLoader loader;
    ASSERT_EQ(loader.line.connect(kLock2Loader), 0u);
    _COSAPI_DevInfo info{};
    ASSERT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info), 0u);
    EXPECT_EQ(std::string(info.szFirmwareVersion), "VXLDR 2.0");
    // EF 01 FF FF 00 00 00 | BE16 (body + 2) | EE E0 04 00 00 00 00 00 | CRC-16
    const auto packets = loader.lock.packets();
    ASSERT_EQ(packets.size(), 1u);
    // Header EF 01 FF FF 00 00 00, then length 0x000A = 8 body bytes + 2. The total is 7 + 2 + 8 +
    // 2 = 19 bytes.
    EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 17),
              (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xEE, 0xE0, 0x04, 0, 0, 0, 0, 0}));
    EXPECT_EQ(packets[0].size(), 19u);
}

// The Lock2 loader's module-frame pass-through hands the lock codec a set it
// does not take; raw bytes go as type 2.
TEST(SerialBlockLoader, Lock2ModuleFramePassThroughIsUnsupported) {
    LockLoader loader;
    ASSERT_EQ(loader.line.connect(kLock2Loader), 0u);
    const Bytes frame = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0xEE};
    uint8_t out[64];
    size_t outLen = sizeof out;
    // Both the plain and the MODULE-set pass-through are refused by the lock codec. The drained
    // line and the empty packet list show that nothing was written.
    EXPECT_EQ(COSAPI_SendCommand(loader.line.conn, &loader.line.ctx, frame.data(), frame.size(), out, &outLen),
              COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    EXPECT_EQ(COSAPI_SendCommandEx(loader.line.conn, &loader.line.ctx, COSAPI_CMDSET_MODULE, frame.data(),
                                   frame.size(), out, &outLen),
              COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    ASSERT_TRUE(loader.line.drained());
    EXPECT_TRUE(loader.lock.packets().empty());
}

// ---------------------------------------------------------------------------
// M517 loader: records through its module binding, text lines through WDL

// 6 bytes, BE16 L, command byte, L - 1 data bytes, 2 bytes.
Bytes m517Record(uint8_t cmd, const Bytes& data, size_t l) {
    // Six A5 head bytes, BE16 L, the command byte, the data, then 5A 5A. The three-argument form
    // lets L disagree with the data, which builds malformed records. For example, m517Record(0x31,
    // {1, 2}) is 6 + 2 + 1 + 2 + 2 = 13 bytes.
    Bytes r(6, 0xA5);
    r.push_back(static_cast<uint8_t>(l >> 8));
    r.push_back(static_cast<uint8_t>(l));
    r.push_back(cmd);
    r.insert(r.end(), data.begin(), data.end());
    r.push_back(0x5A);
    r.push_back(0x5A);
    return r;
}
// L counts the command byte plus the data.
Bytes m517Record(uint8_t cmd, const Bytes& data) { return m517Record(cmd, data, 1 + data.size()); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every M517 update starts with this query for how many records the device already holds.
const Bytes kHeldQuery = {0xEE, 0xE0, 0x01, 0, 0, 0, 0, 0};

TEST(SerialM517Loader, ResumesAfterTheHeldRecords) {
    // Records of 13, 12 and 14 bytes: reports at 0, 13 and 25 of 39.
    const Bytes image = join({m517Record(0x31, {1, 2}), m517Record(0x32, {3}), m517Record(0x33, {4, 5, 6})});
    struct Case {
        uint16_t held;
        uint32_t rv;
        std::vector<Bytes> sent;
        std::vector<size_t> progress;
    };
    const Case cases[] = {
        {0, 0, {{0x31, 1, 2}, {0x32, 3}, {0x33, 4, 5, 6}}, {0, 33, 64, 100}},
        {1, 0, {{0x32, 3}, {0x33, 4, 5, 6}}, {0, 33, 64, 100}},
        {3, 0, {}, {0, 33, 64, 100}},  // all held: nothing sent
        {4, COSRet::RECEIVE_DATA_INVALID, {}, {0, 33, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        // Registers 0x31 to 0x33 so that the device stores these commands as records.
        ModuleLoader loader({0x31, 0x32, 0x33});
        loader.device.with([&](fpemu::SerialLoaderState& s) { s.heldRecords = c.held; });
        ASSERT_EQ(loader.line.connect(kM517Loader), 0u);
        std::vector<size_t> progress;
        EXPECT_EQ(COSAPI_FPModule_UpdateCOS(loader.line.conn, &loader.line.ctx, image.data(), image.size(), &record,
                                            &progress),
                  c.rv);
        EXPECT_EQ(progress, c.progress);
        ASSERT_TRUE(loader.line.drained());
        const auto s = loader.device.snapshot();
        ASSERT_FALSE(s.commands.empty());
        EXPECT_EQ(s.commands[0], kHeldQuery);
        EXPECT_EQ(s.records, c.sent);
    }
}

TEST(SerialM517Loader, MalformedRecordsAreRefusedBeforeTheyAreSent) {
    struct Case {
        const char* name;
        Bytes image;
        std::vector<Bytes> sent;
    };
    // Each malformed record follows a good one, which is sent. The bad one is refused before any
    // byte of it goes out: L = 0, L = 9 when only 2 data bytes and the tail follow, or a head
    // shorter than six bytes.
    const Case cases[] = {
        {"length 0", join({m517Record(0x31, {1}), m517Record(0x32, {}, 0)}), {{0x31, 1}}},
        {"past the end", join({m517Record(0x31, {1}), m517Record(0x32, {2, 3}, 9)}), {{0x31, 1}}},
        {"head cut", join({m517Record(0x31, {1}), Bytes(5, 0xA5)}), {{0x31, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleLoader loader({0x31, 0x32});
        ASSERT_EQ(loader.line.connect(kM517Loader), 0u);
        std::vector<size_t> progress;
        EXPECT_EQ(COSAPI_FPModule_UpdateCOS(loader.line.conn, &loader.line.ctx, c.image.data(), c.image.size(),
                                            &record, &progress),
                  COSRet::ARGUMENTBAD);
        ASSERT_TRUE(loader.line.drained());
        EXPECT_EQ(loader.device.snapshot().records, c.sent);
        ASSERT_FALSE(progress.empty());
        // A refused image never reports 100.
        EXPECT_NE(progress.back(), 100u);
    }
}

TEST(SerialM517Loader, VersionIsAskedEvenWithoutFlags) {
    ModuleLoader loader;
    ASSERT_EQ(loader.line.connect(kM517Loader), 0u);
    _COSAPI_DevInfo info{};
    // Even with flags 0, one version command (EE E0 04 and five zeros) goes out.
    ASSERT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, 0, &info), 0u);
    ASSERT_EQ(loader.device.snapshot().commands.size(), 1u);
    EXPECT_EQ(loader.device.snapshot().commands[0], (Bytes{0xEE, 0xE0, 0x04, 0, 0, 0, 0, 0}));
    ASSERT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, COSAPI_DEVINFO_COSVERSION, &info), 0u);
    // The COS version field holds the first four bytes of the loader's answer.
    EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), (Bytes{'V', 'X', 'L', 'D'}));
    // A three-byte version answer is too short for the four-byte field and is refused as invalid
    // data.
    loader.device.with([](fpemu::SerialLoaderState& s) { s.versionAnswer = {1, 2, 3}; });
    EXPECT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, COSAPI_DEVINFO_COSVERSION, &info),
              COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info),
              COSRet::NOT_SUPPORTED);
}

// Member order as in the other loaders: wdl, then the peer that refers to it, then the line.
struct WdlLoader {
    WdlLoader() : peer(wdl), line(&peer) {}
    fpemu::WdlLinePeer wdl;
    ptyharness::DevicePeer<fpemu::WdlLinePeer> peer;
    Line line;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SerialM517Loader, TextDownloadEndsAtTheFirstLineThatIsNoU) {
    struct Case {
        const char* name;
        std::string image;
        uint32_t rv;
        std::vector<std::string> lines;
    };
    // Each line that starts with U sends the rest of the line, and the first line without U ends
    // the download with success. "U\n" sends an empty line. A last line without a newline is
    // refused after the earlier lines were sent.
    const Case cases[] = {
        {"ends at Z", "U0102\nU0304\nZU0506\n", 0, {"0102", "0304"}},
        {"to the end", "U0102\nU\n", 0, {"0102", ""}},
        {"empty", "", 0, {}},
        {"no U at all", "\nU0102\n", 0, {}},
        {"unterminated", "U0102\nU03", COSRet::ARGUMENTBAD, {"0102"}},
        {"lone U", "U", COSRet::ARGUMENTBAD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WdlLoader loader;
        ASSERT_EQ(loader.line.connect(kM517Loader), 0u);
        const Bytes image = text(c.image);
        std::vector<size_t> progress;
        EXPECT_EQ(COSAPI_FPModule_DownloadCOS(loader.line.conn, &loader.line.ctx, image.data(), image.size(), &record,
                                              &progress),
                  c.rv);
        ASSERT_TRUE(loader.line.drained());
        EXPECT_EQ(loader.wdl.lines(), c.lines);
        ASSERT_FALSE(progress.empty());
        // The final 100 is reported exactly when the download succeeds.
        EXPECT_EQ(progress.back() == 100, c.rv == 0);
    }
}

TEST(SerialM517Loader, TextLineStatusWordCounts) {
    WdlLoader loader;
    loader.wdl.answers["0304"] = "6A82";
    ASSERT_EQ(loader.line.connect(kM517Loader), 0u);
    const Bytes image = text("U0102\nU0304\nU0506\n");
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(loader.line.conn, &loader.line.ctx, image.data(), image.size(), nullptr,
                                          nullptr),
              RecvParser_SKF::receiveData2COSRet(0x6A82));
    ASSERT_TRUE(loader.line.drained());
    EXPECT_EQ(loader.wdl.lines(), (std::vector<std::string>{"0102", "0304"}));
}

TEST(SerialM517Loader, OnlyTheLoaderSpeedSwitches) {
    WdlLoader loader;
    ASSERT_EQ(loader.line.connect(kM517Loader), 0u);
    // A speed other than 115200 is refused before anything is written.
    EXPECT_EQ(COSAPI_SwitchSerialParameter(loader.line.conn, &loader.line.ctx, 57600, 0, 8, 0, 1), COSRet::ARGUMENTBAD);
    ASSERT_TRUE(loader.line.drained());
    EXPECT_TRUE(loader.wdl.lines().empty());
    ASSERT_EQ(COSAPI_SwitchSerialParameter(loader.line.conn, &loader.line.ctx, 115200, 0, 8, 0, 1), 0u);
    ASSERT_TRUE(loader.line.drained());
    // The accepted switch writes exactly one text line.
    EXPECT_EQ(loader.line.pty.received(), text("U0060115200\n"));
    // Raw pass-through hands the text link a set it does not take.
    const Bytes raw = {1, 2, 3};
    uint8_t out[16];
    size_t outLen = sizeof out;
    // The text link refuses both raw and MODULE-set pass-through. The line count stays at the
    // single speed line.
    EXPECT_EQ(COSAPI_SendCommand(loader.line.conn, &loader.line.ctx, raw.data(), raw.size(), out, &outLen),
              COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    EXPECT_EQ(COSAPI_SendCommandEx(loader.line.conn, &loader.line.ctx, COSAPI_CMDSET_MODULE, raw.data(), raw.size(),
                                   out, &outLen),
              COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    ASSERT_TRUE(loader.line.drained());
    EXPECT_EQ(loader.wdl.lines().size(), 1u);
}

// ---------------------------------------------------------------------------
// FP loader

// 5 bytes, LE16 L, L bytes.
Bytes fpRecord(uint8_t first, const Bytes& data, size_t l) {
    // The first byte, 01 02 03 04, then LE16 L, then the data. L may disagree with the data for
    // cut records. fpRecord(0x10, {A, B, C}, 3) is 7 + 3 = 10 bytes.
    Bytes r = {first, 0x01, 0x02, 0x03, 0x04, static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST(SerialFPLoader, RecordsGoWholeAndAreCheckedAgainstTheImage) {
    ModuleLoader loader;
    ASSERT_EQ(loader.line.connect(kFPLoader), 0u);
    const Bytes a = fpRecord(0x10, {0xA, 0xB, 0xC}, 3);  // 10 bytes
    const Bytes b = fpRecord(0x11, {}, 0);              // 7 bytes
    const Bytes image = join({a, b});
    std::vector<size_t> progress;
    ASSERT_EQ(COSAPI_FPModule_UpdateCOS(loader.line.conn, &loader.line.ctx, image.data(), image.size(), &record,
                                        &progress),
              0u);
    // Ten of the seventeen image bytes have passed after the first record: 10 × 100 / 17 = 58.
    EXPECT_EQ(progress, (std::vector<size_t>{0, 58, 100}));
    EXPECT_EQ(loader.device.snapshot().records, (std::vector<Bytes>{a, b}));

    const Bytes cut = join({a, fpRecord(0x12, {1, 2, 3}, 5)});
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(loader.line.conn, &loader.line.ctx, cut.data(), cut.size(), nullptr, nullptr),
              COSRet::ARGUMENTBAD);
    ASSERT_TRUE(loader.line.drained());
    // Records are checked one at a time as they go. The good record a is sent again before the cut
    // record is found, so the count goes from 2 to 3.
    EXPECT_EQ(loader.device.snapshot().records.size(), 3u);  // a once more, the cut record not

    // Download sends nothing and succeeds; the version byte comes back + 1.
    const size_t before = loader.device.snapshot().commands.size();
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(loader.line.conn, &loader.line.ctx, image.data(), image.size(), &record,
                                          &progress),
              0u);
    _COSAPI_DevInfo info{};
    // For this loader, flags 0 send nothing. Only the COS version request below writes a command.
    EXPECT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, 0, &info), 0u);
    ASSERT_TRUE(loader.line.drained());
    EXPECT_EQ(loader.device.snapshot().commands.size(), before);
    ASSERT_EQ(COSAPI_GetDeviceInfo(loader.line.conn, &loader.line.ctx, COSAPI_DEVINFO_COSVERSION, &info), 0u);
    EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), (Bytes{0x07, 0, 0, 0}));
    // The COS version request is EE E0 EE followed by five zero bytes.
    EXPECT_EQ(loader.device.snapshot().commands.back(), (Bytes{0xEE, 0xE0, 0xEE, 0, 0, 0, 0, 0}));
}

}  // namespace
