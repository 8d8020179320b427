// The firmware loaders against the emulated module in its loader personality,
// behind the DeviceIo test seam: script lines and binary blocks as they go
// over the wire, progress, the loaders' refusals, device information and the
// registry rows of the loader COS types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "COSFactory.h"
#include "COSInstance.h"
#include "DevAPI_WBFFPLoader.h"
#include "FpLoaderCommands.h"
#include "RecvParser.h"
#include "WBFFPLoaderCore.h"
#include "devmgmt/DevMgmtBench.h"

using fpemu::Bytes;
using fpemu::LoaderKind;
using fpemu::LoaderState;

namespace {

constexpr size_t kTagHead = 7;  // "VXRD" C0 + BE16 length

// Installs the loader personality on the bench's emulated module and marks it active, so each test
// starts as if the module were already in its loader. Strict checking is turned off only where the
// lines are arbitrary hex rather than a generated loader script.
struct LoaderBench : devmgmt::ModuleBench {
    std::shared_ptr<fpemu::LoaderModule> loader;
    explicit LoaderBench(LoaderKind kind, bool strict = true) {
        loader = fpemu::installLoader(emu, mgmt, kind);
        loader->with([strict](LoaderState& l) {
            l.active = true;
            l.strictLines = strict;
        });
    }
    // The tag-frame payloads the host wrote, in order.
    std::vector<Bytes> payloads() {
        std::vector<Bytes> out;
        // Transfers shorter than the tag head are skipped. Every other transfer must start with
        // the tag header and carry a big-endian length equal to the bytes after the head. For
        // example, header, 00 02, AA 55 gives n = 2 and the payload AA 55.
        for (const auto& t : seam.transfers()) {
            if (t.written.size() < kTagHead) continue;
            EXPECT_EQ(Bytes(t.written.begin(), t.written.begin() + 5), fpemu::kTagHeader);
            const size_t n = (static_cast<size_t>(t.written[5]) << 8) | t.written[6];
            EXPECT_EQ(n, t.written.size() - kTagHead);
            out.emplace_back(t.written.begin() + kTagHead, t.written.end());
        }
        return out;
    }
};

// arg must point to a std::vector<size_t>; each reported percentage is appended in call order.
void recordProgress(void* arg, size_t percent) { static_cast<std::vector<size_t>*>(arg)->push_back(percent); }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An image whose first four bytes are the version the new firmware reports.
Bytes testImage(size_t len, uint8_t seed) {
    Bytes b(len);
    // Fills with bytes that vary with the seed and the position. The first four bytes are then
    // overwritten with the version, or only the first len bytes when the image is shorter than
    // four.
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + 13 * i + (i >> 8));
    const uint8_t version[4] = {0x05, 0x02, 0x00, static_cast<uint8_t>(seed)};
    for (size_t i = 0; i < 4 && i < len; ++i) b[i] = version[i];
    return b;
}

// ---------------------------------------------------------------------------
// Script loader

struct ScriptCase {
    const char* name;
    std::string text;
    uint32_t result;
    std::vector<Bytes> lines;     // decoded lines the module must receive
    std::vector<size_t> progress;
};

class ScriptLines : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptLines, SendsEachLineUnchangedWithProgress) {
    const ScriptCase& c = GetParam();
    // Non-strict, since these lines are arbitrary hex and not a generated loader script.
    LoaderBench bench(LoaderKind::Script, /*strict=*/false);
    DevAPI_WBFFPLoader dev(&bench.binding);
    std::vector<size_t> progress;
    const Bytes image = bytesOf(c.text);
    EXPECT_EQ(dev.updateCOS(bench.handle, nullptr, image.data(), image.size(), recordProgress, &progress, 1),
              c.result);
    // The same lines are checked twice: as framed on the wire and as the loader recorded them.
    EXPECT_EQ(bench.payloads(), c.lines);
    EXPECT_EQ(bench.loader->snapshot().lines, c.lines);
    EXPECT_EQ(progress, c.progress);
}

