// Disk discovery of the SCSI generic transport over a temporary sysfs and
// /dev tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "DeviceIoInternal.h"
#include "ScsiTestUtil.h"

namespace {

using scsiemu::ScsiSysfsTree;
using scsitest::addDisk;
using scsitest::splitList;

// Builds SCSI device entries and /dev nodes with ScsiSysfsTree, then checks which paths
// MassStorage_EnumDevice_Ex and MassStorage_EnumDevice_3639_Ex list and in what order. The cases
// cover vendor matching, device types, block versus generic nodes, two nodes with one device
// number, entries that are not devices, the NUL-separated list with its size and count, short
// buffers and bad arguments. Each step that makes a node goes through SKIP_WITHOUT_MKNOD, which
// hands a failed creation and the tree's mknod error to SKIP_IF_ABSENT. The last case loads a
// reduced dispatch table and checks which device types DeviceIo_EnumDevice_Ex lists one disk
// under.
typedef uint32_t (*Enumerator)(const _cosDeviceContext*, char*, size_t*, size_t*);

// Fills a 4096-byte buffer with 'x' and sets count to 99 before the call, so a count the
// enumerator never writes cannot pass as zero. It splits the returned size's worth of bytes at
// NULs and requires the number of paths to equal the reported count. The context is always null
// here; ret and sizeOut optionally receive the raw return and the size.
std::vector<std::string> enumerate(Enumerator e, uint32_t* ret = nullptr, size_t* sizeOut = nullptr) {
    std::vector<char> list(4096, 'x');
    size_t size = list.size();
    size_t count = 99;
    const uint32_t r = e(nullptr, list.data(), &size, &count);
    if (ret != nullptr) *ret = r;
    if (sizeOut != nullptr) *sizeOut = size;
    std::vector<std::string> paths = splitList(list.data(), size);
    EXPECT_EQ(paths.size(), count);
    return paths;
}

struct VendorCase {
    const char* vendor;
    bool listed;
};

// Each case builds a fresh tree with one type-0 disk whose vendor is c.vendor. Only trailing
// spaces are trimmed and the rest must match exactly, so case, a tab, a leading space, a prefix or
// an extension each miss.
TEST(ScsiDiscovery, VendorStringsCompareExactlyAfterTrailingSpaces) {
    const VendorCase cases[] = {
        {"Initio", true},     {"Initio   ", true}, {"initio", false}, {"Initio\t", false},
        {" Initio", false},   {"Tarn", true},      {"Tarn ", true},   {"Initio2", false},
        {"Initi", false},     {"TARN", false},
    };
    for (const VendorCase& c : cases) {
        ScsiSysfsTree tree;
        SKIP_WITHOUT_MKNOD(tree, addDisk(tree, "1:0:0:0", "0", c.vendor, "sdb", 8, 16));
        const std::vector<std::string> paths = enumerate(MassStorage_EnumDevice_3639_Ex);
        if (c.listed) {
            ASSERT_EQ(paths.size(), 1u) << '"' << c.vendor << '"';
            EXPECT_EQ(paths[0], tree.devPath("sdb"));
        } else {
            EXPECT_TRUE(paths.empty()) << '"' << c.vendor << '"';
        }
    }
}

// The strings "0" and "5" are listed; other numbers, an empty type and a non-number are not.
TEST(ScsiDiscovery, OnlyDisksAndOpticalUnitsAreListed) {
    const std::pair<const char*, bool> cases[] = {{"0", true}, {"5", true}, {"1", false}, {"7", false},
                                                   {"14", false}, {"", false}, {"x", false}};
    for (const auto& c : cases) {
        ScsiSysfsTree tree;
        SKIP_WITHOUT_MKNOD(tree, addDisk(tree, "3:0:0:0", c.first, "VXRD", "sdc", 8, 32));
        EXPECT_EQ(enumerate(MassStorage_EnumDevice_Ex).size(), c.second ? 1u : 0u) << "type " << c.first;
    }
}

// The device has a scsi_generic entry sg4 (21:4) and a block entry sdd (8:48), each with a
// matching node, and only the block node's path comes back.
TEST(ScsiDiscovery, BlockNodeIsPreferredToTheGenericNode) {
    ScsiSysfsTree tree;
    tree.addDevice("2:0:0:0", "0", "VXRD");
    tree.addClass("2:0:0:0", "scsi_generic", "sg4", 21, 4);
    tree.addClass("2:0:0:0", "block", "sdd", 8, 48);
    SKIP_WITHOUT_MKNOD(tree, tree.addNode("sg4", false, 21, 4, 1000));
    ASSERT_TRUE(tree.addNode("sdd", true, 8, 48, 1000));
    EXPECT_EQ(enumerate(MassStorage_EnumDevice_Ex), std::vector<std::string>{tree.devPath("sdd")});
}

// The type-5 device has only a scsi_generic entry, so its generic node sg4 is listed. blk21 is
// made as a block node and is not chosen, even with the later time 2000.
TEST(ScsiDiscovery, GenericNodeServesADeviceWithoutBlockNode) {
    ScsiSysfsTree tree;
    tree.addDevice("2:0:0:0", "5", "VXRD");
    tree.addClass("2:0:0:0", "scsi_generic", "sg4", 21, 4);
    SKIP_WITHOUT_MKNOD(tree, tree.addNode("sg4", false, 21, 4, 1000));
    // A block node with the same numbers is of the wrong kind.
    ASSERT_TRUE(tree.addNode("blk21", true, 21, 4, 2000));
    EXPECT_EQ(enumerate(MassStorage_EnumDevice_Ex), std::vector<std::string>{tree.devPath("sg4")});
}

// Both block nodes carry 8:64. With aliasNewer, sde gets time 1000 and disk-alias 2000, so
// disk-alias is listed; otherwise sde gets 3000 and is listed.
TEST(ScsiDiscovery, NewerOfTwoNodesWithOneDeviceNumberWins) {
    for (const bool aliasNewer : {true, false}) {
        ScsiSysfsTree tree;
        SKIP_WITHOUT_MKNOD(tree, addDisk(tree, "0:0:0:0", "0", "Qwel", "sde", 8, 64, aliasNewer ? 1000 : 3000));
        ASSERT_TRUE(tree.addNode("disk-alias", true, 8, 64, 2000));
        EXPECT_EQ(enumerate(MassStorage_EnumDevice_Ex),
                  std::vector<std::string>{tree.devPath(aliasNewer ? "disk-alias" : "sde")});
    }
}

// The expected order is 2:0:0:0, 2:0:0:9, 2:0:0:10, 2:1:0:0, 10:0:0:0, so each field is compared
// as a number. A string sort would put 10:0:0:0 before the 2: entries and 2:0:0:10 before 2:0:0:9.
TEST(ScsiDiscovery, DevicesComeInNumericHostChannelTargetLunOrder) {
    ScsiSysfsTree tree;
    const std::pair<const char*, const char*> devices[] = {
        {"10:0:0:0", "sda"}, {"2:0:0:10", "sdb"}, {"2:0:0:9", "sdc"}, {"2:1:0:0", "sdd"}, {"2:0:0:0", "sde"}};
    unsigned minor = 0;
    for (const auto& d : devices) {
        SKIP_WITHOUT_MKNOD(tree, addDisk(tree, d.first, "0", "Generic", d.second, 8, minor));
        minor += 16;
    }
    EXPECT_EQ(enumerate(MassStorage_EnumDevice_Ex),
              (std::vector<std::string>{tree.devPath("sde"), tree.devPath("sdc"), tree.devPath("sdb"),
                                        tree.devPath("sdd"), tree.devPath("sda")}));
}

TEST(ScsiDiscovery, HostTargetAndOtherEntriesAreNotDevices) {
    ScsiSysfsTree tree;
    // Entries whose names the scan skips, each with the files of a good disk.
    const char* names[] = {"host0", "target0:0:0", "host1:0:0:0", "0:0:0:0gen", "mt0:0:0:0", "1:0:0:0ot"};
    unsigned minor = 0;
    for (const char* n : names) {
        // Each entry gets its own node name n0 to n5 and its own minor 0 to 5.
        SKIP_WITHOUT_MKNOD(tree, addDisk(tree, n, "0", "VXRD", "n" + std::to_string(minor), 8, minor));
        ++minor;
    }
    tree.addEntry("host7");
    EXPECT_TRUE(enumerate(MassStorage_EnumDevice_Ex).empty());
}

// No path is listed for the vendor Other, so the list is a single NUL with size 1 and count 0. A
// null buffer with size 0 still returns 0 and reports the one byte needed.
TEST(ScsiDiscovery, NothingFoundIsOneNul) {
    ScsiSysfsTree tree;
    tree.addDevice("0:0:0:0", "0", "Other");
    char list[8];
    std::memset(list, 'x', sizeof list);
    size_t size = sizeof list;
    size_t count = 5;
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, list, &size, &count), 0u);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list[0], '\0');
    size = 0;
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, nullptr, &size, &count), 0u);
    EXPECT_EQ(size, 1u);
}

