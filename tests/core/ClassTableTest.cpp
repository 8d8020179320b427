// The API classes the Cores make, checked against golden_classes.csv (test
// data kept in the repository): for every class, the Cores that make it in
// which slot, the binding type it is given, that it keeps the connection's
// binding without freeing it, what it creates and frees itself, and the state
// it starts in. Every class/Core pair of the table is checked.
//
// What an object creates is seen through this program's own operator new:
// while one getter runs, every allocation is recorded; the allocations whose
// address the new object holds are what it owns. A status parser or another
// stateless helper is a one-byte object, a fingerprint record list 128
// records; an owned binding or feature decoder is known by its vtable.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "BaseAPIEx_Bluetooth.h"
#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HIDEWallet.h"
#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_Q9D4Dravik.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_RUvod.h"
#include "RUvodTFAPI.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_SerialSimple.h"
#include "BaseAPIEx_Tarn.h"
#include "BaseAPIEx_TarnVX.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSFeature_USBMultiCard.h"
#include "COSRegistry.h"
#include "HLNVModuleCores.h"
#include "WBFMOCFPModuleCore.h"
#include "core/GoldenRegistryCsv.h"

#if defined(__SANITIZE_ADDRESS__)
#define COS_SEES_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COS_SEES_MALLOC 1
#endif
#endif
#ifdef COS_SEES_MALLOC
// The sanitizer allocator's own view of a block (its runtime exports these).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

// --- Allocation recording ---------------------------------------------------------

// The replaced operator new and delete below take their memory from malloc
// and give it back with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

struct Allocation {
    void* p;
    size_t size;
    bool freed;
};

constexpr size_t kMaxRecorded = 4096;
Allocation g_allocs[kMaxRecorded];
size_t g_allocCount = 0;
bool g_recording = false;
void* g_freed[kMaxRecorded];
size_t g_freedCount = 0;
bool g_watchFrees = false;

void* allocate(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p != nullptr && g_recording && g_allocCount < kMaxRecorded) g_allocs[g_allocCount++] = {p, n, false};
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    if (g_watchFrees && g_freedCount < kMaxRecorded) g_freed[g_freedCount++] = p;
    std::free(p);
}

}  // namespace

void* operator new(size_t n) {
    void* p = allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) {
    void* p = allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

// --- The table ----------------------------------------------------------------------

struct ClassRow {
    std::string cls, kind, binding, args, state;
    std::vector<std::string> cores;
    std::multiset<std::string> owns;  // "stateless", "records", "SimpleDisk", "USBMultiCard"
};

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

const std::vector<ClassRow>& classTable() {
    static const std::vector<ClassRow> rows = [] {
        std::vector<ClassRow> v;
        std::ifstream in(COS_CORE_TEST_DATA_DIR "/golden_classes.csv");
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            const auto c = goldencsv::splitCsv(line);
            if (c.size() != 7) continue;
            ClassRow r;
            r.cls = c[0];
            r.kind = c[1];
            r.binding = c[2];
            r.cores = words(c[3]);
            r.args = c[4];
            for (const std::string& w : words(c[5])) {
                if (w == "parser" || w == "aux") r.owns.insert("stateless");
                else if (w == "records") r.owns.insert({"records", "records"});  // two lists
                else if (w != "-") r.owns.insert(w);
            }
            r.state = c[6];
            v.push_back(r);
        }
        return v;
    }();
    return rows;
}

// --- Cores by name ----------------------------------------------------------------

// Cores that no factory row names, made directly.
using DirectMaker = std::function<CommonCore*()>;
const std::map<std::string, DirectMaker>& neverRowedCores() {
    static const std::map<std::string, DirectMaker> m = {
        {"WBFMOCDataFPModulePureCore", [] { return new WBFMOCDataFPModulePureCore(194); }},
        {"WBFMOCAdvFPModulePureCore", [] { return new WBFMOCAdvFPModulePureCore(215); }},
        {"WBFMOCDataAdvFPModulePureCore", [] { return new WBFMOCDataAdvFPModulePureCore(209); }},
        {"WBFMOCSecureFPModulePureCore", [] { return new WBFMOCSecureFPModulePureCore(205); }},
        {"WBFHLNVMOCFPModulePureCore", [] { return new WBFHLNVMOCFPModulePureCore(132); }},
        {"HIDHLNVMOCFPModulePureCore", [] { return new HIDHLNVMOCFPModulePureCore(136); }},
    };
    return m;
}

