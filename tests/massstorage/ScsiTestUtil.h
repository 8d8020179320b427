// Helpers of the SCSI generic transport tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "MassStorage.h"
#include "ScsiSysfsTree.h"
#include "harness/RigChecks.h"

namespace scsitest {

// The paths of an enumeration list (NUL-separated, NUL-terminated).
inline std::vector<std::string> splitList(const char* list, size_t size) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < size && list[at] != '\0') {
        out.emplace_back(list + at);
        at += out.back().size() + 1;
    }
    return out;
}

// A transport frame: the length byte, the command block, the data.
inline std::vector<uint8_t> frame(const uint8_t* cdb, size_t n, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> f(1 + n + data.size());
    f[0] = static_cast<uint8_t>(n);
    std::copy(cdb, cdb + n, f.begin() + 1);
    std::copy(data.begin(), data.end(), f.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    return f;
}

// Adds a disk: the SCSI device entry, its block class directory and the node.
inline bool addDisk(scsiemu::ScsiSysfsTree& tree, const std::string& hctl, const std::string& type,
                    const std::string& vendor, const std::string& node, unsigned major, unsigned minor,
                    time_t mtime = 1000) {
    tree.addDevice(hctl, type, vendor);
    tree.addClass(hctl, "block", node, major, minor);
    return tree.addNode(node, true, major, minor, mtime);
}

// Making device nodes needs the right to (root, CAP_MKNOD): a machine that
// does not give it lacks what these tests run on.
#define SKIP_WITHOUT_MKNOD(tree, ok) \
    SKIP_IF_ABSENT((ok) ? std::string() : "the right to make device nodes: " + (tree).mknodError())

}  // namespace scsitest
