// Fakes for the C-interface tests: a recording transport placed in a private
// DeviceIo table, recording device, fingerprint and PIN objects, and an
// instance maker that bundles them instead of the factory.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "DevAPI.h"
#include "FPAPI.h"
#include "capi/PrivateDeviceIoTable.h"

namespace capitest {

// Streams every argument, bytes as numbers, separated by commas.
inline void put(std::ostringstream& os, uint8_t v) { os << static_cast<unsigned>(v); }
inline void put(std::ostringstream& os, bool v) { os << (v ? "true" : "false"); }
inline void put(std::ostringstream& os, const char* v) { os << (v != nullptr ? v : "(null)"); }
template <class T>
void put(std::ostringstream& os, T* v) {
    os << static_cast<const void*>(v);
}
template <class T>
void put(std::ostringstream& os, const T& v) {
    os << v;
}
template <class... A>
std::string call(const char* name, const A&... args) {
    std::ostringstream os;
    os << name << '(';
    bool first = true;
    ((os << (first ? "" : ","), put(os, args), first = false), ...);
    os << ')';
    return os.str();
}

// Everything the fakes record and every knob they read.
struct World {
    // Transport.
    std::vector<std::string> events;  // "open <path>", "close", "close-fail", "~DevAPI", "initdevice" ...
    std::vector<std::string> paths[4];  // devices each fake enumerator reports (slot 0-3)
    uint32_t enumResult = 0;            // DeviceIo code of enumerator slot 0 (0: list the paths)
    uint32_t connectResult = 0;         // DeviceIo code of the transport's connect
    unsigned closeFailures = 0;         // the next closes fail
    int openHandles = 0;
    std::string lastOpenPath;

    // Instance maker.
    bool withDev = true;
    bool withFP = true;
    bool withAuth = true;
    uint32_t makerResult = 0;
    unsigned makerCalls = 0;
    _COSAPI_COSTYPE makerCos = 0;

    // Objects.
    uint32_t initResult = 0;
    uint32_t closeDownResult = 0;    // what the device object's close-down returns
    bool closeDownThrows = false;    // the close-down throws instead
    uint32_t callResult = 0x8000004E;  // what every recorded operation returns
    std::vector<std::string> calls;
    void* lastHandle = nullptr;
    _cosDeviceContext* lastCtx = nullptr;
    std::string initName;
    size_t initLen = 0;
    _cosDeviceContext initCtx{};
};

World& world();
void resetWorld();

// Device types of the private table, by slot: 106 (eight COS types), 25 (no
// COS type), 87 (three), 20 (twenty-one).
constexpr uint32_t kTableTypes[4] = {106, 25, 87, 20};

// Makes the DeviceIo dispatch use the private table and the C interface the
// fake instance maker for its lifetime.
class FakeEnvironment {
public:
    FakeEnvironment();
    ~FakeEnvironment();
    FakeEnvironment(const FakeEnvironment&) = delete;
    FakeEnvironment& operator=(const FakeEnvironment&) = delete;

private:
    PrivateDeviceIoTable m_table;
    COSAPI_InstanceMaker m_previousMaker;
};

// The fake bundle as the maker builds it (objects by world().with*).
COSInstance* makeFakeInstance();
// The fake maker itself.
uint32_t fakeInstanceMaker(void* devHandle, _COSAPI_COSTYPE cosType, COSInstance** out);

}  // namespace capitest