// The Core of that name made as its first factory row makes it (a twin that
// no row makes: directly); NULL for a name neither knows.
CommonCore* makeNamedCore(const std::string& name) {
    size_t n = 0;
    const CosRow* rows = COSRegistry::rows(&n);
    for (size_t i = 0; i < n; ++i) {
        if (name != rows[i].core) continue;
        const CoreMaker* maker = COSRegistry::findMaker(rows[i].core);
        return maker == nullptr ? nullptr : maker->make(rows[i].cosType, rows[i].nargs, rows[i].args);
    }
    auto it = neverRowedCores().find(name);
    return it == neverRowedCores().end() ? nullptr : it->second();
}

// The crypt flag a Core's first factory row gives (its one argument).
bool cryptArgOf(const std::string& name) {
    size_t n = 0;
    const CosRow* rows = COSRegistry::rows(&n);
    for (size_t i = 0; i < n; ++i)
        if (name == rows[i].core) return rows[i].nargs == 1 && rows[i].args[0] != 0;
    return false;
}

// --- Type checks ----------------------------------------------------------------------

std::string demangled(const std::type_info& t) {
    int status = 0;
    char* s = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 ? s : t.name();
    std::free(s);
    return out;
}

template <class B>
bool isA(BaseAPIEx* b) {
    return dynamic_cast<B*>(b) != nullptr;
}

// Whether the binding is (or derives from) the named binding type.
bool bindingIs(const std::string& name, BaseAPIEx* b) {
    static const std::map<std::string, bool (*)(BaseAPIEx*)> kTypes = {
        {"BaseAPIEx_WBFKey", &isA<BaseAPIEx_WBFKey>},
        {"BaseAPIEx_HIDKey", &isA<BaseAPIEx_HIDKey>},
        {"BaseAPIEx_HIDEWallet", &isA<BaseAPIEx_HIDEWallet>},
        {"BaseAPIEx_SerialFPModule", &isA<BaseAPIEx_SerialFPModule>},
        {"BaseAPIEx_SerialSimple", &isA<BaseAPIEx_SerialSimple>},
        {"BaseAPIEx_SPIKey", &isA<BaseAPIEx_SPIKey>},
        {"BaseAPIEx_USBMockSPI", &isA<BaseAPIEx_USBMockSPI>},
        {"BaseAPIEx_QFortModule", &isA<BaseAPIEx_QFortModule>},
        {"BaseAPIEx_Tarn", &isA<BaseAPIEx_Tarn>},
        {"BaseAPIEx_TarnVX", &isA<BaseAPIEx_TarnVX>},
        {"BaseAPIEx_SafeDisk", &isA<BaseAPIEx_SafeDisk>},
        {"BaseAPIEx_CCIDKey", &isA<BaseAPIEx_CCIDKey>},
        {"BaseAPIEx_RUvod", &isA<BaseAPIEx_RUvod>},
        {"BaseAPIEx_RUvodCryptStore", &isA<BaseAPIEx_RUvodCryptStore>},
        {"BaseAPIEx_Bluetooth", &isA<BaseAPIEx_Bluetooth>},
        {"BaseAPIEx_Q9D4Dravik", &isA<BaseAPIEx_Q9D4Dravik>},
    };
    auto it = kTypes.find(name);
    return it != kTypes.end() && it->second(b);
}

// The first word of a live object of a polymorphic class: its vtable.
template <class T>
uintptr_t vtableOf() {
    static const uintptr_t v = [] {
        std::unique_ptr<T> t(new T());
        uintptr_t w;
        std::memcpy(&w, t.get(), sizeof w);
        return w;
    }();
    return v;
}

std::string classify(const Allocation& a) {
    if (a.size == 1) return "stateless";
    if (a.size == 128 * sizeof(_COSAPI_FPRecord)) return "records";
    if (a.size >= sizeof(uintptr_t)) {
        uintptr_t w;
        std::memcpy(&w, a.p, sizeof w);
        if (w == vtableOf<BaseAPIEx_SimpleDisk>()) return "SimpleDisk";
        if (w == vtableOf<COSFeature_USBMultiCard>()) return "USBMultiCard";
    }
    return "other(" + std::to_string(a.size) + " bytes)";
}

