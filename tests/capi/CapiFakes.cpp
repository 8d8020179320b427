/*
 * Fakes for the C-interface tests, all built around one process-wide World that holds the knobs
 * the tests set and the records the fakes leave. The recording device, fingerprint and PIN objects
 * each turn a call into a string with call(), note the handle and context, and return
 * world().callResult. The fake transport functions sit in four slots of a private DeviceIo table:
 * they list paths from World, hand out one heap Token per open and count open handles.
 * FakeEnvironment resets World, fills the table and swaps in fakeInstanceMaker, so tests must set
 * knobs after constructing it.
 */
#include "CapiFakes.h"

#include <cstring>
#include <stdexcept>

#include "AuthAPI.h"

namespace capitest {

// A function-local static gives one World for the whole process, built on first use and shared by
// every fake and test.
World& world() {
    static World w;
    return w;
}

// Assigning a default World wipes events, calls, counters and knobs alike; openHandles returns to
// 0 even if Tokens were never closed.
void resetWorld() { world() = World(); }

namespace {

// Used only inside overrides whose handle and context parameters are named h and c. It records the
// call, then returns callResult, so nothing after it in a method runs.
#define REC(...)                               \
    do {                                       \
        World& w = world();                    \
        w.lastHandle = h;                      \
        w.lastCtx = c;                         \
        w.calls.push_back(call(__VA_ARGS__));  \
        return w.callResult;                   \
    } while (0)

using Ctx = _cosDeviceContext;
using Rec = _COSAPI_FPRecord;

// Records most device operations. initdevice and closeDown skip the macro so tests can steer their
// results apart from callResult. The destructor logs "~DevAPI" so its order against "close" can be
// checked.
class RecordingDevAPI final : public DevAPI {
public:
    ~RecordingDevAPI() override { world().events.push_back("~DevAPI"); }
    // Reports an empty mask and success, and leaves no call record.
    uint32_t getSupportedDevInfo(uint32_t* mask) override {
        *mask = 0;
        return 0;
    }
    uint32_t getDeviceInfo(void* h, Ctx* c, uint32_t flags, _COSAPI_DevInfo* info) override {
        info->ulMaxRecordCount = 77;  // proves the object saw the caller's record
        REC("getDeviceInfo", flags, info);
    }
    uint32_t formatDevice(void* h, Ctx* c, uint8_t mode, const uint8_t* d, size_t n) override {
        REC("formatDevice", mode, d, n);
    }
    uint32_t signWithSM2(void* h, Ctx* c, const uint8_t* in, size_t n, uint8_t* sig, size_t* sn) override {
        REC("signWithSM2", in, n, sig, sn);
    }
    // The name is kept up to the first NUL or len bytes, whichever comes first. *c is copied by
    // value, so c must not be null. The result is initResult, not callResult.
    uint32_t initdevice(void* h, Ctx* c, const uint8_t* name, size_t len) override {
        World& w = world();
        w.events.push_back("initdevice");
        w.initName.assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), len));
        w.initLen = len;
        w.initCtx = *c;
        w.lastHandle = h;
        w.lastCtx = c;
        return w.initResult;
    }
    // The event is logged before any throw, so an attempted close-down shows even when it throws.
    // closeDownThrows takes precedence over closeDownResult.
    uint32_t closeDown(void* h, Ctx* c) override {
        World& w = world();
        w.events.push_back("closeDown");
        w.lastHandle = h;
        w.lastCtx = c;
        if (w.closeDownThrows) throw std::runtime_error("close-down");
        return w.closeDownResult;
    }
    uint32_t clearCOS(void* h, Ctx* c) override { REC("clearCOS"); }
    uint32_t downloadCOS(void* h, Ctx* c, const uint8_t* img, size_t n, ProgressCallback cb, void* arg) override {
        REC("downloadCOS", img, n, reinterpret_cast<void*>(cb), arg);
    }
    uint32_t updateCOS(void* h, Ctx* c, const uint8_t* img, size_t n, ProgressCallback cb, void* arg,
                       int mode) override {
        REC("updateCOS", img, n, reinterpret_cast<void*>(cb), arg, mode);
    }
    uint32_t toLoader(void* h, Ctx* c, size_t a, size_t b, int mode) override { REC("toLoader", a, b, mode); }
    uint32_t getChallenge(void* h, Ctx* c, uint8_t* out, size_t* n) override { REC("getChallenge", out, n); }
    uint32_t writeSN(void* h, Ctx* c, const uint8_t* sn, size_t n) override { REC("writeSN", sn, n); }
    uint32_t switchSerialParameter(void* h, Ctx* c, uint32_t baud, uint8_t f, uint8_t d, uint8_t p,
                                   uint8_t s) override {
        REC("switchSerialParameter", baud, f, d, p, s);
    }
    uint32_t setCommCryptKey(void* h, Ctx* c, const uint8_t* k, size_t n) override { REC("setCommCryptKey", k, n); }
    uint32_t importCommCryptKey(void* h, Ctx* c, const uint8_t* d, size_t n) override {
        REC("importCommCryptKey", d, n);
    }
    uint32_t getCommCryptState(void* h, Ctx* c, uint8_t* a) override { REC("getCommCryptState", a); }
    uint32_t sendCommand(void* h, Ctx* c, const uint8_t* in, size_t n, uint8_t* out, size_t* on) override {
        REC("sendCommand", in, n, out, on);
    }
    uint32_t sendCommandEx(void* h, Ctx* c, _COSAPI_CMDSET_TYPE t, const uint8_t* in, size_t n, uint8_t* out,
                           size_t* on) override {
        // The command-set enum is cast so it streams as a number.
        REC("sendCommandEx", static_cast<uint32_t>(t), in, n, out, on);
    }
    uint32_t shuffle(void* h, Ctx* c) override { REC("shuffle"); }
    uint32_t setUSBSelectiveSuspend(void* h, Ctx* c, size_t v) override { REC("setUSBSelectiveSuspend", v); }
};

