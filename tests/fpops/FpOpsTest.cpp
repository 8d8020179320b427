// Match-on-chip fingerprint operations behind the fast test transport:
// request bytes, per-operation time-outs, argument checks and their order,
// answer decoding (index bitmap, verification result, image, system
// parameters), the late cancel answer, and the emulator's switches. The
// end-to-end flows (FpOpsFlows.h) run here and behind libusb.
#include <functional>
#include <map>
#include <string>

#include "FpOpsFlows.h"

namespace fpops {

// Runs the typed end-to-end flow suite with SeamTransport as its transport parameter, under the
// instance prefix Seam.
INSTANTIATE_TYPED_TEST_SUITE_P(Seam, FpOpsFlow, SeamTransport);

using fpemu::Bytes;

// Each test gets a fresh emulated module and library stack. The transport t is declared before the
// stack s, so the device is opened before the binding exists and is disconnected only after the
// stack is gone.
class FpOps : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test when the transport could not open the device, since every later call
        // would go to a null handle.
        ASSERT_TRUE(t.ready());
        // A new binding first reads whatever an earlier connection left on
        // the line; one exchange here, so the tests see plain exchanges.
        size_t n = 0;
        // A size query (null records, n = 0) is the one exchange the comment asks for; its request
        // and transfers are wiped by clearHistory below, so each test starts with empty emulator
        // history and an empty spy.
        ASSERT_EQ(s.fp.getFPList(t.handle(), nullptr, nullptr, &n), 0u);
        // Both histories are cleared together because tests count emulator requests and spy
        // transfers separately.
        clearHistory();
    }

    void* dev() { return t.handle(); }
    FPAPI_WBFMOCFPModule& fp() { return s.fp; }
    fpemu::FingerModel& finger() { return t.finger(); }
    fpemu::FpModuleEmulator& emu() { return t.emu(); }

    // Returns a copy of the requests the module received since the last clearHistory, in arrival
    // order.
    std::vector<fpemu::Request> history() { return emu().snapshot().history; }
    void clearHistory() {
        // The lambda runs inside withState, so the history is cleared under the emulator's own
        // access to its state.
        emu().withState([](fpemu::ModuleState& st) { st.history.clear(); });
        // take() swaps the recorded transfers out, and the result is dropped here; later calls to
        // take() then see only the transfers of the test's own calls.
        TransferSpy::instance().take();
    }
    // The next answer to `cmd` is this one (whatever the module's state).
    void script(uint8_t cmd, uint8_t status, Bytes data = {}) {
        // Answers are queued per command byte, so two calls with the same byte script two
        // successive answers. DeleteStopsAtTheFirstFailure relies on this to make the first delete
        // succeed and the second fail.
        emu().withState([&](fpemu::ModuleState& st) { st.scripted[cmd].push_back(fpemu::Reply{status, data, false}); });
    }

    // Declared before s so that the device handle exists before any library call in SetUp.
    SeamTransport t;
    FpStack s;
};

using Op = std::function<uint32_t(FPAPI_WBFMOCFPModule&, void*, _cosDeviceContext*)>;

// One valid call of every operation that talks to the module.
struct NamedOp {
    // Used as the key into the map of own time-outs in TimeoutsAsTheTransportSeesThem, so it must
    // match those keys exactly.
    const char* name;
    Op op;
};

// Messages are function-local statics so that the captureless lambdas can refer to them and so
// that they outlive every call. The list is built once and shared by all tests. Each entry is a
// call the library accepts, so it makes exactly one write and one read.
const std::vector<NamedOp>& everyOperation() {
    static _COSAPI_EnrollFPMessage enroll = enrollMessage(1, 3);
    static _COSAPI_VerifyFPMessage one = verifyOne(1);
    // The single candidate, slot 1, makes "verifyFP list" an identification. That only passes
    // while the feature record's listVerify flag is set, as FpStack sets it.
    static _COSAPI_FPRecord cands[1] = {indexRecord(1)};
    static _COSAPI_VerifyFPMessage list = verifyList(cands, 1);
    static const std::vector<NamedOp> ops = {
        {"enrollFP", [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) { return f.enrollFP(d, c, &enroll); }},
        {"getEnrollFPState",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             // A non-null record makes the poll also write the enrolment's target slot.
             _COSAPI_FPRecord r = indexRecord(0);
             return f.getEnrollFPState(d, c, nullptr, &r);
         }},
        {"verifyFP one", [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) { return f.verifyFP(d, c, &one); }},
        {"verifyFP list", [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) { return f.verifyFP(d, c, &list); }},
        {"getVerifyFPState",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             _COSAPI_VerifyFPResult r{};
             // A count of 1 with a result record asks for the decoded match, not only the count.
             size_t n = 1;
             return f.getVerifyFPState(d, c, nullptr, &r, &n);
         }},
        {"abortFP", [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) { return f.abortFP(d, c); }},
        {"calibrateFP", [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) { return f.calibrateFP(d, c); }},
        {"getFPList",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             // Null records with n = 0 are a size query: the module is still asked for its table.
             size_t n = 0;
             return f.getFPList(d, c, nullptr, &n);
         }},
        {"getFPListBios",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             size_t n = 0;
             return f.getFPListBios(d, c, nullptr, &n);
         }},
        {"readIndexTable",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             size_t n = 0;
             // Area 0 with null output is again only a size query.
             return f.readIndexTable(d, c, 0, nullptr, &n);
         }},
        {"deleteFP one",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             const _COSAPI_FPRecord r = indexRecord(1);
             // A single index record turns into one 0x0C request (start slot and count 1).
             return f.deleteFP(d, c, &r, 1);
         }},
        {"deleteFP all", [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) { return f.deleteFP(d, c, nullptr, 0); }},
        {"deleteCharacter",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) { return f.deleteCharacter(d, c, 1, 1); }},
        {"deleteAllCharacters",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) { return f.deleteAllCharacters(d, c); }},
        {"getSensorImage",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             size_t n = 0;
             // Image type 0 with a null buffer only reports the length; the image is still fetched
             // from the module.
             return f.getSensorImage(d, c, 0, nullptr, &n);
         }},
        {"isFPRecordsEqual",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             // Two different slots are needed here: the same slot twice returns OK without any
             // exchange (see CompareTwoSlots).
             const _COSAPI_FPRecord a = indexRecord(1), b = indexRecord(2);
             return f.isFPRecordsEqual(d, c, &a, &b);
         }},
        {"readSysPara",
         [](FPAPI_WBFMOCFPModule& f, void* d, _cosDeviceContext* c) {
             // Left uninitialised because readSysPara fills it only on success and nothing here
             // reads it.
             _AutoModuleSysParam p;
             return f.readSysPara(d, c, &p);
         }},
    };
    return ops;
}

