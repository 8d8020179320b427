// The read time-out table (ReadWaits.h), walked row by row: each road's
// binding is driven over a scripted transport that records the time-out of
// every transfer, with no caller context, with a caller's time-out of 0 and
// with a caller's own time-out, and what the transport was handed is held
// against the row's rule. A road the walk has no driver for fails the walk.
// No road hands the transport an unlimited read: where the row leaves the
// time-out to the transport, the transport's own bound is the row's. The
// time-outs expected are the ones the families document, written out here
// (kDocumented), never read from the table under test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HIDEWallet.h"
#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_Tarn.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSCommon.h"
#include "CmdSet.h"
#include "MassStorage.h"
#include "MassStorage_libusb.h"
#include "ReadWaits.h"
#include "SerialComm.h"
#include "UsbCommon.h"
#include "emulator/ScriptedTransport.h"

namespace {

using scripted::Bytes;
using scripted::Call;
using scripted::Reply;
using scripted::Transport;

constexpr uint32_t kType = 0x52574154;  // any free user type
constexpr uint32_t kQuiet = 0x80000013;  // the transports' time-out code
constexpr uint64_t kCallerMs = 40;  // a caller's own time-out, unlike every row's

// Each road's read wait as its family documents it: what bounds it and for
// how long.
struct Documented {
    ReadRoad road;
    const char* what;
    ReadBound bound;
    uint64_t ms;
};
const Documented kDocumented[] = {
    {ReadRoad::VendorClass, "vendor-class USB: the caller's, else 30 s", ReadBound::Caller, 30000},
    {ReadRoad::VendorClassWorker, "vendor-class USB worker: waits of 30 s until a cancel", ReadBound::Cancel, 30000},
    {ReadRoad::SerialLine, "serial line: 5 s and 20 bit times a byte", ReadBound::Transport, 5000},
    {ReadRoad::SerialLineWorker, "serial line worker: waits of 5 s until a cancel", ReadBound::Cancel, 5000},
    {ReadRoad::HidReports, "HID reports: the caller's, else 30 s", ReadBound::Caller, 30000},
    {ReadRoad::HidEWallet, "HID e-wallet: the parameters', else 30 s", ReadBound::Fixed, 30000},
    {ReadRoad::SpiKeyHunt, "SPI-bridge key: the answer header hunt's 10 s", ReadBound::Fixed, 10000},
    {ReadRoad::Ccid, "CCID: 30 s each transfer", ReadBound::Transport, 30000},
    {ReadRoad::Disk, "SCSI generic and Bulk-Only disks: 60 s", ReadBound::Transport, 60000},
};

const Documented& documented(ReadRoad road) {
    for (const Documented& d : kDocumented)
        if (d.road == road) return d;
    ADD_FAILURE() << "road " << int(road) << " has no documented wait";
    return kDocumented[0];
}

// The walk runs the rows' clock a thousand times faster: a worker's wait of
// 30 s lasts 30 ms.
constexpr uint32_t kDivisor = 1000;

// What a caller hands the binding.
enum class Given { None, Zero, Own };
const char* name(Given g) { return g == Given::None ? "no context" : g == Given::Zero ? "time-out 0" : "own time-out"; }

// The device's side: reads take bytes from a stream, writes are taken.
// `quietReads` reads run out (after their time-out, as a transport's do)
// before the answer is put on the stream.
class Line {
public:
    // `byteReads`: reads take as many bytes as asked for (a serial line);
    // else each read takes the whole answer (a USB transfer). `atOnce`: the
    // quiet reads run out at once.
    explicit Line(Bytes answer, size_t quietReads = 0, bool byteReads = false, bool atOnce = false)
        : m_answer(std::move(answer)), m_quiet(quietReads), m_byteReads(byteReads), m_atOnce(atOnce) {}
    Reply operator()(const Call& c) {
        if (c.mode == DEVCTX_MODE_WRITE) return Reply{};
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_quiet > 0) {
            --m_quiet;
            if (!m_atOnce) std::this_thread::sleep_for(std::chrono::milliseconds(c.hasTimeout ? c.timeoutMs : 0));
            return Reply{kQuiet, {}};
        }
        if (m_stream.empty()) m_stream.assign(m_answer.begin(), m_answer.end());
        const size_t n = m_byteReads ? std::min(c.outCapacity, m_stream.size()) : m_stream.size();
        Reply r{0, Bytes(m_stream.begin(), m_stream.begin() + static_cast<long>(n))};
        m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<long>(n));
        return r;
    }