// Every fingerprint operation is recorded. The two verifyFP overloads use distinct names,
// "verifyFP" and "verifyFP#id", so a test can tell which one the C interface chose.
class RecordingFPAPI final : public FPAPI {
public:
    ~RecordingFPAPI() override { world().events.push_back("~FPAPI"); }
    uint32_t enrollFP(void* h, Ctx* c, const _COSAPI_EnrollFPMessage* m) override { REC("enrollFP", m); }
    uint32_t getEnrollFPState(void* h, Ctx* c, const _COSAPI_GetFPStatusParam* p, Rec* out) override {
        REC("getEnrollFPState", p, out);
    }
    uint32_t verifyFP(void* h, Ctx* c, const _COSAPI_VerifyFPMessage* m) override { REC("verifyFP", m); }
    uint32_t verifyFP(void* h, Ctx* c, uint16_t id) override { REC("verifyFP#id", id); }
    uint32_t getVerifyFPState(void* h, Ctx* c, const _COSAPI_GetFPStatusParam* p, _COSAPI_VerifyFPResult* out,
                              size_t* n) override {
        REC("getVerifyFPState", p, out, n);
    }
    uint32_t abortFP(void* h, Ctx* c) override { REC("abortFP"); }
    uint32_t calibrateFP(void* h, Ctx* c) override { REC("calibrateFP"); }
    uint32_t getFPList(void* h, Ctx* c, Rec* out, size_t* n) override { REC("getFPList", out, n); }
    uint32_t getFPListBios(void* h, Ctx* c, Rec* out, size_t* n) override { REC("getFPListBios", out, n); }
    uint32_t deleteFP(void* h, Ctx* c, const Rec* l, size_t n) override { REC("deleteFP", l, n); }
    uint32_t getEnrollFPData(void* h, Ctx* c, uint8_t* out, size_t* n) override { REC("getEnrollFPData", out, n); }
    uint32_t getEnrollFPModule(void* h, Ctx* c, uint8_t* out, size_t* n) override {
        REC("getEnrollFPModule", out, n);
    }
    uint32_t importFPData(void* h, Ctx* c, const uint8_t* d, size_t n) override { REC("importFPData", d, n); }
    uint32_t importFPModule(void* h, Ctx* c, const uint8_t* d, size_t n) override { REC("importFPModule", d, n); }
    uint32_t enrollImage(void* h, Ctx* c) override { REC("enrollImage"); }
    uint32_t getSensorImage(void* h, Ctx* c, uint8_t t, uint8_t* out, size_t* n) override {
        REC("getSensorImage", t, out, n);
    }
    // The name is a const char*, so it streams as text, or as "(null)".
    uint32_t writeFPName(void* h, Ctx* c, const Rec* r, const char* name) override { REC("writeFPName", r, name); }
    uint32_t readFPName(void* h, Ctx* c, const Rec* r, char* out, size_t* n) override {
        // The output buffer is cast to void* so it is streamed as an address and its contents are
        // never read.
        REC("readFPName", r, static_cast<void*>(out), n);
    }
    uint32_t isFPRecordsEqual(void* h, Ctx* c, const Rec* a, const Rec* b) override {
        REC("isFPRecordsEqual", a, b);
    }
    uint32_t getFPVerifyState(void* h, Ctx* c, const Rec* r, uint8_t* s) override { REC("getFPVerifyState", r, s); }
    uint32_t setFPSensorParam(void* h, Ctx* c, const _COSAPI_FPSensorParam* p) override {
        REC("setFPSensorParam", p);
    }
    uint32_t getFPSensorParam(void* h, Ctx* c, _COSAPI_FPSensorParam* p) override { REC("getFPSensorParam", p); }
    uint32_t get_cert_sizes(void* h, Ctx* c, size_t* a, size_t* b, size_t* d) override {
        REC("get_cert_sizes", a, b, d);
    }
    uint32_t connect_secure(void* h, Ctx* c, const _COSAPI_SDCP_Handshake_Host* in,
                            _COSAPI_SDCP_Handshake_Device** out) override {
        REC("connect_secure", in, out);
    }
    uint32_t reconnect_secure(void* h, Ctx* c, const _COSAPI_SDCP_Reconnect_Host* in,
                              _COSAPI_SDCP_Reconnect_Device** out) override {
        REC("reconnect_secure", in, out);
    }
    uint32_t enroll_begin(void* h, Ctx* c, _COSAPI_DATA_BLOB** out) override { REC("enroll_begin", out); }
    uint32_t enroll_commit(void* h, Ctx* c, const _COSAPI_DATA_BLOB* in) override { REC("enroll_commit", in); }
    uint32_t enroll_discard(void* h, Ctx* c) override { REC("enroll_discard"); }
    uint32_t identify_confirm(void* h, Ctx* c, const _COSAPI_DATA_BLOB* in, _COSAPI_DATA_BLOB** o1,
                              _COSAPI_DATA_BLOB** o2) override {
        REC("identify_confirm", in, o1, o2);
    }
    uint32_t get_secure_fp_list(void* h, Ctx* c, _COSAPI_SDCP_SecureFingerType t, Rec* out, size_t* n) override {
        REC("get_secure_fp_list", static_cast<uint32_t>(t), out, n);
    }
    uint32_t set_cert_protect(void* h, Ctx* c, bool on) override { REC("set_cert_protect", on); }
};