// Progress is the byte offset of the next line times 100 over the image size, rounded down: 6 of
// 11 gives 54, 6 of 13 gives 46, 5 of 9 gives 55 and 5 of 8 gives 62. The failing cases stop
// without a 100, and an empty image reports only 0 and 100.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptLines,
    ::testing::Values(
        // 11 bytes, CR LF then LF: two frames; 6 of 11 bytes done before the second.
        ScriptCase{"WorkedExample", "AA55\r\n0102\n", COSRet::OK, {{0xAA, 0x55}, {0x01, 0x02}}, {0, 54, 100, 100}},
        ScriptCase{"FirstLineEmpty", "\nAA55\n", COSRet::OK, {}, {0, 100}},
        // A line that is empty once its CR is dropped ends the script.
        ScriptCase{"BlankCrLfLineEnds", "AA55\r\n\r\n0102\n", COSRet::OK, {{0xAA, 0x55}}, {0, 46, 100}},
        ScriptCase{"TextAfterLastLfNotSent", "AA55\n0102", COSRet::OK, {{0xAA, 0x55}}, {0, 55, 100}},
        ScriptCase{"NulEndsScript", std::string("AA55\n\0" "0102\n", 11), COSRet::OK, {{0xAA, 0x55}}, {0, 45, 100}},
        ScriptCase{"LowerCaseDigits", "aa55\nbeef\n", COSRet::OK, {{0xAA, 0x55}, {0xBE, 0xEF}}, {0, 50, 100, 100}},
        ScriptCase{"OddDigitCount", "AA5\n", COSRet::ARGUMENTBAD, {}, {0}},
        ScriptCase{"NonHexAfterGoodLine", "AA55\nZZ\n", COSRet::ARGUMENTBAD, {{0xAA, 0x55}}, {0, 62}},
        ScriptCase{"EmptyImage", "", COSRet::OK, {}, {0, 100}}),
    [](const ::testing::TestParamInfo<ScriptCase>& i) { return std::string(i.param.name); });

// 2048 hex digits (1024 bytes) is the longest line taken, with or without its CR. Longer lines
// fail with DATA_LEN_ERROR before any frame goes out.
TEST(ScriptLoader, LineLengthLimit) {
    struct Case {
        size_t digits;
        bool cr;
        uint32_t result;
        size_t framesSent;
    };
    for (const Case& c : {Case{2048, false, COSRet::OK, 1}, Case{2048, true, COSRet::OK, 1},
                          Case{2050, false, COSRet::DATA_LEN_ERROR, 0}, Case{4096, true, COSRet::DATA_LEN_ERROR, 0},
                          Case{100000, false, COSRet::DATA_LEN_ERROR, 0}}) {
        LoaderBench bench(LoaderKind::Script, false);
        DevAPI_WBFFPLoader dev(&bench.binding);
        // Each pair of '7' digits decodes to 0x77, so an accepted line arrives as digits / 2 bytes
        // of 0x77.
        std::string text(c.digits, '7');
        text += c.cr ? "\r\n" : "\n";
        const Bytes image = bytesOf(text);
        EXPECT_EQ(dev.updateCOS(bench.handle, nullptr, image.data(), image.size(), nullptr, nullptr, 1), c.result)
            << c.digits;
        const auto sent = bench.payloads();
        ASSERT_EQ(sent.size(), c.framesSent) << c.digits;
        if (c.framesSent == 1) {
            EXPECT_EQ(sent[0], Bytes(c.digits / 2, 0x77));
        }
    }
}