private:
    std::mutex m_mutex;
    Bytes m_answer;
    size_t m_quiet;
    std::deque<uint8_t> m_stream;
    bool m_byteReads;
    bool m_atOnce;
};

// Puts `line` behind the scripted transport.
void serve(std::shared_ptr<Line> line) {
    Transport::instance().setPeer([line](const Call& c) { return (*line)(c); });
}

// The time-outs of the transfers that read, as the transport saw them (a
// CCID block exchange writes and reads in one).
struct Seen {
    uint8_t hasTimeout;
    uint64_t timeoutMs;
    bool operator==(const Seen& o) const { return hasTimeout == o.hasTimeout && timeoutMs == o.timeoutMs; }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << int(s.hasTimeout) << ", " << s.timeoutMs << "}";
}
std::vector<Seen> reads() {
    std::vector<Seen> v;
    for (const Call& c : Transport::instance().calls())
        if (c.mode != DEVCTX_MODE_WRITE) v.push_back({c.hasTimeout, c.timeoutMs});
    return v;
}

// One drive of a road: the binding's read with the caller's context `ctx`.
// A Cancel road's read is given `quiet` waits that run out first (at once
// with `atOnce`), and waitOn() counts how often it was asked.
struct Drive {
    _cosDeviceContext* ctx;
    size_t quiet;
    const ReadWaitOn* waitOn;
    bool* answered;
    bool atOnce = false;
};
using Driver = std::function<uint32_t(const Drive&)>;

const Bytes kTagAnswer = {'V', 'X', 'R', 'D', 0xC0, 0x00, 0x00};
// A bare module frame: status 00, no data (CRC-16/KERMIT of 00 is 0000).
const Bytes kModuleAnswer = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};

Bytes hidReport(uint8_t id) {
    Bytes r(64, 0);
    std::memcpy(r.data(), "VXRD", 4);
    r[4] = id;  // answer length 00 00 follows
    return r;
}

// The read of a binding with a late-answer ledger: sendInput, or on the
// worker road waitInput, whose waits that ran out leave nothing counted
// outstanding (the worker channel accounts for its answers).
template <class Binding, class Param, class Set>
uint32_t lineRead(const Drive& x, const Bytes& answerBytes, bool byteReads, bool worker) {
    serve(std::make_shared<Line>(answerBytes, worker ? x.quiet : 0, byteReads, x.atOnce));
    _deviceIoHandle h = Transport::handle(kType);
    Binding b;
    Param p;
    Set answer;
    if (!worker) return b.sendInput(&h, x.ctx, nullptr, nullptr, &p, &answer);
    const uint32_t r = b.waitInput(&h, x.ctx, nullptr, &p, &answer, *x.waitOn, x.answered);
    EXPECT_EQ(b.answersOutstanding(), 0u);
    return r;
}

// One exchange of a HID binding; the device answers with reports carrying
// `id` (report id, or channel byte).
template <class Binding, class Param>
uint32_t hidExchange(const Drive& x, uint8_t id) {
    serve(std::make_shared<Line>(hidReport(id)));
    _deviceIoHandle h = Transport::handle(kType);
    Binding b;
    Param p;
    static const uint8_t kCommand[1] = {0x01};  // the set keeps the pointer
    CmdSet_BinStream command, answer;
    EXPECT_EQ(command.compose(kCommand, sizeof kCommand), 0u);
    return b.sendCommand(&h, x.ctx, nullptr, nullptr, &p, &command, &answer);
}