TEST(ScsiDiscovery, ShortBufferReportsTheSizeAndKeepsWhatFits) {
    ScsiSysfsTree tree;
    SKIP_WITHOUT_MKNOD(tree, addDisk(tree, "0:0:0:0", "0", "VXRD", "sda", 8, 0));
    ASSERT_TRUE(addDisk(tree, "1:0:0:0", "0", "VXRD", "sdb", 8, 16));
    const std::string a = tree.devPath("sda");
    // The size is two paths, each with its NUL, plus the closing NUL; sda and sdb share a dev root
    // and so have equal lengths. For a 20-character path that is 2*21+1 = 43.
    const size_t whole = 2 * (a.size() + 1) + 1;

    size_t size = 0, count = 0;
    // A null buffer with size 0 asks only for the size: it returns 0 with the full size and the
    // count.
    ASSERT_EQ(MassStorage_EnumDevice_Ex(nullptr, nullptr, &size, &count), 0u);
    EXPECT_EQ(size, whole);
    EXPECT_EQ(count, 2u);

    // Room for the first path only.
    std::vector<char> list(a.size() + 3, 'x');
    size = list.size();
    // The buffer holds one path and its NUL plus two bytes. The call returns 0x80000006, still
    // reports the whole size and the count, and leaves the first path in the buffer.
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, list.data(), &size, &count), 0x80000006u);
    EXPECT_EQ(size, whole);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(list.data()), a);
    EXPECT_EQ(list[a.size() + 1], '\0');  // the part the caller holds ends there

    // Exactly the size asked for.
    list.assign(whole, 'x');
    size = whole;
    // With exactly the reported size the call succeeds, and the last byte is the list's closing
    // NUL.
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, list.data(), &size, &count), 0u);
    EXPECT_EQ(splitList(list.data(), size), (std::vector<std::string>{a, tree.devPath("sdb")}));
    EXPECT_EQ(list[whole - 1], '\0');
}