// --- Making one object ------------------------------------------------------------

// An object the Core's getter of `kind` made, seen as its most-derived
// address, its class and its deleter.
struct Made {
    uint32_t ret = 0;
    void* whole = nullptr;
    std::string cls;
    std::function<void()> destroy;
    std::function<uint32_t(const std::string& state)> checkState;
};

template <class I>
Made take(uint32_t ret, I* p) {
    Made m;
    m.ret = ret;
    if (p == nullptr) return m;
    m.whole = dynamic_cast<void*>(p);
    m.cls = demangled(typeid(*p));
    m.destroy = [p] { delete p; };
    return m;
}

// The start-up state a row names, read through the interface without a device.
uint32_t readState(FPAPI* fp, DiskAPI* disk, const std::string& state, std::string* why) {
    if (state == "waiting") {
        _COSAPI_FPRecord rec{};
        COSAPI_InitFPRecord(&rec);
        const uint32_t e = fp->getEnrollFPState(nullptr, nullptr, nullptr, &rec);
        COSAPI_FreeFPRecord(&rec);
        _COSAPI_VerifyFPResult results[4]{};
        size_t count = 4;
        const uint32_t v = fp->getVerifyFPState(nullptr, nullptr, nullptr, results, &count);
        if (e != COSRet::DEV_WAITING || v != COSRet::DEV_WAITING)
            *why = "enrol state " + std::to_string(e) + ", verify state " + std::to_string(v) + ", not DEV_WAITING";
        return e == COSRet::DEV_WAITING && v == COSRet::DEV_WAITING;
    }
    if (state == "certs3072") {
        size_t a = 0, b = 0, c = 0;
        const uint32_t r = fp->get_cert_sizes(nullptr, nullptr, &a, &b, &c);
        const bool ok = r == 0 && a == 3072 && b == 3072 && c == 3072;
        if (!ok) *why = "limits " + std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c);
        return ok;
    }
    if (state == "sector512") {
        // The block disk's getSectorSize asks the device; the size it starts
        // with (the one its block transfers are counted in) is its own field.
        const auto* block = dynamic_cast<const DiskAPI_RUvodBlockDisk*>(disk);
        if (block == nullptr || block->m_sectorSize != 512)
            *why = block == nullptr ? "not a block disk" : "sector size " + std::to_string(block->m_sectorSize);
        return block != nullptr && block->m_sectorSize == 512;
    }
    *why = "unknown state " + state;
    return false;
}

Made makeKind(CommonCore* core, const std::string& kind) {
    if (kind == "FP") {
        FPAPI* p = nullptr;
        const uint32_t r = core->getFPAPI(&p);
        return take(r, p);
    }
    if (kind == "Auth") {
        AuthAPI* p = nullptr;
        const uint32_t r = core->getAuthAPI(&p);
        return take(r, p);
    }
    if (kind == "Dev") {
        DevAPI* p = nullptr;
        const uint32_t r = core->getDevAPI(&p);
        return take(r, p);
    }
    if (kind == "SKF") {
        SKFAPI* p = nullptr;
        const uint32_t r = core->getSKFAPI(&p);
        return take(r, p);
    }
    if (kind == "Disk") {
        DiskAPI* p = nullptr;
        const uint32_t r = core->getDiskAPI(&p);
        return take(r, p);
    }
    if (kind == "Test") {
        TestAPI* p = nullptr;
        const uint32_t r = core->getTestAPI(&p);
        return take(r, p);
    }
    if (kind == "Reader") {
        ReaderAPI* p = nullptr;
        const uint32_t r = core->getReaderAPI(&p);
        return take(r, p);
    }
    if (kind == "RTQM") {
        RTQMAPI* p = nullptr;
        const uint32_t r = core->getRTQMAPI(&p);
        return take(r, p);
    }
    if (kind == "Tax") {
        TaxAPI* p = nullptr;
        const uint32_t r = core->getTaxAPI(&p);
        return take(r, p);
    }
    if (kind == "Printer") {
        PrinterAPI* p = nullptr;
        const uint32_t r = core->getPrinterAPI(&p);
        return take(r, p);
    }
    if (kind == "HLNV") {
        HLNVAPI* p = nullptr;
        const uint32_t r = core->getHLNVAPI(&p);
        return take(r, p);
    }
    if (kind == "SPI") {
        SPIAPI* p = nullptr;
        const uint32_t r = core->getSPIAPI(&p);
        return take(r, p);
    }
    return Made{};
}