std::map<ReadRoad, Driver> drivers() {
    std::map<ReadRoad, Driver> d;
    d[ReadRoad::VendorClass] = [](const Drive& x) {
        return lineRead<BaseAPIEx_WBFKey, ProtocalParam_WBFKey, CmdSet_BinStream>(x, kTagAnswer, false, false);
    };
    d[ReadRoad::VendorClassWorker] = [](const Drive& x) {
        return lineRead<BaseAPIEx_WBFKey, ProtocalParam_WBFKey, CmdSet_BinStream>(x, kTagAnswer, false, true);
    };
    d[ReadRoad::SerialLine] = [](const Drive& x) {
        return lineRead<BaseAPIEx_SerialFPModule, ProtocalParam_SerialFPModule, CmdSet_SModule>(x, kModuleAnswer,
                                                                                              true, false);
    };
    d[ReadRoad::SerialLineWorker] = [](const Drive& x) {
        return lineRead<BaseAPIEx_SerialFPModule, ProtocalParam_SerialFPModule, CmdSet_SModule>(x, kModuleAnswer,
                                                                                              true, true);
    };
    d[ReadRoad::HidReports] = [](const Drive& x) {
        return hidExchange<BaseAPIEx_HIDKey, ProtocalParam_HIDKey>(x, 0xC0);
    };
    d[ReadRoad::HidEWallet] = [](const Drive& x) {
        return hidExchange<BaseAPIEx_HIDEWallet, ProtocalParam_HIDEWallet>(x, 0xD0);
    };
    d[ReadRoad::SpiKeyHunt] = [](const Drive& x) {
        // The header never comes: reads bring nothing until the hunt ends.
        Transport::instance().setPeer([](const Call&) { return Reply{}; });
        _deviceIoHandle h = Transport::handle(kType);
        BaseAPIEx_SPIKey b;
        uint64_t now = 0;
        b.m_clockMs = [&now] { return ++now; };
        b.m_sleepMs = [](uint64_t) {};
        ProtocalParam_SPIKey p;
        p.timeoutMs = 0;
        CmdSet_BinStream answer;
        const uint32_t r = b.sendInput(&h, x.ctx, nullptr, nullptr, &p, &answer);
        // The hunt ran for the row's time-out on its clock: one read a
        // millisecond.
        EXPECT_EQ(reads().size(), documented(ReadRoad::SpiKeyHunt).ms / kDivisor);
        return r;
    };
    d[ReadRoad::Ccid] = [](const Drive& x) {
        Transport::instance().setPeer([](const Call&) { return Reply{0, {0x90, 0x00}}; });
        _deviceIoHandle h = Transport::handle(kType);
        BaseAPIEx_CCIDKey b;
        ProtocalParam_CCIDKey p;
        CmdSet_UKey command, answer;
        EXPECT_EQ(command.compose(0x00, 0xA4, 0x00, 0x00), 0u);
        return b.sendCommand(&h, x.ctx, nullptr, nullptr, &p, &command, &answer);
    };
    d[ReadRoad::Disk] = [](const Drive& x) {
        Transport::instance().setPeer([](const Call&) { return Reply{0, Bytes(512, 0x41)}; });
        _deviceIoHandle h = Transport::handle(kType);
        BaseAPIEx_Tarn b;
        static const uint8_t kReadCdb[16] = {0xF1, 0x00};
        ProtocalParam_Tarn p{};
        p.cdb = kReadCdb;
        CmdSet_Morvel answer;
        EXPECT_EQ(answer.resetInData(), 0u);
        return b.sendInput(&h, x.ctx, nullptr, nullptr, &p, &answer);
    };
    return d;
}

// The bound the transport of a Transport row keeps when the caller gives
// none: it must be the row's.
uint64_t transportBound(ReadRoad road) {
    switch (road) {
        case ReadRoad::SerialLine: return SerialComm_Inner_TimeoutMs(nullptr, SERIALCOMM_DEFAULT_RATE, 1);
        case ReadRoad::Ccid: return UsbCommon_TransferTimeout(nullptr);
        case ReadRoad::Disk:
            EXPECT_EQ(MASSSTORAGE_DEFAULT_TIMEOUT_MS, MASSSTORAGE_LIBUSB_DEFAULT_TIMEOUT_MS);
            return MASSSTORAGE_DEFAULT_TIMEOUT_MS;
        default: ADD_FAILURE() << "no transport bound for this road"; return 0;
    }
}

// The clock the waits of a Cancel road's read are timed with, moved only by
// the test: a wait on it lasts exactly as long as the test says, whatever
// the load.
std::atomic<uint64_t> g_testClockMs{0};
uint64_t testClock() { return g_testClockMs.load(); }

class ReadWaitsWalk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Transport::instance().install(kType, nullptr), 0u);
        ReadWaits_Internal_SetClockDivisor(kDivisor);
    }
    void TearDown() override {
        DeviceIo_DeleteUserDeviceType(kType);
        ReadWaits_Internal_SetClockDivisor(1);
        ReadWaits_Internal_SetWaitClock(nullptr);
    }
};