// ---------------------------------------------------------------------------
// Request bytes.
TEST_F(FpOps, RequestBytes) {
    // Slot 255 is the largest value an identification can carry, since each candidate travels as
    // one byte. The order 3, 255, 7 checks that candidates are sent as given, not sorted.
    _COSAPI_FPRecord three[3] = {indexRecord(3), indexRecord(255), indexRecord(7)};
    const struct {
        const char* name;
        Op op;
        // The command byte the emulator must record for this case.
        uint8_t cmd;
        // The payload bytes. Enrolment: slot as two big-endian bytes, then the low byte of the
        // count, then 0x00, then option bits (flag1 gives 0x04, flag2 gives 0x02, flag3 gives
        // 0x01, any non-zero flag counts). Example: count 300 = 0x12C is sent as 0x2C.
        Bytes data;
    } cases[] = {
        {"enrol 0x0123 count 10", [](auto& f, void* d, auto* c) { auto m = enrollMessage(0x0123, 10); return f.enrollFP(d, c, &m); },
         0x31, {0x01, 0x23, 0x0A, 0x00, 0x00}},
        {"first option", [](auto& f, void* d, auto* c) { auto m = enrollMessage(0x0123, 10, 1); return f.enrollFP(d, c, &m); },
         0x31, {0x01, 0x23, 0x0A, 0x00, 0x04}},
        {"second option", [](auto& f, void* d, auto* c) { auto m = enrollMessage(0x0123, 10, 0, 1); return f.enrollFP(d, c, &m); },
         0x31, {0x01, 0x23, 0x0A, 0x00, 0x02}},
        {"third option", [](auto& f, void* d, auto* c) { auto m = enrollMessage(0x0123, 10, 0, 0, 9); return f.enrollFP(d, c, &m); },
         0x31, {0x01, 0x23, 0x0A, 0x00, 0x01}},
        {"all options", [](auto& f, void* d, auto* c) { auto m = enrollMessage(0x0123, 10, 1, 2, 3); return f.enrollFP(d, c, &m); },
         0x31, {0x01, 0x23, 0x0A, 0x00, 0x07}},
        {"count 300", [](auto& f, void* d, auto* c) { auto m = enrollMessage(0x0123, 300); return f.enrollFP(d, c, &m); },
         0x31, {0x01, 0x23, 0x2C, 0x00, 0x00}},
        {"enrol slot 0xFFFF", [](auto& f, void* d, auto* c) { auto m = enrollMessage(0xFFFF, 6); return f.enrollFP(d, c, &m); },
         0x31, {0xFF, 0xFF, 0x06, 0x00, 0x00}},
        {"verify one", [](auto& f, void* d, auto* c) { auto m = verifyOne(5, 0x1234); return f.verifyFP(d, c, &m); },
         0x32, {0x00, 0x05, 0x12, 0x34}},
        {"verify parameter low 16 bits", [](auto& f, void* d, auto* c) { auto m = verifyOne(0x0102, 0x10005); return f.verifyFP(d, c, &m); },
         0x32, {0x01, 0x02, 0x00, 0x05}},
        {"identify all", [](auto& f, void* d, auto* c) { _COSAPI_FPRecord r{}; auto m = verifyList(&r, 0); return f.verifyFP(d, c, &m); },
         0x33, {}},
        {"identify three", [&three](auto& f, void* d, auto* c) { auto m = verifyList(three, 3); return f.verifyFP(d, c, &m); },
         0x33, {0x03, 0xFF, 0x07}},
        {"enrol state", [](auto& f, void* d, auto* c) { return f.getEnrollFPState(d, c, nullptr, nullptr); }, 0xF1, {}},
        {"verify state", [](auto& f, void* d, auto* c) { size_t n; return f.getVerifyFPState(d, c, nullptr, nullptr, &n); }, 0xF1, {}},
        {"abort", [](auto& f, void* d, auto* c) { return f.abortFP(d, c); }, 0xF2, {}},
        {"calibrate", [](auto& f, void* d, auto* c) { return f.calibrateFP(d, c); }, 0x40, {}},
        {"list", [](auto& f, void* d, auto* c) { size_t n = 0; return f.getFPList(d, c, nullptr, &n); }, 0x1F, {}},
        {"list BIOS", [](auto& f, void* d, auto* c) { size_t n = 0; return f.getFPListBios(d, c, nullptr, &n); }, 0x1E, {}},
        {"index table area 2", [](auto& f, void* d, auto* c) { size_t n = 0; return f.readIndexTable(d, c, 2, nullptr, &n); }, 0x1E, {}},
        {"delete one", [](auto& f, void* d, auto* c) { auto r = indexRecord(4); return f.deleteFP(d, c, &r, 1); },
         0x0C, {0x00, 0x04, 0x00, 0x01}},
        {"delete range", [](auto& f, void* d, auto* c) { return f.deleteCharacter(d, c, 0x0102, 3); },
         0x0C, {0x01, 0x02, 0x00, 0x03}},
        {"delete all", [](auto& f, void* d, auto* c) { return f.deleteFP(d, c, nullptr, 5); }, 0x0D, {}},
        {"image 0", [](auto& f, void* d, auto* c) { size_t n = 0; return f.getSensorImage(d, c, 0, nullptr, &n); }, 0x43, {}},
        {"image 1", [](auto& f, void* d, auto* c) { size_t n = 0; return f.getSensorImage(d, c, 1, nullptr, &n); }, 0x44, {}},
        {"image 2", [](auto& f, void* d, auto* c) { size_t n = 0; return f.getSensorImage(d, c, 2, nullptr, &n); }, 0x45, {}},
        {"compare", [](auto& f, void* d, auto* c) { auto a = indexRecord(1), b = indexRecord(2); return f.isFPRecordsEqual(d, c, &a, &b); },
         0xA3, {0x01, 0x02}},
        {"compare 255 and 0", [](auto& f, void* d, auto* c) { auto a = indexRecord(255), b = indexRecord(0); return f.isFPRecordsEqual(d, c, &a, &b); },
         0xA3, {0xFF, 0x00}},
        {"system parameters", [](auto& f, void* d, auto* c) { _AutoModuleSysParam p; return f.readSysPara(d, c, &p); }, 0xA1, {}},
    };
    // Each case is traced by name, and its history is cleared first, so h holds only that case's
    // request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearHistory();
        // The return value is ignored: this test checks only what was sent, whatever the emulator
        // answered.
        c.op(fp(), dev(), nullptr);
        const auto h = history();
        // Exactly one request: no retry and no extra command is sent for any operation.
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].cmd, c.cmd);
        EXPECT_EQ(h[0].data, c.data);
        // Every one of these commands goes to the module as plaintext.
        EXPECT_FALSE(h[0].encrypted);
    }
}