// The interface pointers the state checks read through, made again (the
// recorded object is not touched by them).
bool stateHolds(CommonCore* core, const ClassRow& row, std::string* why) {
    if (row.state.empty()) return true;
    FPAPI* fp = nullptr;
    DiskAPI* disk = nullptr;
    if (row.kind == "FP" && core->getFPAPI(&fp) != 0) return false;
    if (row.kind == "Disk" && core->getDiskAPI(&disk) != 0) return false;
    if (fp == nullptr && disk == nullptr) {
        *why = "state " + row.state + " has no reading for kind " + row.kind;
        return false;
    }
    const bool ok = readState(fp, disk, row.state, why);
    delete fp;
    delete disk;
    return ok;
}

// --- The test ---------------------------------------------------------------------

struct Tally {
    size_t checked = 0;
};
Tally g_tally;

class ClassTable : public testing::TestWithParam<size_t> {};

TEST_P(ClassTable, MadeByItsCoresOverItsBinding) {
    const ClassRow& row = classTable().at(GetParam());
    for (const std::string& coreName : row.cores) {
        SCOPED_TRACE(row.cls + " by " + coreName);
        // Every Core is built: one its factory row or a twin made directly
        // cannot make is a failure, never a pair left unchecked.
        std::unique_ptr<CommonCore> core(makeNamedCore(coreName));
        ASSERT_NE(core, nullptr) << coreName << " is made by no factory row and is no twin made directly";
        ++g_tally.checked;

        BaseAPIEx* binding = nullptr;
        g_allocCount = 0;
        g_recording = true;
        const uint32_t bound = core->getBaseAPI(&binding);
        g_recording = false;
        ASSERT_EQ(bound, 0u);
        std::unique_ptr<BaseAPIEx> ownedBinding(binding);  // the Core never frees it
        size_t bindingSize = 0;
        for (size_t i = 0; i < g_allocCount; ++i)
            if (g_allocs[i].p == dynamic_cast<void*>(binding)) bindingSize = g_allocs[i].size;
        EXPECT_TRUE(bindingIs(row.binding, binding))
            << "binding is " << demangled(typeid(*binding)) << ", not a " << row.binding;

        g_allocCount = 0;
        g_recording = true;
        Made made = makeKind(core.get(), row.kind);
        g_recording = false;
        const size_t recorded = g_allocCount;
        ASSERT_EQ(made.ret, 0u);
        ASSERT_NE(made.whole, nullptr) << "the Core makes no " << row.kind << " object";
        EXPECT_EQ(made.cls, row.cls);

        // The object's own allocation, then the ones it holds the address of.
        const Allocation* self = nullptr;
        for (size_t i = 0; i < recorded; ++i)
            if (g_allocs[i].p == made.whole) self = &g_allocs[i];
        ASSERT_NE(self, nullptr);
        const auto* bytes = static_cast<const unsigned char*>(self->p);
        std::set<uintptr_t> held;
        for (size_t off = 0; off + sizeof(uintptr_t) <= self->size; off += sizeof(uintptr_t)) {
            uintptr_t w;
            std::memcpy(&w, bytes + off, sizeof w);
            held.insert(w);
        }
        EXPECT_TRUE(held.count(reinterpret_cast<uintptr_t>(binding)) ||
                    held.count(reinterpret_cast<uintptr_t>(dynamic_cast<void*>(binding))))
            << "the object does not keep the connection's binding";

        // The crypt flag: with it set the object keeps the binding's own
        // channel-key record, a pointer into the binding.
        if (row.args == "crypt") {
            const auto lo = reinterpret_cast<uintptr_t>(dynamic_cast<void*>(binding));
            bool inner = false;
            for (uintptr_t w : held) inner = inner || (w > lo && w < lo + bindingSize);
            EXPECT_EQ(inner, cryptArgOf(coreName)) << "the crypt flag does not reach the object";
        }

        std::multiset<std::string> owns;
        std::vector<void*> ownedPtrs;
        for (size_t i = 0; i < recorded; ++i) {
            if (&g_allocs[i] == self || !held.count(reinterpret_cast<uintptr_t>(g_allocs[i].p))) continue;
            owns.insert(classify(g_allocs[i]));
            ownedPtrs.push_back(g_allocs[i].p);
        }
        // The record lists are C arrays from malloc: the sanitizer's allocator
        // tells which held words are such blocks; without it they are not seen.
        std::multiset<std::string> want = row.owns;
#ifdef COS_SEES_MALLOC
        std::vector<const void*> mallocBlocks;
        for (uintptr_t w : held) {
            const void* p = reinterpret_cast<const void*>(w);
            bool fromNew = false;
            for (size_t i = 0; i < recorded; ++i) fromNew = fromNew || g_allocs[i].p == p;
            if (fromNew || w == 0 || !__sanitizer_get_ownership(p)) continue;
            if (__sanitizer_get_allocated_size(p) == 128 * sizeof(_COSAPI_FPRecord)) {
                owns.insert("records");
                mallocBlocks.push_back(p);
            }
        }
#else
        want.erase("records");
#endif
        EXPECT_EQ(owns, want) << "what the object creates";

        // Freed with the object: everything it made, never the binding.
        g_freedCount = 0;
        g_watchFrees = true;
        made.destroy();
        g_watchFrees = false;
        const std::set<void*> freed(g_freed, g_freed + g_freedCount);
        for (void* p : ownedPtrs) EXPECT_TRUE(freed.count(p)) << "an owned object outlives its owner";
#ifdef COS_SEES_MALLOC
        for (const void* p : mallocBlocks) EXPECT_FALSE(__sanitizer_get_ownership(p)) << "a record list outlives its owner";
#endif
        EXPECT_FALSE(freed.count(dynamic_cast<void*>(binding))) << "the object freed the binding";

        std::string why;
        EXPECT_TRUE(stateHolds(core.get(), row, &why)) << why;
    }
}