TEST(ScriptLoader, RealScriptStartsTheNewFirmware) {
    // Strict, since the script is generated from a real image.
    LoaderBench bench(LoaderKind::Script);
    DevAPI_WBFFPLoader dev(&bench.binding);
    const Bytes image = testImage(1000, 0x31);
    // 1000 bytes at 256 a line rounds up to four data lines, and the finish line makes five.
    const Bytes script = fpemu::loaderScript(image, 256, /*crlf=*/true);
    std::vector<size_t> progress;
    ASSERT_EQ(dev.updateCOS(bench.handle, nullptr, script.data(), script.size(), recordProgress, &progress, 1),
              COSRet::OK);
    const LoaderState l = bench.loader->snapshot();
    EXPECT_EQ(l.image, image);
    EXPECT_EQ(l.lines.size(), 5u);  // four data lines and the finish line
    EXPECT_EQ(l.finishes, 1u);
    EXPECT_FALSE(l.active);
    // After the finish line the loader is no longer active and device management has left the
    // loader. The emulated module then reports the image's first four bytes as its version.
    EXPECT_FALSE(bench.mgmt->snapshot().inLoader);
    const auto v = bench.emu.snapshot().info.version;
    EXPECT_EQ(Bytes(v.begin(), v.end()), Bytes(image.begin(), image.begin() + 4));
    ASSERT_EQ(progress.size(), 7u);  // before each of the five lines, at the end of the script, after success
    EXPECT_EQ(progress.front(), 0u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
    EXPECT_EQ(progress[5], 100u);
    EXPECT_EQ(progress[6], 100u);
}

TEST(ScriptLoader, RefusedLineEndsTheUpdate) {
    LoaderBench bench(LoaderKind::Script);
    bench.loader->with([](LoaderState& l) { l.failLine = 2; });
    DevAPI_WBFFPLoader dev(&bench.binding);
    const Bytes script = fpemu::loaderScript(testImage(1000, 0x32), 256);
    std::vector<size_t> progress;
    // The refusal status comes back mapped through the module answer parser.
    EXPECT_EQ(dev.updateCOS(bench.handle, nullptr, script.data(), script.size(), recordProgress, &progress, 1),
              RecvParser_SModule::receiveData2COSRet(fpemu::kStatusRefused));
    const LoaderState l = bench.loader->snapshot();
    EXPECT_EQ(l.lines.size(), 3u);  // nothing after the refused line
    EXPECT_EQ(l.finishes, 0u);
    EXPECT_TRUE(l.active);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_NE(progress.back(), 100u);
}

TEST(ScriptLoader, AnswerTooShortForAStatusByteIsNoSuccess) {
    for (size_t answerLen : {0u, 1u, 8u}) {
        LoaderBench bench(LoaderKind::Script, false);
        // A peer that answers each line with a zeroed payload of answerLen bytes.
        bench.emu.setPayloadHook([answerLen](fpemu::ModuleState&, const Bytes&) {
            fpemu::PayloadOutcome o;
            o.handled = true;
            o.answer = Bytes(answerLen, 0x00);
            return o;
        });
        DevAPI_WBFFPLoader dev(&bench.binding);
        const Bytes image = bytesOf("AA55\n0102\n");
        EXPECT_EQ(dev.updateCOS(bench.handle, nullptr, image.data(), image.size(), nullptr, nullptr, 1),
                  COSRet::RECEIVE_DATA_INVALID)
            << answerLen;
        EXPECT_EQ(bench.payloads().size(), 1u) << answerLen;
    }
}

// ---------------------------------------------------------------------------
// Argument checks of both loaders: nothing is sent.

TEST(Loaders, RefuseBadArgumentsBeforeSending) {
    // Both loaders refuse a null image, and any mode other than 1, before the progress callback
    // runs or anything is written.
    for (LoaderKind kind : {LoaderKind::Script, LoaderKind::Binary}) {
        LoaderBench bench(kind);
        DevAPI_WBFFPLoader script(&bench.binding);
        DevAPI_WBFFPLoader2 binary(&bench.binding);
        // Both objects are built on every pass; the reference picks the one for this kind so the
        // same calls go through the DevAPI base.
        DevAPI& dev = kind == LoaderKind::Script ? static_cast<DevAPI&>(script) : static_cast<DevAPI&>(binary);
        const Bytes image = bytesOf("AA55\n");
        std::vector<size_t> progress;
        EXPECT_EQ(dev.updateCOS(bench.handle, nullptr, nullptr, 5, recordProgress, &progress, 1), COSRet::ARGUMENTBAD);
        for (int mode : {0, 2, 3})
            EXPECT_EQ(dev.updateCOS(bench.handle, nullptr, image.data(), image.size(), recordProgress, &progress, mode),
                      COSRet::ARGUMENTBAD);
        EXPECT_TRUE(progress.empty());
        EXPECT_TRUE(bench.seam.transfers().empty());

        // With no binding the loader answers BASEAPI_INVALID; this instance is the script loader
        // on both passes.
        DevAPI_WBFFPLoader unbound(nullptr);
        EXPECT_EQ(unbound.updateCOS(bench.handle, nullptr, image.data(), image.size(), nullptr, nullptr, 1),
                  COSRet::BASEAPI_INVALID);
    }
}

// Flags 0 succeed with nothing asked, a serial-number request is not supported, and a null info is
// an argument error; none of these reaches the wire.
TEST(ScriptLoader, DeviceInformationOffersNothing) {
    LoaderBench bench(LoaderKind::Script);
    DevAPI_WBFFPLoader dev(&bench.binding);
    _COSAPI_DevInfo info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0, &info), COSRet::OK);
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, 0, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(bench.seam.transfers().empty());
}