// ---------------------------------------------------------------------------
// Time-outs as the transport sees them: operations on the caller's context
// pass it through; the others use a copy with their own time-out (the copy
// keeps the caller's other fields).
TEST_F(FpOps, TimeoutsAsTheTransportSeesThem) {
    // These operations force their own time-out, whatever the caller's context holds. For example,
    // abortFP reads with 32 ms even when the caller asked for 777 ms. Every other operation passes
    // the caller's context through unchanged.
    const std::map<std::string, uint64_t> own = {{"getEnrollFPState", 2000}, {"getVerifyFPState", 2000},
                                                 {"abortFP", 32},            {"calibrateFP", 5000},
                                                 {"getSensorImage", 60000}};
    // The second pass, with no caller time-out, checks that the own time-outs are still applied
    // and that the other operations add none of their own.
    for (bool callerHasTimeout : {true, false}) {
        for (const NamedOp& o : everyOperation()) {
            SCOPED_TRACE(std::string(o.name) + (callerHasTimeout ? " (caller 777 ms)" : " (caller without)"));
            _cosDeviceContext ctx;
            // Zeroed first so that only the baud and time-out fields carry test values.
            std::memset(&ctx, 0, sizeof(ctx));
            // An arbitrary marker in a field no operation should touch; seeing it on every
            // transfer proves the time-out copies keep the caller's other fields.
            ctx.serialPort.baud = 9600;
            if (callerHasTimeout) {
                ctx.timeout.hasTimeout = 1;
                ctx.timeout.timeoutMs = 777;
            }
            // Re-stored on every iteration because the delete operations earlier in the list
            // remove slot 1, and later operations expect a template there.
            finger().storeTemplate(1, 5);
            clearHistory();
            o.op(fp(), dev(), &ctx);
            const auto seen = TransferSpy::instance().take();
            // One write of the request and one read of the answer: the transport sees no drain
            // read and no retry here.
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0].mode, DEVCTX_MODE_WRITE);
            EXPECT_EQ(seen[1].mode, DEVCTX_MODE_READ);
            auto it = own.find(o.name);
            for (const SeenTransfer& x : seen) {
                EXPECT_EQ(x.baud, 9600u);
                // An own time-out wins whether or not the caller set one.
                if (it != own.end()) {
                    EXPECT_EQ(x.hasTimeout, 1);
                    EXPECT_EQ(x.timeoutMs, it->second);
                } else if (callerHasTimeout) {
                    EXPECT_EQ(x.hasTimeout, 1);
                    EXPECT_EQ(x.timeoutMs, 777u);
                }
            }
            // The caller's record itself is never changed.
            EXPECT_EQ(ctx.timeout.hasTimeout, callerHasTimeout ? 1 : 0);
            EXPECT_EQ(ctx.timeout.timeoutMs, callerHasTimeout ? 777u : 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Check order: binding, parser, then arguments.
class NoParser : public FPAPI_WBFMOCFPModule {
public:
    // Removes the base object's parser and leaves the pointer null, so every operation on this
    // object meets a missing parser while its binding is valid.
    explicit NoParser(BaseAPIEx_WBFKey* b) : FPAPI_WBFMOCFPModule(b) {
        delete m_recvParser;
        m_recvParser = nullptr;
    }
};

TEST_F(FpOps, MissingBindingOrParserComesFirst) {
    // The opposite case: a parser exists, but the binding pointer is null.
    FPAPI_WBFMOCFPModule noBinding(nullptr);
    NoParser noParser(&s.binding);
    for (const NamedOp& o : everyOperation()) {
        SCOPED_TRACE(o.name);
        // A missing binding is reported before anything else, including when the call is otherwise
        // valid.
        EXPECT_EQ(o.op(noBinding, dev(), nullptr), R::BASEAPI_INVALID);
        // With a binding present but no parser, every operation reports the parser.
        EXPECT_EQ(o.op(noParser, dev(), nullptr), R::RECVPARSER_INVALID);
    }
    // Argument checks come after them...
    EXPECT_EQ(noBinding.enrollFP(dev(), nullptr, nullptr), R::BASEAPI_INVALID);
    // Null result and null count would be ARGUMENTBAD; the parser check comes before both.
    EXPECT_EQ(noParser.getVerifyFPState(dev(), nullptr, nullptr, nullptr, nullptr), R::RECVPARSER_INVALID);
    // Image type 7 with a null length would be refused as an argument; the parser check comes
    // first here too.
    EXPECT_EQ(noParser.getSensorImage(dev(), nullptr, 7, nullptr, nullptr), R::RECVPARSER_INVALID);
    // ...except the list's count and the kinds of the records to delete.
    EXPECT_EQ(noParser.getFPList(dev(), nullptr, nullptr, nullptr), R::BASEAPI_INVALID);
    // With neither binding nor count, the result is the same code, so the two causes cannot be
    // told apart.
    EXPECT_EQ(noBinding.getFPListBios(dev(), nullptr, nullptr, nullptr), R::BASEAPI_INVALID);
    _COSAPI_FPRecord data = indexRecord(0);
    data.kind = COSAPI_FPDATA_DATA;
    // The record kind is checked before the binding: a data record is ARGUMENTBAD even on an
    // object without a binding.
    EXPECT_EQ(noBinding.deleteFP(dev(), nullptr, &data, 1), R::ARGUMENTBAD);
    // A count of zero returns OK before any check that needs the parser or the module.
    EXPECT_EQ(noParser.deleteFP(dev(), nullptr, &data, 0), 0u);  // nothing to delete
    // None of the calls above reached the module.
    EXPECT_TRUE(history().empty());
}

TEST_F(FpOps, BadArgumentsSendNothing) {
    _COSAPI_FPRecord data = indexRecord(0);
    data.kind = COSAPI_FPDATA_DATA;
    // Slot 256 does not fit the one byte an identification candidate takes, so the whole list is
    // refused before sending.
    _COSAPI_FPRecord big[2] = {indexRecord(3), indexRecord(256)};
    // The second record has the data kind; the refusal shows that every candidate is checked, not
    // only the first.
    _COSAPI_FPRecord mixed[2] = {indexRecord(3), data};
    const struct {
        const char* name;
        std::function<uint32_t()> call;
        uint32_t expected;
    } cases[] = {
        {"enrol null", [&] { return fp().enrollFP(dev(), nullptr, nullptr); }, R::ARGUMENTBAD},
        {"enrol data record", [&] { auto m = enrollMessage(1, 3); m.record.kind = COSAPI_FPDATA_DATA; return fp().enrollFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"enrol empty record", [&] { auto m = enrollMessage(1, 3); m.record.kind = COSAPI_FPDATA_EMPTY; return fp().enrollFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"enrol slot 0x10000", [&] { auto m = enrollMessage(0x10000, 3); return fp().enrollFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"verify null", [&] { return fp().verifyFP(dev(), nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)); }, R::ARGUMENTBAD},
        {"verify data record", [&] { auto m = verifyOne(1); m.u.record.kind = COSAPI_FPDATA_DATA; return fp().verifyFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"verify slot 0x10005", [&] { auto m = verifyOne(0x10005); return fp().verifyFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"identify null list", [&] { auto m = verifyList(nullptr, 0); return fp().verifyFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"identify slot 256", [&] { auto m = verifyList(big, 2); return fp().verifyFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"identify data record", [&] { auto m = verifyList(mixed, 2); return fp().verifyFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"verify mode 3", [&] { auto m = verifyOne(1); m.mode = 3; return fp().verifyFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"verify mode 0", [&] { auto m = verifyOne(1); m.mode = 0; return fp().verifyFP(dev(), nullptr, &m); }, R::ARGUMENTBAD},
        {"verify state null count", [&] { _COSAPI_VerifyFPResult r{}; return fp().getVerifyFPState(dev(), nullptr, nullptr, &r, nullptr); }, R::ARGUMENTBAD},
        {"image null length", [&] { uint8_t b[4]; return fp().getSensorImage(dev(), nullptr, 0, b, nullptr); }, R::ARGUMENTBAD},
        {"image null length type 3", [&] { return fp().getSensorImage(dev(), nullptr, 3, nullptr, nullptr); }, R::ARGUMENTBAD},
        {"image type 3", [&] { size_t n = 4; return fp().getSensorImage(dev(), nullptr, 3, nullptr, &n); }, R::NOT_SUPPORTED},
        {"compare null", [&] { auto a = indexRecord(1); return fp().isFPRecordsEqual(dev(), nullptr, &a, nullptr); }, R::ARGUMENTBAD},
        {"compare data record", [&] { auto a = indexRecord(1); return fp().isFPRecordsEqual(dev(), nullptr, &a, &data); }, R::ARGUMENTBAD},
        {"compare slot 256", [&] { auto a = indexRecord(256), b = indexRecord(1); return fp().isFPRecordsEqual(dev(), nullptr, &a, &b); }, R::ARGUMENTBAD},
        {"compare same slot", [&] { auto a = indexRecord(300), b = indexRecord(300); return fp().isFPRecordsEqual(dev(), nullptr, &a, &b); }, R::OK},
        {"system parameters null", [&] { return fp().readSysPara(dev(), nullptr, nullptr); }, R::ARGUMENTBAD},
        {"index table null count", [&] { return fp().readIndexTable(dev(), nullptr, 0, nullptr, nullptr); }, R::ARGUMENTBAD},
        {"list null count", [&] { return fp().getFPList(dev(), nullptr, nullptr, nullptr); }, R::BASEAPI_INVALID},
        {"delete slot 0x10000", [&] { auto r = indexRecord(0x10000); return fp().deleteFP(dev(), nullptr, &r, 1); }, R::ARGUMENTBAD},
        {"delete range 0x10000", [&] { return fp().deleteCharacter(dev(), nullptr, 1, 0x10000); }, R::ARGUMENTBAD},
        {"delete data record", [&] { return fp().deleteFP(dev(), nullptr, &data, 1); }, R::ARGUMENTBAD},
        {"delete none", [&] { return fp().deleteFP(dev(), nullptr, &data, 0); }, R::OK},
    };
    // Every case must be refused or answered locally, so the module history is checked once after
    // the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    // Proves that none of the cases, including the two that return OK, sent anything.
    EXPECT_TRUE(history().empty());
}

TEST_F(FpOps, IdentificationNeedsTheListFlag) {
    _COSAPI_FPRecord r = indexRecord(1);
    const _COSAPI_VerifyFPMessage m = verifyList(&r, 1);
    // The flag lives in the feature record reached through the binding; clearing it alone is
    // enough to refuse identification.
    s.feature.listVerify = 0;
    EXPECT_EQ(fp().verifyFP(dev(), nullptr, &m), R::NOT_SUPPORTED);
    // With no feature record at all, identification is treated as unsupported, not as a failure of
    // the binding.
    s.binding.m_feature = nullptr;
    EXPECT_EQ(fp().verifyFP(dev(), nullptr, &m), R::NOT_SUPPORTED);
    // A null list would be ARGUMENTBAD (see "identify null list"), so NOT_SUPPORTED shows the flag
    // check runs first.
    const _COSAPI_VerifyFPMessage nullList = verifyList(nullptr, 1);
    EXPECT_EQ(fp().verifyFP(dev(), nullptr, &nullList), R::NOT_SUPPORTED);  // the flag is checked first
    EXPECT_TRUE(history().empty());
    const _COSAPI_VerifyFPMessage one = verifyOne(1);
    // Still without any feature record: verification of one slot does not look at the flag.
    EXPECT_EQ(fp().verifyFP(dev(), nullptr, &one), 0u);  // one slot needs no flag
}

// ---------------------------------------------------------------------------
// Index table.
TEST_F(FpOps, IndexBitmapDecode) {
    // Each bit names one slot, lowest bit first in each byte. Bit 0 of byte 0 is slot 0, and bit 7
    // of byte 31 is 31 × 8 + 7 = 255.
    Bytes table(32, 0);
    table[0] = 0x01;
    table[31] = 0x80;
    script(0x1F, 0x00, table);
    _COSAPI_FPRecord recs[4]{};
    // Filled with a marker so that any record the decoder writes past the found slots would show.
    for (auto& r : recs) r = indexRecord(0xAAAA);
    size_t n = 4;
    ASSERT_EQ(fp().getFPList(dev(), nullptr, recs, &n), 0u);
    // Only two bits are set in the 32 bytes, so two slots are written even though four fit.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(recs[0].value.index, 0u);
    EXPECT_EQ(recs[1].value.index, 255u);
    EXPECT_EQ(recs[2].value.index, 0xAAAAu);  // records after the n-th untouched

    // The whole answer counts, whatever its length; slots ascend.
    Bytes longer(40, 0);
    // 0xFF in byte 1 sets slots 8 to 15. Byte 39 bit 0 is slot 39 × 8 = 312, which lies beyond the
    // first 32 bytes, so a 40-byte answer is decoded in full.
    longer[1] = 0xFF;
    longer[39] = 0x01;
    // Status 0xE1 on the BIOS list still counts as success; the table is decoded all the same.
    script(0x1E, 0xE1, longer);
    _COSAPI_FPRecord many[16]{};
    n = 16;
    ASSERT_EQ(fp().getFPListBios(dev(), nullptr, many, &n), 0u);
    ASSERT_EQ(n, 9u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(many[i].value.index, 8 + i);
    EXPECT_EQ(many[8].value.index, 312u);

    // A successful list without its table is a status-only answer, another
    // command's: refused, and the next list is the module's own.
    script(0x1F, 0x00, {});
    // n is set to a known value so that the failure can be seen to leave it alone.
    n = 4;
    // An OK status with no table is taken as an answer to some other command and refused as out of
    // step.
    EXPECT_EQ(fp().getFPList(dev(), nullptr, recs, &n), R::COMMUNICATE_FAIL);
    EXPECT_EQ(n, 4u);
    finger().storeTemplate(3, 1);
    // The scripted reply was used up, so this list is answered from the module's real state, where
    // slot 3 now holds a template.
    EXPECT_EQ(fp().getFPList(dev(), nullptr, recs, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(recs[0].value.index, 3u);

    // A failed answer writes nothing.
    script(0x1F, 0xE9, table);
    n = 4;
    recs[0] = indexRecord(0xAAAA);
    // Status 0xE9 maps to DEV_STORAGE_ERROR, and nothing of the table that came with it is
    // decoded.
    EXPECT_EQ(fp().getFPList(dev(), nullptr, recs, &n), R::DEV_STORAGE_ERROR);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(recs[0].value.index, 0xAAAAu);
}

TEST_F(FpOps, ListSizeQueryAndShortCapacity) {
    finger().storeTemplate(2, 1);
    finger().storeTemplate(9, 2);
    size_t n = 1;
    // With null records, a non-zero n is not a capacity: the call succeeds and reports the two
    // enrolled slots.
    EXPECT_EQ(fp().getFPList(dev(), nullptr, nullptr, &n), 0u);  // size query
    EXPECT_EQ(n, 2u);

    _COSAPI_FPRecord recs[2] = {indexRecord(0xAAAA), indexRecord(0xBBBB)};
    n = 1;
    // A capacity short of the slot count fails with 0xFFFFFFFF and n set to the count needed (2).
    // The records stay untouched, so a caller can retry with a larger array.
    EXPECT_EQ(fp().getFPList(dev(), nullptr, recs, &n), 0xFFFFFFFFu);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(recs[0].value.index, 0xAAAAu);
    EXPECT_EQ(recs[1].value.index, 0xBBBBu);

    n = 2;
    // With a capacity of 2, the slots are written in ascending order.
    EXPECT_EQ(fp().getFPList(dev(), nullptr, recs, &n), 0u);
    EXPECT_EQ(recs[0].value.index, 2u);
    EXPECT_EQ(recs[1].value.index, 9u);

    // The BIOS area is a separate table.
    finger().storeBiosTemplate(4, 1);
    n = 2;
    EXPECT_EQ(fp().getFPListBios(dev(), nullptr, recs, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(recs[0].value.index, 4u);
}

// ---------------------------------------------------------------------------
// State polls.
TEST_F(FpOps, VerifyStateDecode) {
    _COSAPI_VerifyFPResult res{};
    // Zeroed so that the kind asserted below must have been written by the decoder.
    std::memset(&res, 0, sizeof(res));
    size_t n = 0;
    // Slot = 0x0005 from the first two bytes, and score = 0x012C = 300 from bytes three and four.
    // Status 0xE1 is decoded as a match.
    script(0xF1, 0xE1, {0x00, 0x05, 0x01, 0x2C, 0xFF, 0xFF});  // bytes after the fourth ignored
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(res.record.kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(res.record.value.index, 5u);
    EXPECT_EQ(res.matchValue, 300u);

    // A match without slot and score is another command's answer.
    n = 9;
    script(0xF1, 0x00, {0x00, 0x05, 0x01});
    // Three data bytes cannot hold both a two-byte slot and a two-byte score, so the answer is
    // refused and n keeps 9.
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), R::COMMUNICATE_FAIL);
    EXPECT_EQ(n, 9u);

    script(0xF1, 0xD1, {0x12, 0x34, 0x00, 0x01});
    // A null result record makes the poll report the count only: n is set to 1 and no data is read
    // out.
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, nullptr, &n), 0u);  // no result: count only
    EXPECT_EQ(n, 1u);

    n = 9;
    res.record.value.index = 77;
    script(0xF1, 0xE2, {0x00, 0x05, 0x01, 0x2C});
    // Status 0xE2 with a well-formed match body is still a failure. Neither n nor the record is
    // written, so the 77 put in before remains.
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), R::DEV_FP_COMMON_ERROR);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(res.record.value.index, 77u);
}

TEST_F(FpOps, EnrolStateKeepsTheLastAcceptedTarget) {
    script(0xF1, 0xE1);
    // The poll succeeds with a null record and simply writes nothing.
    EXPECT_EQ(fp().getEnrollFPState(dev(), nullptr, nullptr, nullptr), 0u);  // no record: nothing written
    _COSAPI_FPRecord out = indexRecord(0xAAAA);
    script(0xF1, 0xE1);
    EXPECT_EQ(fp().getEnrollFPState(dev(), nullptr, nullptr, &out), 0u);
    // Nothing has been enrolled since the module started, so the reported target is 0, not the
    // marker 0xAAAA.
    EXPECT_EQ(out.value.index, 0u);  // before any enrolment: slot 0

    auto ok = enrollMessage(3, 2);
    ASSERT_EQ(fp().enrollFP(dev(), nullptr, &ok), 0u);
    auto refused = enrollMessage(200, 2);  // beyond the module's 100 slots
    // The module refuses slot 200. The host then keeps slot 3 as the target, so the next poll
    // below reports 3, not 200.
    EXPECT_EQ(fp().enrollFP(dev(), nullptr, &refused), R::DEV_FP_COMMON_ERROR);
    script(0xF1, 0xE1);
    EXPECT_EQ(fp().getEnrollFPState(dev(), nullptr, nullptr, &out), 0u);
    EXPECT_EQ(out.value.index, 3u);

    out = indexRecord(0xAAAA);
    script(0xF1, 0xE9);
    // Status 0xE9 gives DEV_STORAGE_ERROR, and the record keeps its marker value.
    EXPECT_EQ(fp().getEnrollFPState(dev(), nullptr, nullptr, &out), R::DEV_STORAGE_ERROR);
    EXPECT_EQ(out.value.index, 0xAAAAu);
}

// ---------------------------------------------------------------------------
// Late cancel answer: one short read first, then the exchange as usual.
TEST_F(FpOps, LateCancelAnswerIsDrainedByOneShortRead) {
    // The cancel answer arrives 120 ms after the request, longer than the 32 ms abortFP waits but
    // within the later drain read.
    finger().editSettings([](fpemu::FingerSettings& st) { st.lateCancelMs = 120; });
    auto m = enrollMessage(1, 3);
    ASSERT_EQ(fp().enrollFP(dev(), nullptr, &m), 0u);
    clearHistory();
    // The abort's own read gives up at 32 ms, so the call reports a time-out while its answer is
    // still on its way.
    EXPECT_EQ(fp().abortFP(dev(), nullptr), R::DEV_TIMEOUT);
    auto seen = TransferSpy::instance().take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].timeoutMs, 32u);

    size_t n = 0;
    // The next exchange begins with the short drain read, which picks up the late cancel answer
    // and discards it before the list request is written.
    EXPECT_EQ(fp().getFPList(dev(), nullptr, nullptr, &n), 0u);
    seen = TransferSpy::instance().take();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].mode, DEVCTX_MODE_READ);  // the late answer, dropped
    EXPECT_EQ(seen[0].timeoutMs, BaseAPIEx_WBFKey::LATE_ANSWER_DRAIN_MS);
    // The drain read found the late answer, so it succeeded instead of timing out.
    EXPECT_EQ(seen[0].result, 0u);
    EXPECT_EQ(seen[1].mode, DEVCTX_MODE_WRITE);
    EXPECT_EQ(seen[1].cmd, 0x1F);
    EXPECT_EQ(seen[2].mode, DEVCTX_MODE_READ);

    // Only once: the next exchange is plain again.
    EXPECT_EQ(fp().getFPList(dev(), nullptr, nullptr, &n), 0u);
    // The drain happens only after a timed-out abort; with nothing pending, the exchange is a
    // plain write and read.
    EXPECT_EQ(TransferSpy::instance().take().size(), 2u);

    // A cancel answered in time leaves nothing to drain.
    finger().editSettings([](fpemu::FingerSettings& st) { st.lateCancelMs = 0; });
    EXPECT_EQ(fp().abortFP(dev(), nullptr), 0u);
    EXPECT_EQ(fp().getFPList(dev(), nullptr, nullptr, &n), 0u);
    // Two transfers for the timely abort and two for the list: an answered cancel sets up no
    // drain.
    EXPECT_EQ(TransferSpy::instance().take().size(), 4u);
}

// A cancel answered 300 ms late (past the first short read after it): the
// next enrolment still reads its own answers, so it is not reported complete
// without a touch.
TEST_F(FpOps, CancelAnsweredLongAfterItsTimeOut) {
    finger().editSettings([](fpemu::FingerSettings& st) {
        // 300 ms is past both the abort's 32 ms and the drain read after it, so the stale answer
        // can still be on the line when the next enrolment reads.
        st.lateCancelMs = 300;
        st.cancelAnswer = fpemu::CancelAnswer::AlwaysOk;
    });
    auto m = enrollMessage(1, 3);
    ASSERT_EQ(fp().enrollFP(dev(), nullptr, &m), 0u);
    EXPECT_EQ(fp().abortFP(dev(), nullptr), R::DEV_TIMEOUT);
    // Later cancels are answered at once again, so only the first one is late.
    finger().editSettings([](fpemu::FingerSettings& st) { st.lateCancelMs = 0; });

    auto m2 = enrollMessage(7, 3);
    EXPECT_EQ(fp().enrollFP(dev(), nullptr, &m2), 0u);
    _COSAPI_FPRecord out = indexRecord(0xAAAA);
    // Without a touch, the poll must report waiting. Completion here would mean the stale OK
    // cancel answer had been read as this poll's answer.
    EXPECT_EQ(fp().getEnrollFPState(dev(), nullptr, nullptr, &out), R::DEV_WAITING);  // no touch yet
    EXPECT_EQ(out.value.index, 0xAAAAu);
    // No slot was enrolled by either enrolment.
    EXPECT_TRUE(listSlots(fp(), dev()).empty());
    // Every answer the module sent has been read or drained, so nothing is left on the line for a
    // later test step.
    EXPECT_EQ(emu().pendingAnswers(), 0u);
}

// A state poll whose answer comes after the host gave up (the module slower
// than the poll's time-out) leaves that answer on the line; it is dropped
// before the next command, also when another object sharing the binding
// sends it, so a list of the enrolled slots is never read from a stale answer
// (a host syncing its records would delete the user's templates).
TEST_F(FpOps, StatePollAnsweredAfterTheHostGaveUp) {
    finger().editSettings([](fpemu::FingerSettings& st) { st.cancelAnswer = fpemu::CancelAnswer::AlwaysOk; });
    // Slot 3 holds a template, so the list read later has a known true value to compare against.
    finger().storeTemplate(3, 11);
    const auto v = verifyOne(3);
    ASSERT_EQ(fp().verifyFP(dev(), nullptr, &v), 0u);
    // The F1 answer is sent 300 ms late; the host's read has already timed out.
    emu().withState([](fpemu::ModuleState& st) {
        // The delay applies only to the next state answer, so the abort and list answers after it
        // are prompt.
        st.faults.onlyCommand = fpemu::kCmdState;
        st.faults.delayedAnswers = 1;
        st.faults.delayMs = 300;
    });
    // Makes the host's read of the poll answer fail with a time-out, while the emulator still
    // sends the delayed answer later.
    t.seam().failReads({DEVIO_TIMEOUT});
    _COSAPI_VerifyFPResult res{};
    size_t n = 0;
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), R::DEV_TIMEOUT);

    EXPECT_EQ(fp().abortFP(dev(), nullptr), 0u);
    // A second object on the same binding: the stale answer is dropped before its first command
    // too, not only before the object that issued the poll.
    FPAPI_WBFMOCFPModule other(&s.binding);
    // The list is read from the module's real table. Decoding the stale poll answer as the table
    // would give a wrong list.
    EXPECT_EQ(listSlots(other, dev()), std::vector<size_t>{3});
    EXPECT_EQ(listSlots(fp(), dev()), std::vector<size_t>{3});
    EXPECT_EQ(emu().pendingAnswers(), 0u);
}

// A match must name a slot that was asked for: verification of one slot, or
// identification among candidates. Any other slot is no match, and nothing
// of the answer is handed out.
TEST_F(FpOps, MatchOfASlotNotAskedForIsNoMatch) {
    _COSAPI_FPRecord cands[2] = {indexRecord(3), indexRecord(7)};
    const auto one = verifyOne(3);
    const auto list = verifyList(cands, 2);
    // A count of zero means identification against all enrolled slots, so any slot may match
    // whatever the candidate array holds.
    const auto all = verifyList(cands, 0);
    const struct {
        const char* name;
        const _COSAPI_VerifyFPMessage* m;
        uint8_t slot;
        uint32_t want;
    } rows[] = {
        {"one, its slot", &one, 3, 0u},
        {"one, another slot", &one, 5, R::DEV_FP_COMMON_ERROR},
        {"one, a candidate of an earlier list", &one, 7, R::DEV_FP_COMMON_ERROR},
        {"list, a candidate", &list, 7, 0u},
        {"list, not a candidate", &list, 5, R::DEV_FP_COMMON_ERROR},
        {"all enrolled slots", &all, 5, 0u},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts its own verification first, so the allowed slots are those of this row's
        // message only.
        ASSERT_EQ(fp().verifyFP(dev(), nullptr, r.m), 0u);
        // A scripted match naming r.slot with a score of 0x0064 = 100.
        script(0xF1, 0xE1, {0x00, r.slot, 0x00, 0x64});
        _COSAPI_VerifyFPResult res{};
        std::memset(&res, 0, sizeof(res));
        // Marker value, so that a refused match can be seen to write nothing into the record.
        res.record.value.index = 0xAAAA;
        size_t n = 9;
        EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), r.want);
        // A match writes n = 1 and the slot; a refused match leaves the sentinel 9 and the marker
        // 0xAAAA.
        EXPECT_EQ(n, r.want == 0 ? 1u : 9u);
        EXPECT_EQ(res.record.value.index, r.want == 0 ? size_t(r.slot) : size_t(0xAAAA));
    }
}

// ---------------------------------------------------------------------------
TEST_F(FpOps, SensorImage) {
    size_t len = 0;
    // Type 1 with a null buffer fetches the image and reports its 2048-byte length.
    EXPECT_EQ(fp().getSensorImage(dev(), nullptr, 1, nullptr, &len), 0u);  // captured and dropped
    EXPECT_EQ(len, 2048u);

    std::vector<uint8_t> buf(4096, 0xEE);
    len = 1023;
    // 1023 is one byte short of the 1024-byte type-2 image. The call fails, leaves len as given
    // rather than reporting the needed size, and writes nothing.
    EXPECT_EQ(fp().getSensorImage(dev(), nullptr, 2, buf.data(), &len), R::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 1023u);
    EXPECT_EQ(buf[0], 0xEE);

    len = buf.size();
    EXPECT_EQ(fp().getSensorImage(dev(), nullptr, 2, buf.data(), &len), 0u);
    ASSERT_EQ(len, 1024u);
    // The image is compared byte by byte against the emulator's fixed pattern for this type.
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>((i + 34) & 0xFF));
    // Only len bytes are written; the byte just past the image keeps the fill value.
    EXPECT_EQ(buf[1024], 0xEE);
}

TEST_F(FpOps, SystemParameters) {
    _AutoModuleSysParam p;
    std::memset(&p, 0, sizeof(p));
    ASSERT_EQ(fp().readSysPara(dev(), nullptr, &p), 0u);
    const fpemu::ModuleInfo info = emu().snapshot().info;
    // The answer layout is 4 version bytes, then capacity, then first index, then a 32-byte
    // serial: 4 + 1 + 1 + 32 = 38 bytes.
    EXPECT_EQ(0, std::memcmp(p.bytes, info.version.data(), 4));
    EXPECT_EQ(p.bytes[4], info.capacity);
    EXPECT_EQ(p.bytes[5], info.firstIndex);
    EXPECT_EQ(0, std::memcmp(p.bytes + 6, info.serial.data(), 32));

    std::memset(&p, 0x5A, sizeof(p));
    // A 37-byte answer is one byte short of those 38 and is refused.
    script(0xA1, 0x00, Bytes(37, 0x11));
    EXPECT_EQ(fp().readSysPara(dev(), nullptr, &p), R::RECEIVE_DATA_INVALID);
    // The refused answer leaves the caller's buffer as it was.
    EXPECT_EQ(p.bytes[0], 0x5A);
}

TEST_F(FpOps, CompareTwoSlots) {
    // Slots 1 and 2 hold the same finger (50), and slot 3 holds another (60). Slot 4 stays empty.
    finger().storeTemplate(1, 50);
    finger().storeTemplate(2, 50);
    finger().storeTemplate(3, 60);
    const auto a = indexRecord(1), b = indexRecord(2), c = indexRecord(3), e = indexRecord(4);
    EXPECT_EQ(fp().isFPRecordsEqual(dev(), nullptr, &a, &b), 0u);
    EXPECT_EQ(fp().isFPRecordsEqual(dev(), nullptr, &a, &c), R::DEV_FP_COMMON_ERROR);
    // Comparing with an empty slot is reported the same way as a mismatch.
    EXPECT_EQ(fp().isFPRecordsEqual(dev(), nullptr, &a, &e), R::DEV_FP_COMMON_ERROR);
    clearHistory();
    // Equal slots are decided on the host without sending anything.
    EXPECT_EQ(fp().isFPRecordsEqual(dev(), nullptr, &c, &c), 0u);  // same slot: no exchange
    EXPECT_TRUE(history().empty());
}

TEST_F(FpOps, DeleteStopsAtTheFirstFailure) {
    // Slots 1 to 5 each hold a template before the deletes.
    for (uint16_t i = 1; i <= 5; ++i) finger().storeTemplate(i, i);
    _COSAPI_FPRecord data = indexRecord(0);
    data.kind = COSAPI_FPDATA_DATA;
    const _COSAPI_FPRecord withData[3] = {indexRecord(4), data, indexRecord(5)};
    // Records are handled in order: slot 4 is deleted, the data record then stops the call, and
    // slot 5 is never reached. Kinds are thus checked per record during the loop, not before it.
    EXPECT_EQ(fp().deleteFP(dev(), nullptr, withData, 3), R::ARGUMENTBAD);
    EXPECT_EQ(finger().enrolledSlots(), (std::vector<uint16_t>{1, 2, 3, 5}));  // 4 stays deleted

    // The first delete answers OK and the second answers 0xE9.
    script(0x0C, 0x00);
    script(0x0C, 0xE9);
    const _COSAPI_FPRecord three[3] = {indexRecord(1), indexRecord(2), indexRecord(3)};
    clearHistory();
    // The call stops at the storage error, so the third slot is never sent: exactly two requests.
    EXPECT_EQ(fp().deleteFP(dev(), nullptr, three, 3), R::DEV_STORAGE_ERROR);
    EXPECT_EQ(history().size(), 2u);
}

// ---------------------------------------------------------------------------
// Emulator switches, seen through the host.
TEST_F(FpOps, IdentifyUsesTheCandidatesOrAllSlots) {
    // Finger 11 is stored only in slot 7; slot 3 holds finger 22.
    finger().storeTemplate(7, 11);
    finger().storeTemplate(3, 22);
    _COSAPI_FPRecord only3 = indexRecord(3);
    const auto restricted = verifyList(&only3, 1);
    ASSERT_EQ(fp().verifyFP(dev(), nullptr, &restricted), 0u);
    // The module receives the candidate list exactly as given.
    EXPECT_EQ(finger().lastCandidates(), std::vector<uint16_t>{3});
    finger().queueTouch(fpemu::TouchKind::Good, 11);
    size_t n = 0;
    // The touch matches slot 7, which is not a candidate, so it is no match.
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, nullptr, &n), R::DEV_FP_COMMON_ERROR);

    const auto all = verifyList(&only3, 0);
    // A count of zero searches all slots, so the same finger is now found in slot 7.
    ASSERT_EQ(fp().verifyFP(dev(), nullptr, &all), 0u);
    finger().queueTouch(fpemu::TouchKind::Good, 11);
    _COSAPI_VerifyFPResult res{};
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), 0u);
    EXPECT_EQ(res.record.value.index, 7u);
}

