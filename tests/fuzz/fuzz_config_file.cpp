// The configuration manager's file layer: the file the input gives (or a
// directory, a FIFO, a dangling link, nothing in its place) read through
// readFile in the two-call pattern and loaded (loadConfig, getCurConfig);
// an operation-log flag set on what was loaded and read back from the file
// (VXBio_Util_SetCustomFlag / GetCustomFlag); a text written over the file
// (writeFile) and read back.
//
// Oracles: readFile reports the file's size + 1 and hands over exactly its
// bytes with a NUL, BUFFER_TOO_SMALL with the size on a short buffer, and
// refuses what is not a regular file without waiting; a flag set on a loaded
// configuration is there after the file is loaded again, and the file still
// loads; writeFile replaces a regular file (or none) with the text whole and
// keeps its mode, and refuses to put a file in the place of a directory, a
// FIFO or a link that leads nowhere; nothing is left beside the file (no
// temporary files).
//
// Input:
//   byte 0  the file's form: 0-3 regular file (mode 0644, 0600, 0640, 0444),
//           4 directory, 5 FIFO, 6 dangling link, 7 nothing
//   byte 1  room of the short read (size + 1 minus 1 + byte % size)
//   byte 2  length of the operation name set as a flag
//   then    the operation name, then the file's bytes; the text written by
//           writeFile is the file's bytes up to the first NUL, reversed
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "FuzzCommon.h"
#include "FuzzTree.h"
#include "vxbio_ops.h"

using fuzz::Bytes;

namespace {

const std::string& dir() { return fuzz::scratch("fuzz-config").path(); }
const std::string& file() {
    static const std::string path = dir() + "/config.json";
    return path;
}

size_t entries() {
    size_t n = 0;
    if (DIR* d = opendir(dir().c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
        closedir(d);
    }
    return n;
}

void checkRead(ConfigManager& m, const Bytes& bytes, bool regular, uint8_t shortBy) {
    size_t length = 0;
    const unsigned rc = m.readFile(nullptr, &length);
    if (!regular) {
        if (rc != COSRet::FILE_NOT_FOUND) std::abort();
        return;
    }
    if (rc != COSRet::OK || length != bytes.size() + 1) std::abort();
    fuzz::Exact whole(Bytes(length, 0xA5));
    size_t got = length;
    if (m.readFile(reinterpret_cast<char*>(whole.p.get()), &got) != COSRet::OK) std::abort();
    if (!bytes.empty() && std::memcmp(whole.p.get(), bytes.data(), bytes.size()) != 0) std::abort();
    if (whole.p[bytes.size()] != 0) std::abort();
    if (bytes.empty()) return;
    const size_t room = length - 1 - shortBy % bytes.size();
    fuzz::Exact part(Bytes(room, 0xA5));
    got = room;
    if (m.readFile(reinterpret_cast<char*>(part.p.get()), &got) != COSRet::BUFFER_TOO_SMALL || got != length)
        std::abort();
}

std::vector<Bytes> seeds() {
    const std::string config = R"({"hw_type": "usb",
"usb_id_table": [{"vid": "3B2E", "pid": "0F09", "description": "module"}],
"driver_config": {"device_name": "vxtest", "full_name": "VX Test Module", "biotype": 0, "stotype": 1,
  "eigtype": 2, "vertype": 0, "idtype": 3, "bustype": 1},
"support_pids": [3849],
"support_cos_types": [{"cos_type": 172, "sn_binding": 1, "max_user_record_count": 10,
  "max_total_record_count": 0, "update_firmware_valid": 1, "loader_cos_types": [105],
  "update_fw_name": "krv_3069"}],
"operation_logs": [{"device_sn": "00", "operation": "calibrate", "timestamp": "t0"}],
"uart_baudrate": 115200, "uart_paths": ["/dev/ttyS1"]})";
    auto seed = [](uint8_t form, uint8_t shortBy, const std::string& op, const std::string& text) {
        Bytes b = {form, shortBy, static_cast<uint8_t>(op.size())};
        b.insert(b.end(), op.begin(), op.end());
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    std::vector<Bytes> out;
    out.push_back(seed(0, 0, "update_firmware", config));
    out.push_back(seed(1, 7, "calibrate", config));
    out.push_back(seed(3, 1, "x\"}", config));
    out.push_back(seed(4, 0, "update_firmware", ""));
    out.push_back(seed(5, 0, "update_firmware", config));
    out.push_back(seed(6, 0, "update_firmware", ""));
    out.push_back(seed(0, 3, "download_firmware", std::string("{\"operation_logs\": []}\0tail", 27)));
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t form = in.u8() % 8;
    const uint8_t shortBy = in.u8();
    const Bytes opBytes = in.bytes(in.u8());
    const std::string operation = std::string(opBytes.begin(), opBytes.end()).c_str();
    const Bytes bytes = in.rest();

    fuzz::scratch("fuzz-config").clear();
    ConfigManager::setConfigPathForTesting(file());
    ConfigManager* m = ConfigManager::getInstance();
    if (m == nullptr) std::abort();
    m->resetForTesting();

    static const mode_t kModes[] = {0644, 0600, 0640, 0444};
    const bool regular = form < 4;
    switch (form) {
        case 4: fuzz::makeDir(file()); break;
        case 5: (void)mkfifo(file().c_str(), 0600); break;
        case 6: (void)symlink("missing", file().c_str()); break;
        case 7: break;
        default:
            fuzz::writeFile(file(), bytes);
            (void)chmod(file().c_str(), kModes[form]);
            break;
    }

    checkRead(*m, bytes, regular, shortBy);

    const unsigned loaded = m->loadConfig(1);
    if (!regular && loaded == COSRet::OK) std::abort();
    if (loaded == COSRet::OK) {
        DevConfigAll* config = nullptr;
        if (m->getCurConfig(&config) != COSRet::OK || config == nullptr) std::abort();
        VXBio_Util_SetCustomFlag(operation.c_str());
        const bool held = VXBio_Util_GetCustomFlag(operation.c_str());
        // What was stored loads again, with the flag when it was taken.
        if (m->loadConfig(1) != COSRet::OK) std::abort();
        if (held && !VXBio_Util_GetCustomFlag(operation.c_str())) std::abort();
        if (regular && form < 4 && held) {
            struct stat st;
            if (stat(file().c_str(), &st) != 0 || (st.st_mode & 07777) != kModes[form]) std::abort();
        }
    }
    if (entries() > 1) std::abort();  // nothing beside the file

    // A text written whole over the file, mode kept.
    std::string text = std::string(bytes.begin(), bytes.end()).c_str();
    std::reverse(text.begin(), text.end());
    struct stat before;
    const bool hadFile = lstat(file().c_str(), &before) == 0;
    const unsigned wrote = m->writeFile(text.c_str());
    if (form >= 4 && form <= 6) {  // only a regular file is replaced
        if (wrote == COSRet::OK) std::abort();
        struct stat after;
        if (hadFile && (lstat(file().c_str(), &after) != 0 || after.st_ino != before.st_ino)) std::abort();
    } else {
        if (wrote != COSRet::OK) std::abort();
        checkRead(*m, Bytes(text.begin(), text.end()), true, shortBy);
        if (hadFile && regular) {
            struct stat after;
            if (stat(file().c_str(), &after) != 0 || (after.st_mode & 07777) != (before.st_mode & 07777)) std::abort();
        }
    }
    if (entries() > 1) std::abort();
    m->resetForTesting();
    return 0;
}