// The table says every road's documented wait, and no other road.
TEST(ReadWaitTable, SaysTheDocumentedWaits) {
    ASSERT_EQ(ReadWaits::kRowCount, sizeof(kDocumented) / sizeof(kDocumented[0]))
        << "the table has a road the test does not document, or lacks one";
    for (const Documented& doc : kDocumented) {
        const ReadWaitRow& row = ReadWaits::row(doc.road);
        EXPECT_EQ(row.road, doc.road) << doc.what;
        EXPECT_EQ(row.ms, doc.ms) << "the row \"" << row.name << "\": " << doc.what;
        EXPECT_EQ(int(row.bound), int(doc.bound)) << "the row \"" << row.name << "\": " << doc.what;
    }
}

TEST_F(ReadWaitsWalk, EveryRoadKeepsItsRow) {
    const std::map<ReadRoad, Driver> drive = drivers();
    ASSERT_EQ(drive.size(), sizeof(kDocumented) / sizeof(kDocumented[0]));
    for (const Documented& doc : kDocumented) {
        SCOPED_TRACE(doc.what);
        const auto it = drive.find(doc.road);
        ASSERT_NE(it, drive.end()) << "a road without a drive";
        for (Given g : {Given::None, Given::Zero, Given::Own}) {
            SCOPED_TRACE(name(g));
            _cosDeviceContext ctx{};
            ctx.timeout.hasTimeout = g != Given::None ? 1 : 0;
            ctx.timeout.timeoutMs = g == Given::Own ? kCallerMs : 0;
            const size_t quiet = doc.bound == ReadBound::Cancel ? 3 : 0;
            size_t asked = 0;
            const ReadWaitOn waitOn = [&asked] {
                ++asked;
                return true;
            };
            bool answered = false;
            Transport::instance().clear();
            const uint32_t ret = it->second(Drive{g == Given::None ? nullptr : &ctx, quiet, &waitOn, &answered});
            const std::vector<Seen> seen = reads();
            ASSERT_FALSE(seen.empty());
            Seen want{1, doc.ms / kDivisor};
            switch (doc.bound) {
                case ReadBound::Caller:
                case ReadBound::Cancel:
                    if (g == Given::Own) want.timeoutMs = kCallerMs;
                    break;
                case ReadBound::Fixed: break;
                case ReadBound::Transport:
                    // The caller's context as it came; the transport's bound
                    // for none is the documented one.
                    want = Seen{uint8_t(g == Given::None ? 0 : 1), g == Given::Own ? kCallerMs : 0};
                    if (g == Given::None) {
                        EXPECT_EQ(transportBound(doc.road), doc.ms);
                    }
                    break;
            }
            if (doc.road == ReadRoad::SpiKeyHunt) {
                // The hunt's bound is the row's; each byte read the caller's.
                want = Seen{uint8_t(g == Given::None ? 0 : 1), g == Given::Own ? kCallerMs : 0};
            }
            for (const Seen& s : seen) EXPECT_EQ(s, want);
            if (doc.bound == ReadBound::Cancel) {
                // The waits that ran out were made again: the answer came.
                EXPECT_EQ(ret, 0u);
                EXPECT_TRUE(answered);
                EXPECT_EQ(asked, quiet);
            }
        }
    }
}

// The libusb transports: a caller's time-out of 0, or none, never reaches
// libusb as 0 (which it takes as no limit).
TEST(UsbTransferTimeout, NeverNoLimit) {
    _deviceContext c{};
    EXPECT_EQ(UsbCommon_TransferTimeout(nullptr), USBCOMMON_DEFAULT_TIMEOUT_MS);
    EXPECT_EQ(UsbCommon_TransferTimeout(&c), USBCOMMON_DEFAULT_TIMEOUT_MS);
    c.timeout.hasTimeout = 1;
    EXPECT_EQ(UsbCommon_TransferTimeout(&c), USBCOMMON_DEFAULT_TIMEOUT_MS);
    c.timeout.timeoutMs = 7;
    EXPECT_EQ(UsbCommon_TransferTimeout(&c), 7u);
    c.timeout.timeoutMs = uint64_t(1) << 32;
    EXPECT_EQ(UsbCommon_TransferTimeout(&c), 0xFFFFFFFFu);
    EXPECT_NE(USBCOMMON_DEFAULT_TIMEOUT_MS, 0u);
}