TEST_F(FpOps, SwitchLatchedTouchAndFinalReport) {
    finger().editSettings([](fpemu::FingerSettings& st) {
        // latchTouch repeats a touch's status until the finger is lifted; reportFinalGoodTouch
        // false makes the last good touch report completion directly.
        st.latchTouch = true;
        st.reportFinalGoodTouch = false;
    });
    auto m = enrollMessage(2, 2);
    ASSERT_EQ(fp().enrollFP(dev(), nullptr, &m), 0u);
    finger().queueTouch(fpemu::TouchKind::BadImage);
    const auto poll = [&] { return fp().getEnrollFPState(dev(), nullptr, nullptr, nullptr); };
    EXPECT_EQ(poll(), R::DEV_FP_BAD_IMAGE);
    EXPECT_EQ(poll(), R::DEV_FP_BAD_IMAGE);  // latched until the lift
    finger().queueTouches({{fpemu::TouchKind::Lift}, {fpemu::TouchKind::Good}});
    EXPECT_EQ(poll(), R::DEV_WAITING);
    EXPECT_EQ(poll(), R::DEV_FP_GOOD_FINGER);
    // The good-finger status is latched too, repeating until the lift.
    EXPECT_EQ(poll(), R::DEV_FP_GOOD_FINGER);
    finger().queueTouches({{fpemu::TouchKind::Lift}, {fpemu::TouchKind::Good}});
    EXPECT_EQ(poll(), R::DEV_WAITING);
    // With a count of 2, this is the second good touch, so the poll reports completion instead of
    // another good finger.
    EXPECT_EQ(poll(), 0u);  // the last good touch reports completion at once
}