// Records PIN operations. The PIN type t is a uint8_t, so put() prints it as a number, not as a
// character.
class RecordingAuthAPI final : public AuthAPI {
public:
    ~RecordingAuthAPI() override { world().events.push_back("~AuthAPI"); }
    uint32_t initPIN(void* h, Ctx* c, uint8_t t, const uint8_t* p, size_t n) override { REC("initPIN", t, p, n); }
    uint32_t verifyPIN(void* h, Ctx* c, uint8_t t, const uint8_t* p, size_t n) override {
        REC("verifyPIN", t, p, n);
    }
    uint32_t changePIN(void* h, Ctx* c, uint8_t t, const uint8_t* o, size_t on, const uint8_t* p,
                       size_t pn) override {
        REC("changePIN", t, o, on, p, pn);
    }
    uint32_t reloadPIN(void* h, Ctx* c, uint8_t t, const uint8_t* p, size_t n, uint8_t t2, const uint8_t* p2,
                       size_t n2) override {
        REC("reloadPIN", t, p, n, t2, p2, n2);
    }
    uint32_t getRetryCount(void* h, Ctx* c, uint8_t t, size_t* n) override { REC("getRetryCount", t, n); }
    uint32_t getPINInitState(void* h, Ctx* c, uint8_t t, uint8_t* s) override { REC("getPINInitState", t, s); }
    uint32_t clearPINState(void* h, Ctx* c, uint8_t t) override { REC("clearPINState", t); }
    uint32_t getPINVerifyState(void* h, Ctx* c, uint8_t t, uint8_t* s) override {
        REC("getPINVerifyState", t, s);
    }
};

#undef REC

// --- The recording transport. Handles are heap tokens so that a leaked or
// doubly closed handle shows under the sanitizers.

struct Token {
    // One Token per successful open is the handle. It is freed only by a successful close.
    std::string path;
};