std::string className(const testing::TestParamInfo<size_t>& i) { return classTable().at(i.param).cls; }

INSTANTIATE_TEST_SUITE_P(Restated, ClassTable, testing::Range<size_t>(0, classTable().size()), className);

// Every slot of every built row is a class of the table made by that row's
// Core, so a class the table lacks cannot slip in.
TEST(ClassTableCover, EveryObjectOfABuiltRowIsInTheTable) {
    std::map<std::string, const ClassRow*> byClass;
    for (const ClassRow& r : classTable()) byClass[r.cls] = &r;
    const char* kinds[] = {"FP", "Auth", "Dev", "Disk", "Test", "Reader", "RTQM", "Tax", "Printer", "HLNV", "SPI", "SKF"};
    size_t n = 0;
    const CosRow* rows = COSRegistry::rows(&n);
    for (size_t i = 0; i < n; ++i) {
        const CoreMaker* maker = COSRegistry::findMaker(rows[i].core);
        if (maker == nullptr) continue;
        std::unique_ptr<CommonCore> core(maker->make(rows[i].cosType, rows[i].nargs, rows[i].args));
        ASSERT_NE(core, nullptr) << rows[i].core;
        BaseAPIEx* binding = nullptr;
        ASSERT_EQ(core->getBaseAPI(&binding), 0u);
        std::unique_ptr<BaseAPIEx> ownedBinding(binding);
        for (const char* kind : kinds) {
            Made m = makeKind(core.get(), kind);
            if (m.whole == nullptr) continue;
            auto it = byClass.find(m.cls);
            if (it == byClass.end()) {
                // The module families' own device classes stand outside the table.
                if (std::string(kind) != "Dev")
                    ADD_FAILURE() << "COS " << int(rows[i].cosType) << ": " << m.cls << " is not in the table";
            } else {
                EXPECT_EQ(it->second->kind, kind) << m.cls;
                const auto& cores = it->second->cores;
                EXPECT_NE(std::find(cores.begin(), cores.end(), rows[i].core), cores.end())
                    << m.cls << " is made by " << rows[i].core << ", which the table does not name";
            }
            m.destroy();
        }
    }
}

TEST(ClassTableCover, TableIsRead) { EXPECT_EQ(classTable().size(), 99u); }

// The count of checked class/Core pairs, after every test ran.
class TallyReport : public testing::Environment {
public:
    void TearDown() override {
        std::cout << "class table: " << classTable().size() << " classes, " << g_tally.checked
                  << " class/Core pairs checked\n";
    }
};
testing::Environment* const g_tallyReport = testing::AddGlobalTestEnvironment(new TallyReport);

}  // namespace
