// Answer decoding of the lock-module device classes, the serial firmware
// loaders and the fingerprint-disk loader, over a byte-stream transport: each
// read takes as many bytes as it asks for from the answers queued (a line or
// a pipe has no message boundaries), an empty stream reads as a time-out.
// The answers are framed from fuzzed content (lock packets, module frames,
// module-command packets of the lock link) or raw; the rest of the input is
// the firmware image the loaders parse.
//
// Input:
//   byte 0  scenario (see run)
//   byte 1  number of answers (low 3 bits), then per answer
//           [kind][len][len bytes]; kind 0-0x3F: lock acknowledgement with
//           the bytes as content, 0x40-0x7F: module frame with the bytes as
//           body, 0x80-0xBF: module-command packet of the lock link, else raw
//   then    the image
#include <cstdint>
#include <cstring>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_SerialLockFPModule.h"
#include "BaseAPIEx_SerialWDL.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSCommon.h"
#include "DevAPI_FPDiskLoader.h"
#include "DevAPI_LockModule.h"
#include "DevAPI_SerialLoader.h"
#include "FuzzCommon.h"
#include "FuzzStream.h"

using fuzz::Bytes;

namespace {

constexpr size_t kMaxImage = 9000;
using fuzz::Stream;
using fuzz::stream;
using fuzz::streamDevice;

// EF 01 FF FF 00 00 00 | BE16 (body + 2) | body | CRC-16 of the body.
Bytes lockModuleCommand(const Bytes& body) {
    Bytes p = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    fuzz::putBe16(p, body.size() + 2);
    fuzz::append(p, body);
    fuzz::putBe16(p, CommUtil_CRC16(body.data(), body.size(), 0));
    return p;
}

void queueAnswers(fuzz::Reader& in) {
    Stream& s = stream();
    s.clear();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        const Bytes content = in.bytes(in.u8());
        if (kind < 0x40)
            fuzz::append(s.bytes, fuzz::lockPacket(0x07, content));
        else if (kind < 0x80)
            fuzz::append(s.bytes, fuzz::moduleFrame(content, false));
        else if (kind < 0xC0)
            fuzz::append(s.bytes, lockModuleCommand(content));
        else if (kind >= 0xF0)
            s.quiet.push_back(s.bytes.size());
        else
            fuzz::append(s.bytes, content);
    }
}

void progress(void*, size_t percent) {
    if (percent > 100) std::abort();
}

void run(uint8_t scenario, const fuzz::Exact& image) {
    void* h = streamDevice();
    _cosDeviceContext ctx{};
    _COSAPI_DevInfo info{};
    uint8_t out[512];
    size_t outLen = sizeof out;
    const uint8_t raw[10] = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x31};
    switch (scenario % 10) {
        case 0: {
            BaseAPIEx_SerialLockFPModule b;
            DevAPI_SerialLock2FPModule dev(&b);
            fuzz::trace("lock2 version", dev.getDeviceInfo(h, &ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info));
            fuzz::trace("lock2 loader", dev.toLoader(h, &ctx, 0, 0, 1));
            break;
        }
        case 1: {
            BaseAPIEx_SerialLockFPModule b;
            DevAPI_SerialLockFPModule dev(&b);
            fuzz::trace("lock clear", dev.clearCOS(h, &ctx));
            fuzz::trace("lock baud", dev.switchSerialParameter(h, &ctx, 57600, 0, 8, 0, 1));
            fuzz::trace("lock pass", dev.sendCommandEx(h, &ctx, COSAPI_CMDSET_MODULE, raw, sizeof raw, out, &outLen));
            outLen = sizeof out;
            fuzz::trace("lock raw", dev.sendCommandEx(h, &ctx, COSAPI_CMDSET_RAWSTREAM, raw, sizeof raw, out, &outLen));
            break;
        }
        case 2: {
            BaseAPIEx_WBFKey b;
            DevAPI_USBLockModule dev(&b);
            fuzz::trace("usb lock clear", dev.clearCOS(h, &ctx));
            fuzz::trace("usb lock pass",
                        dev.sendCommandEx(h, &ctx, COSAPI_CMDSET_LOCKMODULE, raw, sizeof raw, out, &outLen));
            break;
        }
        case 3: {
            BaseAPIEx_HIDKey b;
            DevAPI_HIDLockFPModule dev(&b);
            fuzz::trace("hid lock version", dev.getDeviceInfo(h, &ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info));
            fuzz::trace("hid lock clear", dev.clearCOS(h, &ctx));
            break;
        }
        case 4: {
            BaseAPIEx_SerialFPModule b;
            DevAPI_SerialFP2Loader dev(&b);
            fuzz::trace("fp2 version", dev.getDeviceInfo(h, &ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info));
            fuzz::trace("fp2 update", dev.updateCOS(h, &ctx, image.p.get(), image.n, progress, nullptr, 1));
            break;
        }
        case 5: {
            BaseAPIEx_SerialLockFPModule b;
            DevAPI_SerialLock2Loader dev(&b);
            fuzz::trace("lock2 update", dev.updateCOS(h, &ctx, image.p.get(), image.n, progress, nullptr, 1));
            break;
        }
        case 6: {
            BaseAPIEx_SerialWDL b;
            DevAPI_SerialM517Loader dev(&b);
            fuzz::trace("m517 version", dev.getDeviceInfo(h, &ctx, COSAPI_DEVINFO_COSVERSION, &info));
            fuzz::trace("m517 update", dev.updateCOS(h, &ctx, image.p.get(), image.n, progress, nullptr, 1));
            break;
        }
        case 7: {
            BaseAPIEx_SerialWDL b;
            DevAPI_SerialM517Loader dev(&b);
            fuzz::trace("m517 download", dev.downloadCOS(h, &ctx, image.p.get(), image.n, progress, nullptr));
            fuzz::trace("m517 baud", dev.switchSerialParameter(h, &ctx, 115200, 0, 8, 0, 1));
            break;
        }
        case 8: {
            BaseAPIEx_SerialFPModule b;
            DevAPI_SerialFPLoader dev(&b);
            fuzz::trace("fp version", dev.getDeviceInfo(h, &ctx, COSAPI_DEVINFO_COSVERSION, &info));
            fuzz::trace("fp update", dev.updateCOS(h, &ctx, image.p.get(), image.n, progress, nullptr, 1));
            break;
        }
        default: {
            BaseAPIEx_SimpleDisk b;
            DevAPI_FPDiskLoader dev(&b);
            fuzz::trace("disk handshake", dev.handshake(h, &ctx));
            fuzz::trace("disk serial", dev.getDeviceInfo(h, &ctx, COSAPI_DEVINFO_SERIALNUMBER, &info));
            break;
        }
    }
    // The version text always ends within its field.
    if (std::memchr(info.szFirmwareVersion, 0, sizeof info.szFirmwareVersion) == nullptr) std::abort();
}