TEST_F(FpOps, SwitchIdlePoll) {
    const auto poll = [&] { return fp().getEnrollFPState(dev(), nullptr, nullptr, nullptr); };
    // No enrolment or verification has run, so the idle poll reports an invalid state.
    EXPECT_EQ(poll(), R::DEV_STATE_INVALID);  // nothing ran yet
    finger().storeTemplate(1, 11);
    auto m = verifyOne(1);
    ASSERT_EQ(fp().verifyFP(dev(), nullptr, &m), 0u);
    finger().queueTouch(fpemu::TouchKind::Good, 11);
    size_t n = 0;
    _COSAPI_VerifyFPResult res{};
    ASSERT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), 0u);
    res.record.value.index = 0;
    // With nothing running, a verification poll repeats the last final state, including its slot
    // (1 is written back over the 0).
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), 0u);  // the last final state again
    EXPECT_EQ(res.record.value.index, 1u);
    finger().editSettings([](fpemu::FingerSettings& st) { st.idlePoll = fpemu::IdlePoll::Waiting; });
    // After the switch, the same idle poll reports waiting instead.
    EXPECT_EQ(poll(), R::DEV_WAITING);
    finger().editSettings([](fpemu::FingerSettings& st) { st.idlePoll = fpemu::IdlePoll::StateInvalid; });
    EXPECT_EQ(poll(), R::DEV_STATE_INVALID);
}