// ---------------------------------------------------------------------------
// Binary loader

struct BinaryCase {
    size_t len;
    std::vector<size_t> progress;
};

class BinaryBlocks : public ::testing::TestWithParam<BinaryCase> {};

// Begin, one APDU per 4096-byte block (the last filled with FF, each with its
// sum, which the module checks), end, finish; progress before each block and
// 100 after success.
TEST_P(BinaryBlocks, SendsBlocksWithSumsAndProgress) {
    const BinaryCase& c = GetParam();
    LoaderBench bench(LoaderKind::Binary);
    DevAPI_WBFFPLoader2 dev(&bench.binding);
    const Bytes image = testImage(c.len, 0x40);
    std::vector<size_t> progress;
    ASSERT_EQ(dev.updateCOS(bench.handle, nullptr, image.data(), image.size(), recordProgress, &progress, 1),
              COSRet::OK);
    EXPECT_EQ(progress, c.progress);

    // Rounded up: 4097 bytes need two blocks, 10000 need three and 0 need none.
    const size_t blocks = (c.len + 4095) / 4096;
    const LoaderState l = bench.loader->snapshot();
    std::vector<std::pair<int, int>> cmds;
    for (const auto& a : l.apdus) cmds.emplace_back(a.ins, a.p1);
    // Expected instruction and P1 pairs: 32/00 begin, 32/01 once per block, 32/02 end and 33/00
    // finish.
    std::vector<std::pair<int, int>> want = {{0x32, 0x00}};
    for (size_t i = 0; i < blocks; ++i) want.emplace_back(0x32, 0x01);
    want.emplace_back(0x32, 0x02);
    want.emplace_back(0x33, 0x00);
    EXPECT_EQ(cmds, want);
    EXPECT_EQ(l.badSums, 0u);
    Bytes padded = image;
    // The loader receives whole blocks, so the last one is padded with 0xFF: 4097 bytes become
    // 8192, with one image byte in the second block.
    padded.resize(blocks * 4096, 0xFF);
    EXPECT_EQ(l.image, padded);
    EXPECT_EQ(l.finishes, 1u);

    // On the wire: the bare commands and the first block's header and sum.
    const auto sent = bench.payloads();
    // Begin, end and finish add three payloads to the blocks.
    ASSERT_EQ(sent.size(), blocks + 3);
    EXPECT_EQ(sent.front(), (Bytes{0x00, 0x32, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(sent[sent.size() - 2], (Bytes{0x00, 0x32, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(sent.back(), (Bytes{0x00, 0x33, 0x00, 0x00, 0x00, 0x00}));
    if (blocks > 0) {
        const Bytes& b = sent[1];
        // The header's last two bytes, 0x1002 = 4098, count the 4096 data bytes plus two sum
        // bytes. The sum is the plain byte sum of the padded block, cut to 16 bits and sent
        // big-endian.
        ASSERT_EQ(b.size(), 6u + 4098u);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x00, 0x32, 0x01, 0x00, 0x10, 0x02}));
        unsigned sum = 0;
        for (size_t i = 0; i < 4096; ++i) sum += padded[i];
        EXPECT_EQ(b[6 + 4096], static_cast<uint8_t>((sum >> 8) & 0xFF));
        EXPECT_EQ(b[6 + 4097], static_cast<uint8_t>(sum & 0xFF));
    }
}

// Progress before block i is i*4096*100/len, rounded down. 4096 of 4097 gives 99, 4096 of 8192
// gives 50, and 4096 and 8192 of 10000 give 40 and 81. A single-block image reports only 0 and
// 100.
INSTANTIATE_TEST_SUITE_P(Images, BinaryBlocks,
                         ::testing::Values(BinaryCase{4097, {0, 99, 100}},    // one byte in a filled block
                                           BinaryCase{8192, {0, 50, 100}},    // no filled block
                                           BinaryCase{4096, {0, 100}},
                                           BinaryCase{10000, {0, 40, 81, 100}},
                                           BinaryCase{0, {100}}),  // begin, end and finish only
                         [](const ::testing::TestParamInfo<BinaryCase>& i) {
                             return "len" + std::to_string(i.param.len);
                         });

TEST(BinaryLoader, FailingBlockEndsTheUpdateWithoutEndOrFinish) {
    LoaderBench bench(LoaderKind::Binary);
    // failBlock counts from zero, so the second block is refused.
    bench.loader->with([](LoaderState& l) { l.failBlock = 1; });
    DevAPI_WBFFPLoader2 dev(&bench.binding);
    const Bytes image = testImage(3 * 4096, 0x41);
    std::vector<size_t> progress;
    // The binary loader's refusal is mapped by the SKF parser from a status word, not by the
    // module answer parser the script loader uses.
    EXPECT_EQ(dev.updateCOS(bench.handle, nullptr, image.data(), image.size(), recordProgress, &progress, 1),
              RecvParser_SKF::receiveData2COSRet(fpemu::kSwBadData));
    const LoaderState l = bench.loader->snapshot();
    ASSERT_EQ(l.apdus.size(), 3u);  // begin, block 0, block 1 (refused); nothing after
    EXPECT_EQ(l.apdus.back().p1, 0x01);
    EXPECT_FALSE(l.ended);
    EXPECT_EQ(l.finishes, 0u);
    EXPECT_TRUE(l.active);
    // 4096 of 12288 bytes gives 33 before the refused block, and no progress follows it.
    EXPECT_EQ(progress, (std::vector<size_t>{0, 33}));
}

TEST(BinaryLoader, DeviceInformation) {
    LoaderBench bench(LoaderKind::Binary);
    DevAPI_WBFFPLoader2 dev(&bench.binding);
    _COSAPI_DevInfo info;
    // Filling with 0xEE shows which fields getDeviceInfo wrote.
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(dev.getDeviceInfo(bench.handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_COSVERSION, &info),
              COSRet::OK);
    const LoaderState l = bench.loader->snapshot();
    // The serial is expected zero-padded to 32 bytes.
    Bytes serial(32, 0);
    std::copy(l.serial.begin(), l.serial.end(), serial.begin());
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32), serial);
    EXPECT_EQ(Bytes(info.pbCOSVersion, info.pbCOSVersion + 4), l.version);  // as the loader sends it
    EXPECT_EQ(info.ulMaxRecordCount, 0xEEEEEEEEu);                         // nothing else written

    // A request for a field the binary loader does not offer fails as unsupported.
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, COSAPI_DEVINFO_MAXRECORDCOUNT, &info), COSRet::NOT_SUPPORTED);
    // An 8-byte serial or a 3-byte version from the loader is rejected as invalid received data.
    bench.loader->with([](LoaderState& s) {
        s.serial.resize(8);
        s.version.resize(3);
    });
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info),
              COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(dev.getDeviceInfo(bench.handle, nullptr, COSAPI_DEVINFO_COSVERSION, &info),
              COSRet::RECEIVE_DATA_INVALID);
}