Bytes seed(uint8_t scenario, std::vector<std::pair<uint8_t, Bytes>> answers, const Bytes& image) {
    Bytes s = {scenario, static_cast<uint8_t>(answers.size())};
    for (const auto& a : answers) {
        s.push_back(a.first);
        s.push_back(static_cast<uint8_t>(a.second.size()));
        fuzz::append(s, a.second);
    }
    fuzz::append(s, image);
    return s;
}

std::vector<Bytes> seeds() {
    const Bytes ok = {0x00};
    const Bytes version = {0x00, 'V', 'X', 'L', 'O', 'C', 'K'};
    Bytes m517;  // two records: 6 bytes, BE16 L, cmd, data, 2 bytes
    for (uint8_t c : {0x31, 0x32}) fuzz::append(m517, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x00, 0x02, c, 0x01, 0x5A, 0x5A});
    const Bytes text = {'U', '0', '1', '\n', 'U', '0', '2', '\n', 'X'};
    const Bytes fpRecords = {0x10, 1, 2, 3, 4, 0x02, 0x00, 0xAA, 0xBB};
    return {
        seed(0, {{0x00, version}, {0x00, ok}}, {}),
        seed(1, {{0x00, ok}, {0x00, ok}, {0x00, {0x00, 0x42}}, {0xC0, {0xEF, 0x01}}}, {}),
        seed(2, {{0x00, ok}, {0x00, ok}}, {}),
        seed(3, {{0xC0, {0x56, 0x58, 0x52, 0x44, 0xC0, 0x00, 0x03, 'V', 0x90, 0x00}}, {0xC0, {0x56, 0x58, 0x52, 0x44, 0xC0, 0x00, 0x02, 0x90, 0x00}}}, {}),
        seed(4, {{0xF0, {}}, {0x40, {0x00, 'F', 'P', '2', 0x90, 0x00}}, {0x40, ok}, {0x40, ok}}, Bytes(100, 0x5C)),
        seed(5, {{0x80, ok}, {0x80, ok}}, Bytes(50, 0x33)),
        seed(6, {{0xF0, {}}, {0x40, {0x00, 1, 2, 3, 4}}, {0x40, {0x00, 0x00, 0x01, 0, 0}}, {0x40, ok}}, m517),
        seed(7, {{0xC0, {'U', '9', '0', '0', '0', '\n'}}, {0xC0, {'U', '9', '0', '0', '0', '\n'}}, {0xC0, {'U', '9', '0', '0', '0', '\n'}}}, text),
        seed(8, {{0xF0, {}}, {0x40, {0x00, 0x05}}, {0x40, ok}}, fpRecords),
        seed(9, {{0xC0, {'K', 'V', 'Z', 0x01}}, {0xC0, Bytes{3, 'S', 'N', '1'}}}, {}),
    };
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t scenario = in.u8();
    queueAnswers(in);
    Bytes image = in.rest();
    if (image.size() > kMaxImage) image.resize(kMaxImage);
    const fuzz::Exact exact(image);
    run(scenario, exact);
    return 0;
}
