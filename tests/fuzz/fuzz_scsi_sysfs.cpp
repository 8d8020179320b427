// The SCSI generic transport's disk discovery over a sysfs tree and a /dev
// directory that the input builds (behind the transport's root seam):
// MassStorage_Inner_GetFileValue on the files, MassStorage_Inner_get_dev_node
// on a class directory, the validators (MassStorage_Inner_IsValidDevice and
// its five wrappers) and the whole enumeration with each of them.
//
// Oracles: a file value is the file's first line (newline removed, cut to
// the buffer) and never runs past the buffer; a node found is a block or
// character node of the /dev directory of the kind asked; the enumeration
// lists whole paths of such nodes, the same with and without a list, a
// prefix of them on a short list, never more than the devices whose type
// and vendor files the validator accepts.
//
// Input (front to back; a short input takes zeros):
//   byte     number of SCSI device entries (1-4)
//   per entry: name, type text, vendor text (each a pick, FuzzTree.h), a
//            byte of which files exist, then 1-2 node-kind entries: name,
//            form (directory holding class directories, link to a class
//            directory, dangling link, plain file), the class directory's
//            name and its "dev" text or major:minor bytes
//   byte     number of /dev nodes (0-3); per node: name, block/char,
//            major, minor, modification time
//   byte     validator (5 wrappers), byte: room of the short list, byte:
//            buffer size for the file-value read
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceIo.h"
#include "FuzzCommon.h"
#include "FuzzTree.h"
#include "MassStorage.h"
#include "MassStorageInternal.h"

using fuzz::Bytes;
using fuzz::Reader;