// One enumerator per table slot. It writes w.paths[Slot] as NUL-terminated strings and reports one
// extra byte. Example: paths {"a","bc"} give "a\0bc\0", which is 5 bytes, so *ioLength becomes 6
// and *outCount becomes 2.
template <int Slot>
uint32_t fakeEnum(const _cosDeviceContext*, char* buffer, size_t* ioLength, size_t* outCount) {
    World& w = world();
    // Only slot 0 obeys enumResult. Any nonzero value yields success with a length one past
    // DEVICEIO_ENUM_WORKBUF and the buffer left untouched, which tests how the caller handles an
    // oversized answer.
    if (Slot == 0 && w.enumResult != 0) {
        // A malformed answer: more bytes than the work area holds.
        *ioLength = DEVICEIO_ENUM_WORKBUF + 1;
        *outCount = 1;
        return 0;
    }
    std::string all;
    for (const std::string& p : w.paths[Slot]) {
        all += p;
        all.push_back('\0');
    }
    // The buffer must hold the strings plus one byte. If it is too small, the enumerator returns
    // the error and leaves *ioLength and *outCount unchanged.
    if (all.size() + 1 > *ioLength) return DEVIO_BUFFER_TOO_SMALL;
    memcpy(buffer, all.data(), all.size());
    *ioLength = all.size() + 1;
    *outCount = w.paths[Slot].size();
    return 0;
}

// The path is recorded before connectResult is checked, so refused opens still show where they
// were aimed. On refusal there is no Token, no event, and *out is left as it was.
uint32_t fakeConnect(const char* path, const _cosDeviceContext*, void** out) {
    World& w = world();
    w.lastOpenPath = path;
    if (w.connectResult != 0) return w.connectResult;
    *out = new Token{path};
    ++w.openHandles;
    w.events.push_back("open " + std::string(path));
    return 0;
}

// Each pending closeFailure fails one close and keeps the Token and openHandles unchanged. A
// caller that does not retry then shows as a leak.
uint32_t fakeDisConnect(void* handle, const _cosDeviceContext*) {
    World& w = world();
    if (w.closeFailures > 0) {
        --w.closeFailures;
        w.events.push_back("close-fail");
        return DEVIO_COMMUNICATE_FAIL;
    }
    delete static_cast<Token*>(handle);
    --w.openHandles;
    w.events.push_back("close");
    return 0;
}

// The fake transport carries no commands. Operations reach the recording objects instead, so raw
// sends and resets are refused.
uint32_t fakeSendCmd(void*, const _deviceContext*, const byte*, size_t, byte*, size_t*) {
    return DEVIO_CALL_NOT_SUPPORTED;
}

uint32_t fakeReset(void*, const _deviceContext*, byte*, size_t*) { return DEVIO_CALL_NOT_SUPPORTED; }

// The four function lists differ only in which slot their enumerator reads.
const _deviceFuncList kLists[4] = {
    {fakeEnum<0>, fakeConnect, fakeDisConnect, fakeSendCmd, fakeReset},
    {fakeEnum<1>, fakeConnect, fakeDisConnect, fakeSendCmd, fakeReset},
    {fakeEnum<2>, fakeConnect, fakeDisConnect, fakeSendCmd, fakeReset},
    {fakeEnum<3>, fakeConnect, fakeDisConnect, fakeSendCmd, fakeReset},
};

}  // namespace

// Objects switched off in World are simply not set in the COSApiSet handed to COSInstance.
COSInstance* makeFakeInstance() {
    World& w = world();
    COSApiSet set;
    if (w.withDev) set.devAPI = new RecordingDevAPI;
    if (w.withFP) set.fpAPI = new RecordingFPAPI;
    if (w.withAuth) set.authAPI = new RecordingAuthAPI;
    return new COSInstance(set);
}

// *out is nulled first, so a refusal always leaves it null. makerCalls and makerCos are recorded
// even when makerResult refuses.
uint32_t fakeInstanceMaker(void*, _COSAPI_COSTYPE cosType, COSInstance** out) {
    World& w = world();
    ++w.makerCalls;
    w.makerCos = cosType;
    *out = nullptr;
    if (w.makerResult != 0) return w.makerResult;
    *out = makeFakeInstance();
    return 0;
}

// Resetting comes first, which discards any knob set before construction. Slot i gets device type
// kTableTypes[i] and function list kLists[i]. The maker it replaces is kept for the destructor.
FakeEnvironment::FakeEnvironment() {
    resetWorld();
    for (size_t i = 0; i < 4; ++i) m_table.put(i, kTableTypes[i], &kLists[i]);
    m_previousMaker = COSAPI_Internal_SetInstanceMaker(fakeInstanceMaker);
}

// The previous maker is restored in the body. m_table is destroyed afterwards, as members are, so
// table removal follows the maker swap.
FakeEnvironment::~FakeEnvironment() {
    COSAPI_Internal_SetInstanceMaker(m_previousMaker);
}

}  // namespace capitest