TEST_F(FpOps, SwitchCancelAnswer) {
    auto m = enrollMessage(2, 2);
    finger().editSettings([](fpemu::FingerSettings& st) { st.cancelAnswer = fpemu::CancelAnswer::AlwaysOk; });
    ASSERT_EQ(fp().enrollFP(dev(), nullptr, &m), 0u);
    // With AlwaysOk, the abort succeeds, and the running enrolment then reports being cancelled on
    // its next poll.
    EXPECT_EQ(fp().abortFP(dev(), nullptr), 0u);
    EXPECT_EQ(fp().getEnrollFPState(dev(), nullptr, nullptr, nullptr), R::DEV_OP_CANCEL);
    finger().editSettings([](fpemu::FingerSettings& st) { st.cancelAnswer = fpemu::CancelAnswer::AlwaysCancelled; });
    // With AlwaysCancelled, even an abort with nothing running returns DEV_OP_CANCEL.
    EXPECT_EQ(fp().abortFP(dev(), nullptr), R::DEV_OP_CANCEL);  // also when idle
    // Both aborts reached the module.
    EXPECT_EQ(finger().cancels(), 2u);
}

TEST_F(FpOps, SwitchOccupiedSlotAndCaptureCount) {
    finger().storeTemplate(2, 11);
    // The finger shown at the next touches (33) differs from the one stored in slot 2 (11), so a
    // replacement can be seen.
    finger().setPresentedFinger(33);
    auto m = enrollMessage(2, 5);
    finger().editSettings([](fpemu::FingerSettings& st) { st.occupiedSlotStatus = 0xE9; });
    // With an occupied-slot status set, the module refuses the start with 0xE9, which maps to
    // DEV_STORAGE_ERROR.
    EXPECT_EQ(fp().enrollFP(dev(), nullptr, &m), R::DEV_STORAGE_ERROR);

    // Default: accepted, replaced when complete. The module's own count wins
    // when so switched.
    emu().withState([](fpemu::ModuleState& st) { st.info.capturesPerEnroll = 2; });
    finger().editSettings([](fpemu::FingerSettings& st) {
        st.occupiedSlotStatus.reset();
        st.captureCount = fpemu::CaptureCount::FromModule;
    });
    ASSERT_EQ(fp().enrollFP(dev(), nullptr, &m), 0u);
    finger().queueGoodTouches(2);
    uint32_t r = R::DEV_WAITING;
    // Bounded to ten polls so that an enrolment that never completes fails the assertion instead
    // of looping.
    for (int i = 0; i < 10 && r != 0; ++i) r = fp().getEnrollFPState(dev(), nullptr, nullptr, nullptr);
    EXPECT_EQ(r, 0u);
    // Slot 2 now holds the presented finger 33 after two captures, although the request asked for
    // 5.
    EXPECT_EQ(finger().fingerAt(2), std::optional<uint32_t>(33));
    ASSERT_TRUE(finger().lastEnrollRequest().has_value());
    // The request still carried the host's count, so the module's own count decided completion.
    EXPECT_EQ(finger().lastEnrollRequest()->count, 5);
}