namespace {

const std::vector<std::string> kEntryNames = {"0:0:0:0", "1:0:0:0", "2:0:1:3", "10:0:0:0", "host0",
                                              "target0:0:0", "0:0:0:0gen", "1:0:0", "4294967296:0:0:0"};
const std::vector<std::string> kTypes = {"0\n", "5\n", "1\n", "0", "00\n", " 5\n", "0x", "", "-0\n", "99999999999999999999\n"};
const std::vector<std::string> kVendors = {"VXRD    \n", "Qwel\n", "Generic \n", "Initio  \n", "Tarn\n",
                                           "Vxrd\n", "VXRD\t\n", "initio\n", "VXRD", " VXRD\n"};
const std::vector<std::string> kKindNames = {"block", "scsi_generic", "block:sdb", "tape", "scsi_tape:st0",
                                             "scsi_changer", "onstream_tape:os1", ".block", "scsi_tape:stx",
                                             "bsg"};
const std::vector<std::string> kClassNames = {"sdb", "sg1", ".hidden", "sdc", "st0"};
const std::vector<std::string> kNodeNames = {"sdb", "sg1", "sdc", "st0", "sdb1"};

struct Validator {
    MassStorage_Validator fn;
    std::vector<std::string> vendors;
};
const Validator kValidators[] = {
    {MassStorage_Inner_IsValidDevice_Common, {"Qwel", "VXRD", "Generic"}},
    {MassStorage_Inner_IsValidDevice_Tarn, {"Initio", "Tarn"}},
    {MassStorage_Inner_IsValidDevice_QFortM314, {"Vxrd"}},
    {MassStorage_Inner_IsValidDevice_TaxDisk, {"VXRD"}},
    {MassStorage_Inner_IsValidDevice_TFCard, {"VXRD"}},
};

struct Tree {
    std::string sys, dev, classes;
};

const Tree& tree() {
    static const Tree t = [] {
        const std::string& root = fuzz::scratch("fuzz-scsi-sysfs").path();
        return Tree{root + "/sys", root + "/dev", root + "/class"};
    }();
    return t;
}

// A device entry as the target wrote it (for the count bound).
struct Written {
    std::string type, vendor;
    bool hasType = false, hasVendor = false;
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool accepted(const Written& w, const Validator& v) {
    if (!w.hasType || !w.hasVendor) return false;
    const std::string type = firstLine(w.type);
    const char* t = type.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(t, &end, 10);
    if (end == t || errno != 0 || (value != 0 && value != 5)) return false;
    std::string vendor = firstLine(w.vendor).c_str();  // up to a NUL, as the reader sees it
    while (!vendor.empty() && vendor.back() == ' ') vendor.pop_back();
    for (const std::string& a : v.vendors)
        if (vendor == a) return true;
    return false;
}

std::string classDirText(Reader& in) {
    const uint8_t how = in.u8();
    if (how & 1) return fuzz::pickText(in, {"8:16\n", "21:1\n", "8:16", "x:y\n", ""});
    return std::to_string(in.u8() % 16) + ":" + std::to_string(in.u8() % 16) + "\n";
}

// One node-kind entry of device directory d.
void kindEntry(Reader& in, const std::string& d, unsigned serial) {
    const std::string name = fuzz::pickName(in, kKindNames);
    const std::string path = d + "/" + name;
    const uint8_t form = in.u8() % 4;
    const std::string cls = fuzz::pickName(in, kClassNames);
    const std::string devText = classDirText(in);
    switch (form) {
        case 0:  // directory holding one class directory
            if (!fuzz::makeDir(path)) return;
            if (!fuzz::makeDir(path + "/" + cls)) return;
            (void)fuzz::tryWriteFile(path + "/" + cls + "/dev", devText);
            break;
        case 1: {  // link to a class directory elsewhere
            const std::string target = tree().classes + "/" + std::to_string(serial);
            if (!fuzz::makeDir(target)) return;
            (void)fuzz::tryWriteFile(target + "/dev", devText);
            (void)symlink(target.c_str(), path.c_str());
            break;
        }
        case 2:  // dangling link, or a link to itself
            (void)symlink((in.u8() & 1) ? path.c_str() : "missing", path.c_str());
            break;
        default:
            (void)fuzz::tryWriteFile(path, devText, true);
            break;
    }
}

void checkFileValue(const std::string& dir, const std::string& file, const std::string& text, size_t size) {
    const std::string path = dir + "/" + file;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    fuzz::Exact value(Bytes(size, 0xA5));
    const uint32_t rc = MassStorage_Inner_GetFileValue(dir.c_str(), file.c_str(), reinterpret_cast<char*>(value.p.get()), size);
    if (size == 0) {
        if (rc != DEVIO_ARGUMENTBAD) std::abort();
        return;
    }
    if (size == 1) {
        // Room for the terminator only: nothing can be read.
        if (rc == DEVIO_OK && value.p[0] != '\0') std::abort();
        return;
    }
    if (text.empty()) {
        if (rc != DEVIO_ENUM_FAIL) std::abort();
        return;
    }
    if (rc != DEVIO_OK) std::abort();
    const char* got = reinterpret_cast<const char*>(value.p.get());
    if (std::memchr(got, '\0', size) == nullptr) std::abort();
    std::string want = text.substr(0, size - 1);
    want = firstLine(want).c_str();
    if (want != got) std::abort();
}

void checkDevNode(const std::string& classDir, int kind) {
    fuzz::Exact out(Bytes(64, 0xA5));
    char* path = reinterpret_cast<char*>(out.p.get());
    if (MassStorage_Inner_get_dev_node(classDir.c_str(), kind, path, out.n) != DEVIO_OK) return;
    if (std::memchr(path, '\0', out.n) == nullptr) std::abort();
    const std::string got = path;
    if (got.size() < out.n - 1) {  // not cut: a real node of the kind
        struct stat st;
        if (got.compare(0, tree().dev.size() + 1, tree().dev + "/") != 0) std::abort();
        if (lstat(got.c_str(), &st) != 0) std::abort();
        if (kind == 0 ? !S_ISBLK(st.st_mode) : !S_ISCHR(st.st_mode)) std::abort();
    }
}

void checkEnumeration(const Validator& v, size_t acceptable, uint8_t shortBy) {
    size_t size = 0, count = 0;
    if (MassStorage_Inner_EnumDevice_Ex(v.fn, nullptr, nullptr, &size, &count) != DEVIO_OK) std::abort();
    if (size < 1 || count > acceptable) std::abort();

    fuzz::Exact whole(Bytes(size, 0xA5));
    size_t size2 = size, count2 = 0;
    char* list = reinterpret_cast<char*>(whole.p.get());
    if (MassStorage_Inner_EnumDevice_Ex(v.fn, nullptr, list, &size2, &count2) != DEVIO_OK) std::abort();
    if (size2 != size || count2 != count || list[size - 1] != '\0') std::abort();
    const std::vector<std::string> paths = fuzz::splitList(list, size);
    if (paths.size() != count) std::abort();
    size_t used = 1;
    for (const std::string& p : paths) {
        used += p.size() + 1;
        struct stat st;
        if (p.compare(0, tree().dev.size() + 1, tree().dev + "/") != 0) std::abort();
        if (lstat(p.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) std::abort();
    }
    if (used != size) std::abort();

    if (size < 2) return;
    const size_t room = size - 1 - (shortBy % (size - 1));
    fuzz::Exact part(Bytes(room, 0xA5));
    size_t size3 = room, count3 = 0;
    char* shortList = reinterpret_cast<char*>(part.p.get());
    if (MassStorage_Inner_EnumDevice_Ex(v.fn, nullptr, shortList, &size3, &count3) != DEVIO_BUFFER_TOO_SMALL)
        std::abort();
    if (size3 != size || count3 != count) std::abort();
    // What was copied is whole paths, the first ones of the list.
    size_t at = 0;
    for (const std::string& p : paths) {
        if (at + p.size() + 1 >= room) break;
        if (std::memcmp(shortList + at, p.c_str(), p.size() + 1) != 0) std::abort();
        at += p.size() + 1;
    }
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // A disk "VXRD" type 0 with a block directory holding sdb (8:16), and
    // the node; a CD unit of the same vendor through a link; a generic node
    // beside the block one.
    out.push_back({1, 0, 0, 0, 0x03, 2, 0, 0, 0, 0, 8, 16, 1, 1, 0, 0, 0, 0, 0, 8, 16, 1, 0, 10, 0, 0});
    out.push_back({2, 0, 0, 3, 0x03, 1, 0, 1, 0, 0, 8, 16,  // entry 1: Tarn disk, block link
                   1, 1, 1, 1, 0x03, 2, 1, 0, 1, 0, 2, 1, 0, 0, 0, 1, 0, 2,  // entry 2: CD, sg + block
                   2, 0, 1, 8, 16, 5, 1, 1, 0, 2, 1, 9, 1, 3, 7});
    out.push_back({4, 4, 0, 0, 0x03, 1, 0, 0, 0, 0, 1, 1, 5, 1, 0x03, 1, 7, 2, 1, 6, 0, 0, 0x03, 1, 2, 2, 1, 0,
                   1, 0, 0, 0, 0x01, 1, 3, 0, 0, 0, 0, 0});
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Tree& t = tree();
    const MassStorageRoots roots = {t.sys.c_str(), t.dev.c_str()};
    MassStorage_Internal_SetRoots(&roots);
    fuzz::scratch("fuzz-scsi-sysfs").clear();
    fuzz::makeDir(t.sys);
    fuzz::makeDir(t.dev);
    fuzz::makeDir(t.classes);

    Reader in(data, size);
    const unsigned entries = 1 + in.u8() % 4;
    std::vector<Written> written;
    std::vector<std::string> dirs;
    unsigned serial = 0;
    for (unsigned i = 0; i < entries; ++i) {
        const std::string name = fuzz::pickName(in, kEntryNames);
        Written w;
        w.type = fuzz::pickText(in, kTypes);
        w.vendor = fuzz::pickText(in, kVendors);
        const uint8_t files = in.u8();
        const unsigned kinds = 1 + (files >> 2) % 2;
        const std::string d = t.sys + "/" + name;
        const bool made = fuzz::makeDir(d);
        if (made && (files & 1)) w.hasType = fuzz::tryWriteFile(d + "/type", w.type);
        if (made && (files & 2)) w.hasVendor = fuzz::tryWriteFile(d + "/vendor", w.vendor);
        for (unsigned k = 0; k < kinds; ++k) {
            if (made)
                kindEntry(in, d, serial++);
            else
                (void)in.bytes(4);
        }
        if (made) {
            written.push_back(w);
            dirs.push_back(d);
        }
    }
    const unsigned nodes = in.u8() % 4;
    for (unsigned i = 0; i < nodes; ++i) {
        const std::string name = fuzz::pickName(in, kNodeNames);
        const bool block = (in.u8() & 1) == 0;
        const unsigned major = in.u8() % 16, minor = in.u8() % 32;
        fuzz::makeNode(t.dev + "/" + name, block, major, minor, 1000 + in.u8());
    }
    const Validator& v = kValidators[in.u8() % 5];
    const uint8_t shortBy = in.u8();
    const size_t valueSize = in.u8() % 80;

    for (size_t i = 0; i < dirs.size(); ++i) {
        if (written[i].hasType) checkFileValue(dirs[i], "type", written[i].type, valueSize);
        if (written[i].hasVendor) checkFileValue(dirs[i], "vendor", written[i].vendor, valueSize);
    }
    for (unsigned s = 0; s < serial; ++s) {
        checkDevNode(t.classes + "/" + std::to_string(s), 0);
        checkDevNode(t.classes + "/" + std::to_string(s), 1);
    }
    size_t acceptable = 0;
    for (const Written& w : written) acceptable += accepted(w, v) ? 1 : 0;
    checkEnumeration(v, acceptable, shortBy);
    return 0;
}
