// The registry engine (getter contract, bundle building and clean-up,
// destruction order) with a recording test family, and the golden table of
// every COS value.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "COSFactory.h"
#include "COSRegistry.h"
#include "core/GoldenRegistryCsv.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "TestAPI_WBFFPModule.h"
#include "WBFMOCFPModuleCore.h"

namespace {

// --- A recording test family ---------------------------------------------------

std::vector<std::string> g_log;  // destructor calls, in order
// Counts Tracked objects that are alive. TearDown requires 0, so each test proves it destroyed
// every object it caused to be made.
int g_live = 0;                  // objects of the test family alive
// Counts binding attempts, including ones that fail or throw, because it is incremented before
// either check.
int g_bindingsMade = 0;
// A value of -1 turns the failure off; 0 makes every attempt fail.
int g_bindingFailFrom = -1;      // the n-th binding (0-based) and later fail
// When set, every attempt throws std::bad_alloc, which the tests expect to come back as
// HOST_MEMORY.
bool g_bindingThrows = false;

// Embedded as a member of each test object. It counts the object as alive, and on destruction it
// appends the object's name to g_log, so the log shows the order of destruction.
struct Tracked {
    explicit Tracked(const char* name) : name(name) { ++g_live; }
    ~Tracked() {
        --g_live;
        g_log.push_back(name);
    }
    const char* name;
};

// The test family's binding. Its fields hold the values makeFakeBinding copied from the Core's
// arguments, so tests can see which arguments arrived.
class FakeBinding : public BaseAPIEx {
public:
    explicit FakeBinding(uint64_t sleepAfterMs) : sleepAfterMs(sleepAfterMs) {}
    uint64_t sleepAfterMs;
    bool waitInterrupt = false;
    Tracked t{"binding"};
};

// An API object of interface I made from the binding alone.
template <class I, const char* Name>
struct RecPlain : I {
    // Name must be a char array with static storage, as kFP and the others are, because a string
    // literal cannot be a template argument. It becomes the name this object logs.
    explicit RecPlain(FakeBinding* b) : b(b) {}
    FakeBinding* b;
    Tracked t{Name};
};
constexpr char kFP[] = "fp", kAuth[] = "auth", kTax[] = "tax", kPrinter[] = "printer";
using RecFP = RecPlain<FPAPI, kFP>;
using RecAuth = RecPlain<AuthAPI, kAuth>;
using RecTax = RecPlain<TaxAPI, kTax>;
using RecPrinter = RecPlain<PrinterAPI, kPrinter>;

// Also keeps the COS value and wait byte its shape passes in. The overrides only make the class
// concrete.
struct RecDev : DevAPI {
    RecDev(FakeBinding* b, uint32_t cos, uint8_t wait) : b(b), cos(cos), wait(wait) {}
    uint32_t getSupportedDevInfo(uint32_t*) override { return 0; }
    uint32_t getDeviceInfo(void*, _cosDeviceContext*, uint32_t, _COSAPI_DevInfo*) override { return 0; }
    FakeBinding* b;
    uint32_t cos;
    uint8_t wait;
    Tracked t{"dev"};
};
// Keeps the useCrypt flag its shape passes in. The five overrides only make the class concrete.
struct RecDisk : DiskAPI {
    RecDisk(FakeBinding* b, bool useCrypt) : b(b), useCrypt(useCrypt) {}
    uint32_t readBlockData(void*, _cosDeviceContext*, size_t, uint8_t*, size_t) override { return 0; }
    uint32_t writeBlockData(void*, _cosDeviceContext*, size_t, const uint8_t*, size_t) override { return 0; }
    uint32_t getSectorSize(void*, _cosDeviceContext*, size_t*) override { return 0; }
    uint32_t lockDisk(void*, _cosDeviceContext*, size_t) override { return 0; }
    uint32_t unlockDisk(void*, _cosDeviceContext*, size_t) override { return 0; }
    FakeBinding* b;
    bool useCrypt;
    Tracked t{"disk"};
};
struct RecTest : TestAPI {
    RecTest(FakeBinding* b, uint32_t cos) : b(b), cos(cos) {}
    FakeBinding* b;
    uint32_t cos;
    Tracked t{"test"};
};
struct RecRTQM : RTQMAPI {
    RecRTQM(FakeBinding* b, uint8_t flag) : b(b), flag(flag) {}
    FakeBinding* b;
    uint8_t flag;
    Tracked t{"rtqm"};
};

// The counter is read first, so n is the 0-based attempt number. For example, with
// g_bindingFailFrom at 2, attempts 0 and 1 succeed and every later one returns NULL.
FakeBinding* makeFakeBinding(const CoreArgs& a) {
    int n = g_bindingsMade++;
    if (g_bindingThrows) throw std::bad_alloc();
    if (g_bindingFailFrom >= 0 && n >= g_bindingFailFrom) return nullptr;
    auto* b = new FakeBinding(a.m_sleepAfterMs);
    b->waitInterrupt = a.m_waitInterrupt != 0;  // the family's setter
    return b;
}

// Accepts exactly two positional values: the sleep time, then the wait byte. Any other count
// returns false, which is how a 3-value row makes makeCore return NULL below. For example, {10, 0}
// gives m_sleepAfterMs 10 and m_waitToLoaderAnswer 0.
bool applyFakePositional(CoreArgs& a, size_t n, const uint64_t* v) {
    if (n != 2) return false;
    a.m_sleepAfterMs = v[0];
    a.m_waitToLoaderAnswer = static_cast<uint8_t>(v[1]);
    return true;
}

using Shape = ApiShape<FakeBinding>;
constexpr CoreArgs kFakeDefaults{};
// Slots follow the kind order FP, Auth, Dev, SKF, Disk, Test, Reader, RTQM, Tax, Printer, HLNV,
// SPI, the numbering SlotFailCore also uses. A nullptr slot is a kind the family lacks, and its
// getter must give NULL with success. Each Shape helper matches the constructor of its class:
// plain passes only the binding, cosWait adds the COS value and wait byte, cos adds the COS value,
// and useCrypt and fpApiFlag each add one flag.
constexpr FamilyTraits<FakeBinding> kFakeTraits{
    "TestFamilyCore",
    kFakeDefaults,
    &applyFakePositional,
    &makeFakeBinding,
    &Shape::plain<FPAPI, RecFP>,
    &Shape::plain<AuthAPI, RecAuth>,
    &Shape::cosWait<DevAPI, RecDev>,
    nullptr,  // SKF absent
    &Shape::useCrypt<DiskAPI, RecDisk>,
    &Shape::cos<TestAPI, RecTest>,
    nullptr,  // Reader absent
    &Shape::fpApiFlag<RTQMAPI, RecRTQM>,
    &Shape::plain<TaxAPI, RecTax>,
    &Shape::plain<PrinterAPI, RecPrinter>,
    nullptr,  // HLNV absent
    nullptr,  // SPI absent
};
// Produces the TestFamilyCore class the tests build, from FakeBinding and kFakeTraits.
VX_CORE(TestFamilyCore, FakeBinding, kFakeTraits);

class EngineTest : public testing::Test {
protected:
    // The globals are shared by every test, so they are reset before each one.
    void SetUp() override {
        g_log.clear();
        g_live = 0;
        g_bindingsMade = 0;
        g_bindingFailFrom = -1;
        g_bindingThrows = false;
    }
    void TearDown() override { EXPECT_EQ(g_live, 0) << "objects of the test family leaked"; }
};

TEST_F(EngineTest, GettersShareOneBindingAndFollowTheContract) {
    TestFamilyCore core(56);
    FPAPI* fp = nullptr;
    DevAPI* dev = nullptr;
    TestAPI* test = nullptr;
    ASSERT_EQ(core.getFPAPI(&fp), 0u);
    ASSERT_EQ(core.getDevAPI(&dev), 0u);
    ASSERT_EQ(core.getTestAPI(&test), 0u);
    // Three getters but one binding attempt: the binding is made once and then reused.
    EXPECT_EQ(g_bindingsMade, 1);
    auto* rfp = dynamic_cast<RecFP*>(fp);
    auto* rdev = dynamic_cast<RecDev*>(dev);
    ASSERT_TRUE(rfp && rdev);
    EXPECT_EQ(rfp->b, rdev->b);
    EXPECT_EQ(rdev->cos, 56u);
    EXPECT_EQ(rdev->wait, 1);  // one-argument default
    EXPECT_EQ(static_cast<RecTest*>(test)->cos, 56u);

    // Absent kinds: NULL and success; NULL out: ARGUMENTBAD before anything.
    SKFAPI* skf = reinterpret_cast<SKFAPI*>(&core);
    EWalletAPI* ew = reinterpret_cast<EWalletAPI*>(&core);
    EXPECT_EQ(core.getSKFAPI(&skf), 0u);
    EXPECT_EQ(skf, nullptr);
    EXPECT_EQ(core.getEWalletAPI(&ew), 0u);
    EXPECT_EQ(ew, nullptr);
    // Snapshot of the live count. Getters given a NULL out pointer must fail without making any
    // binding or object.
    int live = g_live;
    EXPECT_EQ(core.getFPAPI(nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(core.getSKFAPI(nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(core.getEWalletAPI(nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(core.getBaseAPI(nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(core.getUserBaseAPI(nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(g_live, live);

    // getUserBaseAPI makes a new binding every time.
    BaseAPIEx* b1 = nullptr;
    BaseAPIEx* b2 = nullptr;
    // Each call makes a fresh, uncached binding, which the caller owns and deletes.
    ASSERT_EQ(core.getUserBaseAPI(&b1), 0u);
    ASSERT_EQ(core.getUserBaseAPI(&b2), 0u);
    EXPECT_NE(b1, b2);
    EXPECT_NE(b1, rfp->b);
    delete b1;
    delete b2;

    BaseAPIEx* cached = nullptr;
    // getBaseAPI instead returns the cached binding shared by fp and dev.
    ASSERT_EQ(core.getBaseAPI(&cached), 0u);
    EXPECT_EQ(cached, rfp->b);
    // The API objects are deleted before the binding they point to.
    delete fp;
    delete dev;
    delete test;
    delete cached;  // the Core never deletes its binding
}

TEST_F(EngineTest, GetterWithoutBindingDeletesWhatIsInItsSlot) {
    g_bindingFailFrom = 0;
    TestFamilyCore core(56);
    // The slot is pre-filled so the test can see the getter delete it; the "fp" entry in g_log is
    // that deletion.
    FPAPI* fp = new RecFP(nullptr);
    EXPECT_EQ(core.getFPAPI(&fp), COSRet::HOST_MEMORY);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(g_log, (std::vector<std::string>{"fp"}));

    g_bindingFailFrom = -1;
    // A thrown bad_alloc must also be turned into HOST_MEMORY, with the out pointer left NULL.
    g_bindingThrows = true;
    DevAPI* dev = nullptr;
    EXPECT_EQ(core.getDevAPI(&dev), COSRet::HOST_MEMORY);
    EXPECT_EQ(dev, nullptr);
}

TEST_F(EngineTest, RowArgumentsReachTheCore) {
    // Traced path: {10, 0} for COS 172 goes through applyFakePositional into the Core's args. From
    // there it reaches the binding's sleepAfterMs and the Dev object's wait byte.
    const uint64_t args[2] = {10, 0};
    std::unique_ptr<CommonCore> core(makeCore<TestFamilyCore>(172, 2, args));
    ASSERT_NE(core, nullptr);
    auto* c = dynamic_cast<TestFamilyCore*>(core.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->args().m_sleepAfterMs, 10u);
    EXPECT_EQ(c->args().m_waitToLoaderAnswer, 0);
    EXPECT_EQ(c->getCOSType(), 172u);

    COSInstance* inst = nullptr;
    // buildCOSInstance takes ownership of the Core, hence release() on the unique_ptr.
    ASSERT_EQ(COSFactory::buildCOSInstance(core.release(), &inst), 0u);
    EXPECT_EQ(static_cast<FakeBinding*>(inst->m_baseAPI)->sleepAfterMs, 10u);
    EXPECT_EQ(static_cast<RecDev*>(inst->m_devAPI)->wait, 0);
    COSFactory::releaseCOSInstance(inst);

    // A row whose argument count fits no constructor makes no Core.
    EXPECT_EQ(makeCore<TestFamilyCore>(172, 3, args), nullptr);
}

TEST_F(EngineTest, BundleHoldsEveryKindAndIsDestroyedBindingLast) {
    COSInstance* inst = nullptr;
    ASSERT_EQ(COSFactory::buildCOSInstance(new TestFamilyCore(30), &inst), 0u);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(g_bindingsMade, 1);
    EXPECT_NE(inst->m_baseAPI, nullptr);
    EXPECT_EQ(inst->m_ewalletAPI, nullptr);
    EXPECT_NE(inst->m_fpAPI, nullptr);
    EXPECT_NE(inst->m_authAPI, nullptr);
    EXPECT_NE(inst->m_devAPI, nullptr);
    EXPECT_EQ(inst->m_skfAPI, nullptr);
    EXPECT_NE(inst->m_diskAPI, nullptr);
    EXPECT_NE(inst->m_testAPI, nullptr);
    EXPECT_EQ(inst->m_readerAPI, nullptr);
    EXPECT_NE(inst->m_rtqmAPI, nullptr);
    EXPECT_NE(inst->m_taxAPI, nullptr);
    EXPECT_NE(inst->m_printerAPI, nullptr);
    EXPECT_EQ(inst->m_hlnvAPI, nullptr);
    EXPECT_EQ(inst->m_spiAPI, nullptr);
    EXPECT_EQ(static_cast<RecDev*>(inst->m_devAPI)->b, inst->m_baseAPI);
    EXPECT_EQ(static_cast<RecDisk*>(inst->m_diskAPI)->b, inst->m_baseAPI);
    EXPECT_TRUE(g_log.empty()) << "the Core must not delete the binding";

    // Releasing destroys the API objects first, with dev after the others, and the shared binding
    // last. The binding therefore goes only after every object that points to it.
    EXPECT_EQ(COSFactory::releaseCOSInstance(inst), 0u);
    EXPECT_EQ(g_log, (std::vector<std::string>{"fp", "auth", "disk", "test", "rtqm", "tax", "printer", "dev",
                                               "binding"}));
    // A NULL bundle is accepted and returns 0.
    EXPECT_EQ(COSFactory::releaseCOSInstance(nullptr), 0u);
}

// A Core whose getter at one slot fails after the earlier slots were filled.
class SlotFailCore : public FamilyCore<FakeBinding> {
public:
    // Built like TestFamilyCore with COS 56 and default arguments; failSlot picks which getter
    // fails.
    SlotFailCore(int failSlot) : FamilyCore<FakeBinding>(kFakeTraits, 56, kFakeDefaults), failSlot(failSlot) {}
// Each override returns COMMUNICATE_FAIL at its own slot number and otherwise calls the base
// getter. Slot n therefore fails after slots 1 to n-1 were filled.
#define SLOT(n, Getter, I) \
    uint32_t Getter(I** out) override { return failSlot == n ? COSRet::COMMUNICATE_FAIL : FamilyCore::Getter(out); }
    SLOT(1, getFPAPI, FPAPI)
    SLOT(2, getAuthAPI, AuthAPI)
    SLOT(3, getDevAPI, DevAPI)
    SLOT(4, getSKFAPI, SKFAPI)
    SLOT(5, getDiskAPI, DiskAPI)
    SLOT(6, getTestAPI, TestAPI)
    SLOT(7, getReaderAPI, ReaderAPI)
    SLOT(8, getRTQMAPI, RTQMAPI)
    SLOT(9, getTaxAPI, TaxAPI)
    SLOT(10, getPrinterAPI, PrinterAPI)
    SLOT(11, getHLNVAPI, HLNVAPI)
    SLOT(12, getSPIAPI, SPIAPI)
#undef SLOT
    int failSlot;
};

// Slots 4, 7, 11 and 12 are absent kinds in kFakeTraits, but the override fails them too. This
// covers failure after both present and absent kinds.
TEST_F(EngineTest, FailureAtAnySlotLeavesNothingAllocated) {
    for (int slot = 1; slot <= 12; ++slot) {
        g_log.clear();
        // inst starts non-NULL so the check below proves a failed build clears it.
        COSInstance* inst = reinterpret_cast<COSInstance*>(&slot);
        EXPECT_EQ(COSFactory::buildCOSInstance(new SlotFailCore(slot), &inst), COSRet::COMMUNICATE_FAIL) << slot;
        EXPECT_EQ(inst, nullptr) << slot;
        EXPECT_EQ(g_live, 0) << slot;
        ASSERT_FALSE(g_log.empty());
        // The failed build still destroys the binding it made, and destroys it last.
        EXPECT_EQ(g_log.back(), "binding") << slot;
    }
    // The binding itself cannot be made.
    g_bindingFailFrom = 0;
    COSInstance* inst = nullptr;
    EXPECT_EQ(COSFactory::buildCOSInstance(new TestFamilyCore(56), &inst), COSRet::HOST_MEMORY);
    EXPECT_EQ(inst, nullptr);
    g_bindingFailFrom = -1;
    g_bindingThrows = true;
    EXPECT_EQ(COSFactory::buildCOSInstance(new TestFamilyCore(56), &inst), COSRet::HOST_MEMORY);
    EXPECT_EQ(inst, nullptr);
    g_bindingThrows = false;

    // NULL out: the Core is still deleted.
    EXPECT_EQ(COSFactory::buildCOSInstance(new TestFamilyCore(56), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSFactory::buildCOSInstance(nullptr, &inst), COSRet::ARGUMENTBAD);
}

TEST_F(EngineTest, FactoryEdgeCases) {
    CommonCore* core = reinterpret_cast<CommonCore*>(&g_live);
    // For these COS values, getCommonCore must leave its out pointer as it was, while
    // getCOSInstance must set its own to NULL.
    for (uint32_t cos : {2u, 28u, 49u, 228u, 255u, 0xFFFFFFFFu}) {
        EXPECT_EQ(COSFactory::getCommonCore(cos, &core), COSRet::NOT_SUPPORTED) << cos;
        EXPECT_EQ(core, reinterpret_cast<CommonCore*>(&g_live)) << cos;
        COSInstance* inst = reinterpret_cast<COSInstance*>(&g_live);
        EXPECT_EQ(COSFactory::getCOSInstance(nullptr, cos, &inst), COSRet::NOT_SUPPORTED) << cos;
        EXPECT_EQ(inst, nullptr) << cos;
    }
    EXPECT_EQ(COSFactory::getCommonCore(56, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSFactory::getCOSInstance(nullptr, 56, nullptr), COSRet::ARGUMENTBAD);
}

// --- The golden table over every COS value -----------------------------------------

const char* const kKinds[] = {"FP", "Auth", "Dev", "SKF", "Disk", "Test", "Reader", "RTQM", "Tax",
                              "Printer", "HLNV", "SPI"};

// One parsed row of golden_registry.csv.
struct GoldenRow {
    uint32_t cos = 0;
    uint32_t devType = 0;
    std::string core, args, bindingClass, binding, status;
    std::map<std::string, std::string> apis;  // kind -> "Class(args)"
};

// Parses the CSV once into a function-local static and indexes the rows by COS value; a repeated
// COS value overwrites the earlier row. Columns: 0 COS, 1 device type, 2 Core class, 3 arguments,
// 4 binding class, 5 binding, 6 to 17 the twelve kinds in kKinds order, 18 status.
const std::map<uint32_t, GoldenRow>& golden() {
    static const std::map<uint32_t, GoldenRow> rows = [] {
        std::map<uint32_t, GoldenRow> m;
        for (const auto& c : goldencsv::registryRows(COS_CORE_TEST_DATA_DIR "/golden_registry.csv")) {
            GoldenRow r;
            // std::stoul throws on a non-numeric cell, which fails the first test that reads the
            // table.
            r.cos = std::stoul(c[0]);
            r.devType = std::stoul(c[1]);
            r.core = c[2];
            r.args = c[3];
            r.bindingClass = c[4];
            r.binding = c[5];
            for (int k = 0; k < 12; ++k) r.apis[kKinds[k]] = c[6 + k];
            r.status = c[18];
            m[r.cos] = r;
        }
        return m;
    }();
    return rows;
}

std::string demangled(const std::type_info& t) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer and status 0 on success. On failure the mangled
    // name is used and s is NULL, which free accepts.
    char* s = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 ? s : t.name();
    free(s);
    return out;
}

template <class T>
std::string classOf(T* p) {
    // typeid on the dereferenced pointer gives the dynamic class. NULL gives the empty string,
    // which absent kinds must match in the table.
    return p == nullptr ? std::string() : demangled(typeid(*p));
}

std::string argsText(const CosRow& row) {
    std::string s;
    // Renders the arguments as space-separated decimals: {10, 0} becomes "10 0", and no arguments
    // become "".
    for (size_t i = 0; i < row.nargs; ++i) s += (i ? " " : "") + std::to_string(row.args[i]);
    return s;
}

// --- The match-on-chip module family ----------------------------------------------

TEST(WBFMOCCores, RowArgumentsReachCoreAndBinding) {
    struct Case {
        uint32_t cos;
        uint64_t sleep;
        uint8_t wait;
    };
    // COS 172 expects sleep 10 and wait 0; 56, 178 and 128 expect 0 and 1.
    for (const Case& c : {Case{56, 0, 1}, Case{172, 10, 0}, Case{178, 0, 1}, Case{128, 0, 1}}) {
        CommonCore* core = nullptr;
        ASSERT_EQ(COSFactory::getCommonCore(c.cos, &core), 0u) << c.cos;
        auto* fc = dynamic_cast<FamilyCore<BaseAPIEx_WBFKey>*>(core);
        ASSERT_NE(fc, nullptr);
        EXPECT_EQ(fc->args().m_sleepAfterMs, c.sleep) << c.cos;
        EXPECT_EQ(fc->args().m_waitToLoaderAnswer, c.wait) << c.cos;
        // The Core returned by getCommonCore belongs to the caller.
        delete core;

        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, c.cos, &inst), 0u) << c.cos;
        auto* b = dynamic_cast<BaseAPIEx_WBFKey*>(inst->m_baseAPI);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->m_sleepAfterMs, c.sleep) << c.cos;
        EXPECT_FALSE(b->m_waitInterrupt) << c.cos;
        COSFactory::releaseCOSInstance(inst);
    }
}

// Parameterised over every value allCOSValues yields.
class Golden : public testing::TestWithParam<uint32_t> {};

TEST(GoldenTable, IsComplete) {
    // The table holds 228 entries, 197 of them with a status other than "none", and the registry
    // must have the same row count. The pending and built counts go to the XML report and stdout.
    ASSERT_EQ(golden().size(), 228u);
    size_t rows = 0, pending = 0, built = 0;
    for (const auto& g : golden()) {
        rows += g.second.status != "none";
        pending += g.second.status == "pending";
        built += g.second.status == "built";
    }
    size_t codeRows = 0;
    COSRegistry::rows(&codeRows);
    EXPECT_EQ(rows, 197u);
    EXPECT_EQ(codeRows, rows);
    RecordProperty("pending_rows", static_cast<int>(pending));
    RecordProperty("built_rows", static_cast<int>(built));
    std::cout << "registry rows: " << built << " built, " << pending << " pending\n";
}

TEST_P(Golden, Row) {
    const uint32_t cos = GetParam();
    auto it = golden().find(cos);
    const GoldenRow* g = it == golden().end() ? nullptr : &it->second;

    _DEV_DEVTYPE dev = 0;
    // A device type of 0, or no table entry, means devTypeFromCOSType must report
    // DEV_TYPE_UNSUPPORT.
    if (g != nullptr && g->devType != 0) {
        ASSERT_EQ(COSFactory::devTypeFromCOSType(cos, &dev), 0u);
        EXPECT_EQ(dev, g->devType);
    } else {
        EXPECT_EQ(COSFactory::devTypeFromCOSType(cos, &dev), COSRet::DEV_TYPE_UNSUPPORT);
    }

    const CosRow* row = COSRegistry::findRow(cos);
    // Status "none" means no registry row and no Core.
    if (g == nullptr || g->status == "none") {
        EXPECT_EQ(row, nullptr);
        CommonCore* core = nullptr;
        EXPECT_EQ(COSFactory::getCommonCore(cos, &core), COSRet::NOT_SUPPORTED);
        return;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->core, g->core);
    EXPECT_EQ(argsText(*row), g->args);

    COSInstance* inst = nullptr;
    uint32_t rv = COSFactory::getCOSInstance(nullptr, cos, &inst);
    // A pending row exists in the registry but its Core has no maker, so the factory still answers
    // NOT_SUPPORTED.
    if (g->status == "pending") {
        // The Core's classes are not built yet: the row stays absent.
        EXPECT_EQ(COSRegistry::findMaker(row->core), nullptr)
            << g->core << " is built: mark COS " << cos << " as built in the golden table";
        EXPECT_EQ(rv, COSRet::NOT_SUPPORTED);
        EXPECT_EQ(inst, nullptr);
        return;
    }
    // Any status other than "pending", "built" or "none" fails here.
    ASSERT_EQ(g->status, "built");
    ASSERT_EQ(rv, 0u) << g->core;
    ASSERT_NE(inst, nullptr);

    CommonCore* core = nullptr;
    ASSERT_EQ(COSFactory::getCommonCore(cos, &core), 0u);
    // The Core's demangled dynamic class must equal column 2 exactly.
    EXPECT_EQ(demangled(typeid(*core)), g->core);
    EXPECT_EQ(core->getCOSType(), cos);
    delete core;

    EXPECT_EQ(classOf(inst->m_baseAPI), g->bindingClass);
    EXPECT_EQ(inst->m_ewalletAPI, nullptr);
    const std::map<std::string, std::string> made = {
        {"FP", classOf(inst->m_fpAPI)},         {"Auth", classOf(inst->m_authAPI)},
        {"Dev", classOf(inst->m_devAPI)},       {"SKF", classOf(inst->m_skfAPI)},
        {"Disk", classOf(inst->m_diskAPI)},     {"Test", classOf(inst->m_testAPI)},
        {"Reader", classOf(inst->m_readerAPI)}, {"RTQM", classOf(inst->m_rtqmAPI)},
        {"Tax", classOf(inst->m_taxAPI)},       {"Printer", classOf(inst->m_printerAPI)},
        {"HLNV", classOf(inst->m_hlnvAPI)},     {"SPI", classOf(inst->m_spiAPI)},
    };
    // Cells have the form "Class(args)", and only the part before '(' is compared. A cell without
    // '(' is compared whole, since find returns npos, and an empty cell matches an absent kind.
    for (const char* kind : kKinds) {
        const std::string& want = g->apis.at(kind);
        EXPECT_EQ(made.at(kind), want.substr(0, want.find('('))) << kind;
    }
    COSFactory::releaseCOSInstance(inst);
}

// Yields COS 0 to 228 plus 255, 230 values in all; values with no table entry take the g ==
// nullptr path.
std::vector<uint32_t> allCOSValues() {
    std::vector<uint32_t> v;
    for (uint32_t c = 0; c <= 228; ++c) v.push_back(c);
    v.push_back(255);
    return v;
}

// Names each instance by its value, for example cos172.
INSTANTIATE_TEST_SUITE_P(AllCOSTypes, Golden, testing::ValuesIn(allCOSValues()),
                         [](const testing::TestParamInfo<uint32_t>& i) { return "cos" + std::to_string(i.param); });

}  // namespace