TEST_F(FpOps, SwitchEquivalentStatusBytes) {
    finger().editSettings([](fpemu::FingerSettings& st) {
        // Every status byte is remapped; the host must still map each one to the same result codes
        // as before.
        st.okStatus = 0xF1;
        st.waitingStatus = 0xD0;
        st.doneStatus = 0x00;
        st.failedStatus = 0xF2;
        st.noFingerStatus = 0xF4;
        st.partialStatus = 0xD5;
        st.liftStatus = 0xD6;
    });
    finger().storeTemplate(1, 11);
    auto m = enrollMessage(2, 1);
    ASSERT_EQ(fp().enrollFP(dev(), nullptr, &m), 0u);
    const auto poll = [&] { return fp().getEnrollFPState(dev(), nullptr, nullptr, nullptr); };
    EXPECT_EQ(poll(), R::DEV_WAITING);
    finger().queueTouches({{fpemu::TouchKind::NoFinger}, {fpemu::TouchKind::Partial}});
    EXPECT_EQ(poll(), R::DEV_FP_NO_FINGER);
    EXPECT_EQ(poll(), R::DEV_FP_NOT_FULL_FINGER);
    // A partial touch is followed by a request to lift the finger before the next capture.
    EXPECT_EQ(poll(), R::DEV_FP_WAIT_FINGEROFF);
    finger().queueTouches({{fpemu::TouchKind::Lift}, {fpemu::TouchKind::Good, 11}});
    EXPECT_EQ(poll(), R::DEV_WAITING);
    EXPECT_EQ(poll(), R::DEV_FP_GOOD_FINGER);
    // With a count of 1, the poll after the good-finger report completes the enrolment.
    EXPECT_EQ(poll(), 0u);
    auto v = verifyOne(1);
    ASSERT_EQ(fp().verifyFP(dev(), nullptr, &v), 0u);
    finger().queueTouch(fpemu::TouchKind::Good, 99);
    size_t n = 0;
    // Finger 99 matches no stored template, and the remapped failure byte still decodes as no
    // match.
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, nullptr, &n), R::DEV_FP_COMMON_ERROR);
}