TEST(BinaryLoader, ClearLoaderImage) {
    LoaderBench bench(LoaderKind::Binary);
    DevAPI_WBFFPLoader2 dev(&bench.binding);
    EXPECT_EQ(dev.clearCOS(bench.handle, nullptr), COSRet::OK);
    // Clearing sends one bare four-byte command and no data.
    EXPECT_EQ(bench.payloads(), (std::vector<Bytes>{{0x00, 0x4F, 0x00, 0x00}}));
    EXPECT_EQ(bench.loader->snapshot().clears, 1u);
}

// ---------------------------------------------------------------------------
// Registry rows

TEST(LoaderCores, RowsBuildTheLoadersWithTheirPause) {
    struct Case {
        uint32_t cos;
        uint64_t pause;
        bool binary;
    };
    // COS type 103 builds the script loader with no pause. 185, 189, 200 and 204 build the binary
    // loader with a pause of 1. No row has a fingerprint API.
    for (const Case& c : {Case{103, 0, false}, Case{185, 1, true}, Case{189, 1, true}, Case{200, 1, true},
                          Case{204, 1, true}}) {
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, c.cos, &inst), 0u) << c.cos;
        auto* b = dynamic_cast<BaseAPIEx_WBFKey*>(inst->m_baseAPI);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->m_sleepAfterMs, c.pause) << c.cos;
        const bool isBinary = dynamic_cast<DevAPI_WBFFPLoader2*>(inst->m_devAPI) != nullptr;
        const bool isScript = dynamic_cast<DevAPI_WBFFPLoader*>(inst->m_devAPI) != nullptr;
        EXPECT_EQ(isBinary, c.binary) << c.cos;
        EXPECT_EQ(isScript, !c.binary) << c.cos;
        EXPECT_EQ(inst->m_fpAPI, nullptr);
        // Each instance is released before the next row is built.
        COSFactory::releaseCOSInstance(inst);
    }
    // The one-argument constructor of the binary loader's Core gives no pause.
    WBFFPLoader2Core core(185);
    // Built directly from its COS type alone, the Core has pause 0, unlike the registry rows with
    // pause 1.
    EXPECT_EQ(core.args().m_sleepAfterMs, 0u);
}

TEST(LoaderProgress, Percentages) {
    // A total of 0 gives 0 whatever the offset. Otherwise the result is offset * 100 / total,
    // rounded down and capped at 100 once the offset reaches or passes the total.
    EXPECT_EQ(WBFLoader_Progress(0, 0), 0u);
    EXPECT_EQ(WBFLoader_Progress(5, 0), 0u);
    EXPECT_EQ(WBFLoader_Progress(6, 11), 54u);
    EXPECT_EQ(WBFLoader_Progress(4096, 4097), 99u);
    EXPECT_EQ(WBFLoader_Progress(4097, 4097), 100u);
    EXPECT_EQ(WBFLoader_Progress(9000, 4097), 100u);
    EXPECT_EQ(WBFLoader_Progress(SIZE_MAX / 3, SIZE_MAX), 33u);  // offset * 100 would not fit a size_t
}

}  // namespace
