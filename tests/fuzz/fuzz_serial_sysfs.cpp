// The serial transport's port discovery over a tty class directory that the
// input builds (behind the transport's root seam): each entry's "device"
// link and the driver name read through <entry>/device/driver (get_driver),
// the probe of the ports whose driver registers ports with or without a
// UART (the probe seam answers from the input; no node is opened), and the
// list in the two-call pattern.
//
// Oracles: the list is whole NUL-terminated node paths and one more NUL, the
// same size and count with and without a buffer, BUFFER_TOO_SMALL with both
// reported on a short one; it lists exactly the entries whose device link
// leads to a driver link with a name (the last component of the link's whole
// target), those of the probed drivers ("serial8250", "port") only when the
// probe accepts them and after all the others.
//
// Input (front to back; a short input takes zeros):
//   byte     number of entries (1-6)
//   per entry: name (a pick, FuzzTree.h), the form of its "device" entry
//            (link to a device directory, dangling link, directory, none),
//            the driver link's target (a pick or raw), the probe's answer
//   byte     room of the short buffer
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DeviceIo.h"
#include "FuzzCommon.h"
#include "FuzzTree.h"
#include "SerialComm.h"

using fuzz::Bytes;
using fuzz::Reader;

namespace {

const std::vector<std::string> kNames = {"ttyS0", "ttyS1", "ttyUSB0", "ttyACM0", "tty0", "ptmx", "console", "ttyAMA0"};
const std::vector<std::string> kDrivers = {"../../../bus/platform/drivers/serial8250",
                                           "../../../../bus/usb-serial/drivers/ftdi_sio",
                                           "../../bus/serial-base/drivers/port",
                                           "serial8250",
                                           "/sys/bus/usb/drivers/cdc_acm",
                                           "drivers/",
                                           "",
                                           std::string(1100, 'd') + "/serial8250",
                                           "a/" + std::string(1030, 'n')};

struct Paths {
    std::string tty, dev, devices;
};

const Paths& paths() {
    static const Paths p = [] {
        const std::string& root = fuzz::scratch("fuzz-serial-sysfs").path();
        return Paths{root + "/tty/", root + "/dev/", root + "/devices"};
    }();
    return p;
}

// The probe's answer per node path, set by the input.
std::map<std::string, bool> g_fitted;
bool probe(const char* node) {
    auto it = g_fitted.find(node);
    return it != g_fitted.end() && it->second;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // ttyS0 (8250, fitted), ttyS1 (8250, not fitted), ttyUSB0 (ftdi), tty0
    // (no device link).
    out.push_back({4, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 1, 0, 0, 4, 3, 0, 0, 3});
    // A serial-core port device, a driver link whose name is cut, a
    // directory in place of the link.
    out.push_back({3, 7, 0, 2, 1, 3, 0, 7, 0, 5, 2, 0, 0, 1});
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Paths& p = paths();
    SerialComm_Internal_SetRoots(p.tty.c_str(), p.dev.c_str());
    SerialComm_Internal_SetProbe(probe);
    fuzz::scratch("fuzz-serial-sysfs").clear();
    fuzz::makeDir(p.tty);
    fuzz::makeDir(p.devices);
    g_fitted.clear();

    Reader in(data, size);
    const unsigned entries = 1 + in.u8() % 6;
    std::set<std::string> listed;  // node paths the list must hold
    std::set<std::string> probed;  // those of them whose driver is probed
    for (unsigned i = 0; i < entries; ++i) {
        const std::string name = fuzz::pickName(in, kNames);
        const uint8_t form = in.u8() % 4;
        const std::string driver = fuzz::pickText(in, kDrivers);
        const bool fitted = (in.u8() & 1) != 0;
        const std::string entry = p.tty + name;
        if (!fuzz::makeDir(entry)) continue;
        const std::string node = p.dev + name;
        g_fitted[node] = fitted;
        const std::string driverName = driver.substr(driver.rfind('/') + 1);
        const bool isProbed = driverName == "serial8250" || driverName == "port";
        const std::string deviceDir = p.devices + "/" + std::to_string(i);
        switch (form) {
            case 0:
                fuzz::makeDir(deviceDir);
                if (!driver.empty() && driver.find('\0') == std::string::npos)
                    (void)symlink(driver.c_str(), (deviceDir + "/driver").c_str());
                (void)symlink(deviceDir.c_str(), (entry + "/device").c_str());
                if (!driver.empty() && driver.find('\0') == std::string::npos && !driverName.empty() &&
                    (!isProbed || fitted)) {
                    listed.insert(node);
                    if (isProbed) probed.insert(node);
                }
                break;
            case 1:
                (void)symlink("missing", (entry + "/device").c_str());
                break;
            case 2:
                fuzz::makeDir(entry + "/device");
                break;
            default:
                break;
        }
    }
    const uint8_t shortBy = in.u8();

    size_t length = 0, count = 0;
    if (SerialComm_EnumDevice_Ex(nullptr, nullptr, &length, &count) != DEVIO_OK) std::abort();
    fuzz::Exact whole(Bytes(length, 0xA5));
    char* list = reinterpret_cast<char*>(whole.p.get());
    size_t length2 = length, count2 = 0;
    if (SerialComm_EnumDevice_Ex(nullptr, list, &length2, &count2) != DEVIO_OK) std::abort();
    if (length2 != length || count2 != count || length < 1 || list[length - 1] != '\0') std::abort();
    const std::vector<std::string> nodes = fuzz::splitList(list, length);
    if (nodes.size() != count) std::abort();
    size_t used = 1;
    std::set<std::string> seen;
    bool probedSeen = false;
    for (const std::string& n : nodes) {
        used += n.size() + 1;
        if (listed.count(n) == 0 || !seen.insert(n).second) std::abort();
        const bool isProbed = probed.count(n) != 0;
        if (probedSeen && !isProbed) std::abort();  // probed ports come last
        probedSeen = probedSeen || isProbed;
    }
    if (seen != listed) std::abort();
    if (used != length) std::abort();

    if (length < 2) return 0;
    const size_t room = length - 1 - (shortBy % (length - 1));
    fuzz::Exact part(Bytes(room, 0xA5));
    size_t length3 = room, count3 = 0;
    if (SerialComm_EnumDevice_Ex(nullptr, reinterpret_cast<char*>(part.p.get()), &length3, &count3) !=
        DEVIO_BUFFER_TOO_SMALL)
        std::abort();
    if (length3 != length || count3 != count) std::abort();
    return 0;
}