// ---------------------------------------------------------------------------
// Answers that cannot be their command's, and what a refused start leaves.

// A verification the module refused to start does not change which slots a
// later match may name: the accepted verification of slot 3 still decides.
TEST_F(FpOps, RefusedVerifyStartKeepsTheAcceptedCandidates) {
    finger().storeTemplate(3, 7);
    finger().storeTemplate(5, 8);
    const _COSAPI_VerifyFPMessage three = verifyOne(3);
    // The accepted verification of slot 3 fixes which slots a match may name.
    ASSERT_EQ(fp().verifyFP(dev(), nullptr, &three), 0u);
    const _COSAPI_VerifyFPMessage five = verifyOne(5);
    script(0x32, 0xE2);
    // The module refuses this start with 0xE2, so the allowed slots stay those of slot 3.
    EXPECT_EQ(fp().verifyFP(dev(), nullptr, &five), R::DEV_FP_COMMON_ERROR);
    // A spoofed "match, slot 5" is no match of the running verification.
    script(0xF1, 0xE1, {0x00, 0x05, 0x00, 0x64});
    _COSAPI_VerifyFPResult res{};
    std::memset(&res, 0, sizeof(res));
    size_t n = 0;
    EXPECT_EQ(fp().getVerifyFPState(dev(), nullptr, nullptr, &res, &n), R::DEV_FP_COMMON_ERROR);
    // The refused match writes no count, so n keeps 0.
    EXPECT_EQ(n, 0u);
}

// Answers of another command's shape are refused as out of step, and the
// exchange after them reads its own answer.
TEST_F(FpOps, AnswersOfAnotherCommandsShapeAreRefused) {
    auto m = enrollMessage(1, 3);
    // An enrolment is running, so each poll and command below is made while the module is busy.
    ASSERT_EQ(fp().enrollFP(dev(), nullptr, &m), 0u);
    struct Row {
        const char* name;
        uint8_t cmd;
        uint8_t status;
        Bytes data;
        std::function<uint32_t()> call;
    } rows[] = {
        {"a match as an enrolment poll", 0xF1, 0xE1, {0x00, 0x05, 0x00, 0x64},
         [&] { return fp().getEnrollFPState(dev(), nullptr, nullptr, nullptr); }},
        {"an index table as a cancel", 0xF2, 0x00, Bytes(32, 0x01), [&] { return fp().abortFP(dev(), nullptr); }},
        {"a match as a delete", 0x0C, 0x00, {0x00, 0x05, 0x00, 0x64},
         [&] {
             const _COSAPI_FPRecord r = indexRecord(2);
             return fp().deleteFP(dev(), nullptr, &r, 1);
         }},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row scripts an answer whose shape belongs to another command: a match body, a
        // 32-byte index table, or a match body again.
        script(r.cmd, r.status, r.data);
        // The body does not fit the command, so the call is refused as out of step instead of
        // being decoded.
        EXPECT_EQ(r.call(), R::COMMUNICATE_FAIL);
        size_t n = 0;
        // The next exchange reads its own answer, so no part of the refused one is left on the
        // line.
        EXPECT_EQ(fp().getFPList(dev(), nullptr, nullptr, &n), 0u);
        // Nothing was left pending by the refused answer.
        EXPECT_EQ(emu().pendingAnswers(), 0u);
    }
}

}  // namespace fpops