// Every Cancel road's read over a line whose reads all run out (at once
// with `atOnce`), waitOn() answering `waitOnAnswer`: the read ends with
// DEV_TIMEOUT, no answer, after `reads` waits of which all but the last
// asked waitOn().
void cancelRoadsEndWithTheTimeOut(bool waitOnAnswer, bool atOnce, size_t reads) {
    const std::map<ReadRoad, Driver> drive = drivers();
    for (const Documented& doc : kDocumented) {
        if (doc.bound != ReadBound::Cancel) continue;
        SCOPED_TRACE(doc.what);
        size_t asked = 0;
        const ReadWaitOn waitOn = [&asked, waitOnAnswer] {
            ++asked;
            return waitOnAnswer;
        };
        bool answered = true;
        Transport::instance().clear();
        Drive x{nullptr, 100, &waitOn, &answered};
        x.atOnce = atOnce;
        EXPECT_EQ(drive.at(doc.road)(x), COSRet::DEV_TIMEOUT);
        EXPECT_FALSE(answered);
        EXPECT_EQ(::reads().size(), reads);
        EXPECT_EQ(asked, waitOnAnswer ? reads - 1 : reads);
    }
}

// A wait on a Cancel road that runs out once a cancel is out ends the read
// with DEV_TIMEOUT after that wait, nothing counted outstanding (the worker
// channel keeps the answer owed).
TEST_F(ReadWaitsWalk, AWaitThatRunsOutAfterTheCancelEndsTheRead) { cancelRoadsEndWithTheTimeOut(false, false, 1); }

// A transport that ends every wait at once cannot be waited on: the read
// ends with the time-out after three such waits instead of spinning. The
// waits are timed on the test's clock, which stands still: each took no
// time at all, however late the machine ran the reading thread.
TEST_F(ReadWaitsWalk, WaitsThatRunOutAtOnceEndTheRead) {
    ReadWaits_Internal_SetWaitClock(testClock);
    cancelRoadsEndWithTheTimeOut(true, true, 3);
}

// The rule of a read's waits, on the test's clock: a wait that ran out in
// less than half its time-out is short; three short ones in a row end the
// read, a longer one in between starts the count again; waitOn() is asked
// after every other wait, and its "no" ends the read too.
TEST_F(ReadWaitsWalk, ShortWaitsInARowEndTheRead) {
    ReadWaits_Internal_SetWaitClock(testClock);
    struct Case {
        const char* what;
        std::vector<uint64_t> took;  // each wait's length, of a time-out of 100 ms
        size_t waitsMade;            // the wait after which again() says no
        bool waitOnSays = true;
    };
    const Case cases[] = {
        {"three at once", {0, 0, 0, 0}, 3},
        {"three just under half", {49, 49, 49, 49}, 3},
        {"half is not short", {50, 50, 50, 50, 50, 50}, 0},
        {"whole waits", {100, 100, 100, 100, 100}, 0},
        {"a long one starts the count again", {0, 0, 50, 0, 0, 0, 0}, 6},
        {"a long one after every two", {0, 0, 100, 0, 0, 100, 0, 0}, 0},
        {"waitOn's no ends the first", {100, 100}, 1, false},
        {"waitOn's no ends a short one too", {0, 0}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadWaitRun run(100);
        size_t asked = 0;
        const ReadWaitOn waitOn = [&asked, &c] {
            ++asked;
            return c.waitOnSays;
        };
        size_t made = 0;
        bool ended = false;
        for (uint64_t took : c.took) {
            ++made;
            run.start();
            g_testClockMs += took;
            if (!run.again(waitOn)) {
                ended = true;
                break;
            }
        }
        if (c.waitsMade == 0) {
            EXPECT_FALSE(ended) << "ended after wait " << made;
            EXPECT_EQ(asked, c.took.size());
        } else {
            EXPECT_TRUE(ended);
            EXPECT_EQ(made, c.waitsMade);
            // The short waits that end the read end it without asking.
            EXPECT_EQ(asked, c.waitOnSays ? made - 1 : made);
        }
    }
}

// The clock seam divides every row's time-out; the rules stay.
TEST_F(ReadWaitsWalk, TheClockSeamScalesTheRows) {
    ReadWaits_Internal_SetClockDivisor(100);
    for (const Documented& doc : kDocumented) {
        SCOPED_TRACE(doc.what);
        EXPECT_EQ(ReadWaits::ms(doc.road), doc.ms / 100);
        EXPECT_EQ(ReadWaits::msOr(doc.road, 7), 7u);
    }
    ReadWaits_Internal_SetClockDivisor(0);
    EXPECT_EQ(ReadWaits::ms(ReadRoad::HidReports), documented(ReadRoad::HidReports).ms);
}

}  // namespace