TEST(ScsiDiscovery, BadArgumentsAndMissingDirectory) {
    ScsiSysfsTree tree;
    size_t size = 0, count = 0;
    // A null size or count pointer gives 0x80000002.
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, nullptr, nullptr, &count), 0x80000002u);
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, nullptr, &size, nullptr), 0x80000002u);
    const MassStorageRoots missing = {"/nonexistent/scsi/devices", "/nonexistent/dev"};
    // Pointing the roots at directories that do not exist gives 0x8000000E. SetRoots returns the
    // roots it replaced, and they are set again afterwards.
    const MassStorageRoots before = MassStorage_Internal_SetRoots(&missing);
    EXPECT_EQ(MassStorage_EnumDevice_Ex(nullptr, nullptr, &size, &count), 0x8000000Eu);
    MassStorage_Internal_SetRoots(&before);
}

// Through the dispatch, every row whose vendor list accepts the disk lists it
// under its own device type.
TEST(ScsiDiscovery, ADiskIsListedUnderEveryRowAcceptingIt) {
    // Copies into local arrays only the built-in rows whose types are in scsiRows, in table order.
    // The ASSERT requires all 16 of them, and heap stays all false.
    const DeviceIoTable builtin = DeviceIo_Internal_BuiltinTable();
    uint32_t types[DEVICEIO_TABLE_SLOTS] = {};
    const _deviceFuncList* lists[DEVICEIO_TABLE_SLOTS] = {};
    bool heap[DEVICEIO_TABLE_SLOTS] = {};
    const uint32_t scsiRows[] = {16, 17, 18, 19, 23, 24, 27, 32, 33, 31, 34, 38, 43, 50, 107, 108};
    size_t slot = 0;
    for (size_t i = 0; i < DEVICEIO_TABLE_SLOTS; ++i)
        for (uint32_t t : scsiRows)
            if (builtin.types[i] == t) {
                types[slot] = t;
                lists[slot++] = builtin.lists[i];
            }
    ASSERT_EQ(slot, 16u);
    const DeviceIoTable table = {types, lists, heap};

    const struct {
        const char* vendor;
        std::vector<uint32_t> rows;
    } cases[] = {
        {"VXRD", {16, 23, 24, 27, 32, 33, 31, 38, 43, 50, 107, 108}},
        {"Generic", {16, 23, 24, 27, 32, 33, 31, 43, 107, 108}},
        {"Initio", {17, 18, 19}},
        {"Vxrd", {34}},
        {"Nobody", {}},
    };
    for (const auto& c : cases) {
        ScsiSysfsTree tree;
        SKIP_WITHOUT_MKNOD(tree, addDisk(tree, "4:0:0:0", "0", c.vendor, "sdf", 8, 80));
        // The table points into this frame's locals, so the old table is set again straight after
        // the enumeration.
        const DeviceIoTable before = DeviceIo_Internal_SetTable(&table);
        _COSAPI_ENUM_ELEMENT elements[32];
        size_t n = 32;
        // The single disk sdf must appear once under each row that accepts its vendor, and each
        // element carries that row's type and the node's path.
        const uint32_t ret = DeviceIo_EnumDevice_Ex(nullptr, elements, &n);
        DeviceIo_Internal_SetTable(&before);
        ASSERT_EQ(ret, 0u);
        std::vector<uint32_t> rows;
        for (size_t i = 0; i < n; ++i) {
            rows.push_back(elements[i].type);
            EXPECT_EQ(std::string(elements[i].name), tree.devPath("sdf"));
        }
        EXPECT_EQ(rows, c.rows) << c.vendor;
    }
}

}  // namespace
