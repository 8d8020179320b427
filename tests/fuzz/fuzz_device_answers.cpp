// Answer decoding of the device classes the module target does not cover:
// the disk device management (fingerprint disks, KPWE, Tarn and safe disks:
// device information pages, ISO area, challenges), the firmware loaders
// (script and binary: device information, line and block answers during an
// update) and the module self-test class, over the scripted transport.
//
// Input:
//   byte 0  class: 0 fingerprint disk, 1 fingerprint disk without a name,
//           2 KPWE disk (keyed), 3 Tarn disk, 4 safe disk, 5 script loader,
//           6 binary loader, 7 module self-test
//   byte 1  operation (see run), byte 2 its argument
//   then    reads until the end: [selector][BE16 length][bytes]; selector
//           0x00-0x7F: the bytes as read, 0x80-0xBF: a module frame around
//           them in a tag frame, 0xC0-0xDF: a tag frame around them, 0xE0
//           and above: a DeviceIo failure
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BaseAPIEx_SafeDisk.h"
#include "BaseAPIEx_Tarn.h"
#include "BaseAPIEx_TarnVX.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_DevInfo.h"
#include "COSCommon.h"
#include "CommUtil.h"
#include "DevAPI_Disk.h"
#include "DevAPI_WBFFPLoader.h"
#include "FuzzCommon.h"
#include "TestAPI_WBFFPModule.h"

using fuzz::Bytes;

namespace {

void progress(void*, size_t) {}

// Device information into a record with a guard pattern around it.
uint32_t info(DevAPI& dev, void* h, _cosDeviceContext* ctx, uint32_t flags) {
    struct {
        _COSAPI_DevInfo info;
        uint8_t guard[32];
    } rec;
    std::memset(&rec, 0xA5, sizeof rec);
    const uint32_t ret = dev.getDeviceInfo(h, ctx, flags, &rec.info);
    for (uint8_t g : rec.guard)
        if (g != 0xA5) __builtin_trap();
    if (ret == COSRet::OK) {
        // Texts the record hands out are terminated within their fields.
        if (flags & 0x8000 && std::memchr(rec.info.szFirmwareVersion, 0, sizeof rec.info.szFirmwareVersion) == nullptr)
            __builtin_trap();
        if (flags & 0x80000 && std::memchr(rec.info.szProductName, 0, sizeof rec.info.szProductName) == nullptr)
            __builtin_trap();
    }
    return ret;
}

uint32_t diskOp(DevAPI_DiskDevice& dev, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    switch (op % 6) {
        case 0: return info(dev, h, &ctx, 0xFFFFFFFFu);
        case 1: return info(dev, h, &ctx, static_cast<uint32_t>(arg) * 0x01010101u);
        case 2: {
            std::vector<uint8_t> buf(arg * 16u + 16);
            size_t len = arg * 16u;
            const uint32_t ret = dev.readISO(h, &ctx, arg, buf.data(), &len);
            if (ret == COSRet::OK && len > arg * 16u) __builtin_trap();
            return ret;
        }
        case 3: {
            std::vector<uint8_t> buf(arg + 1u);
            size_t len = arg;
            const uint32_t ret = dev.getChallenge(h, &ctx, buf.data(), &len);
            if (ret == COSRet::OK && len > arg) __builtin_trap();
            return ret;
        }
        case 4: return dev.externalAuth(h, &ctx, arg);
        default: {
            const uint8_t name[] = "fuzz";
            return dev.initdevice(h, &ctx, name, sizeof name - 1);
        }
    }
}

uint32_t loaderOp(DevAPI& dev, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    switch (op % 3) {
        case 0: return info(dev, h, &ctx, 0x18);
        case 1: {
            // A script of two lines, or a binary image of one block and a bit.
            static const char kScript[] = "AA55\r\n0102\n";
            std::vector<uint8_t> image(4097, 0x5A);
            const bool script = dynamic_cast<DevAPI_WBFFPLoader*>(&dev) != nullptr;
            const uint8_t* p = script ? reinterpret_cast<const uint8_t*>(kScript) : image.data();
            const size_t n = script ? sizeof kScript - 1 : (arg & 1 ? image.size() : 7);
            return dev.updateCOS(h, &ctx, p, n, progress, nullptr, 1);
        }
        default: {
            std::vector<uint8_t> out(arg + 1u);
            size_t len = arg;
            const uint8_t cmd[] = {0x00, 0x31, 0x00, 0x00, 0x00, 0x00};
            const uint32_t ret = dev.sendCommand(h, &ctx, cmd, sizeof cmd, out.data(), &len);
            if (ret == COSRet::OK && len > arg) __builtin_trap();
            return ret;
        }
    }
}

uint32_t selfTestOp(TestAPI_WBFFPModule& t, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    switch (op % 3) {
        case 0: return t.checkDeviceValid(h, &ctx);
        case 1: return t.testSM4(h, &ctx, arg);
        default: {
            std::vector<uint8_t> out(arg + 1u);
            size_t len = arg;
            uint8_t* p = (op & 0x80) ? nullptr : out.data();
            const uint32_t ret = t.testSM2(h, &ctx, p, &len);
            if (ret == COSRet::OK && p != nullptr && len > arg) __builtin_trap();
            return ret;
        }
    }
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    auto item = [](Bytes& s, uint8_t selector, const Bytes& b) {
        s.push_back(selector);
        fuzz::putBe16(s, b.size());
        fuzz::append(s, b);
    };
    // Disks: a page of bytes per read.
    for (uint8_t cls = 0; cls < 5; ++cls)
        for (uint8_t op = 0; op < 6; ++op) {
            Bytes s = {cls, op, 4};
            for (int i = 0; i < 4; ++i) item(s, 0, Bytes(36, static_cast<uint8_t>(0x30 + i)));
            out.push_back(s);
        }
    // Loaders: a module status byte answer, an APDU answer with 90 00.
    for (uint8_t op = 0; op < 3; ++op) {
        Bytes s = {5, op, 1};
        for (int i = 0; i < 4; ++i) item(s, 0x80, Bytes{0x00});
        out.push_back(s);
        Bytes b = {6, op, 16};
        item(b, 0xC0, Bytes{'L', 'D', 'R', '-', 'S', 'N', '-', '0', '1', 0x90, 0x00});
        for (int i = 0; i < 4; ++i) item(b, 0xC0, Bytes{0x02, 0x00, 0x00, 0x05, 0x90, 0x00});
        out.push_back(b);
    }
    for (uint8_t op = 0; op < 4; ++op) {
        Bytes s = {7, op, 32};
        item(s, 0x80, Bytes{0x00, 0x01, 0x02, 0x03});
        out.push_back(s);
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quick = [] {
        CommUtil_SetSleepHook([](int) {});
        return true;
    }();
    (void)quick;
    fuzz::Reader in(data, size);
    const uint8_t cls = in.u8() % 8;
    const uint8_t op = in.u8();
    const uint8_t arg = in.u8();
    fuzz::Script& s = fuzz::script();
    s.clear();
    // A new vendor-class binding first drains the line: it finds it quiet.
    if (cls >= 5) s.reads.push_back({0x80000013, {}});
    while (in.left() > 0) {
        const uint8_t selector = in.u8();
        Bytes bytes = in.bytes(in.be16());
        if (selector >= 0xE0)
            s.reads.push_back({fuzz::deviceIoCode(selector), {}});
        else if (selector >= 0xC0)
            s.reads.push_back({0, fuzz::tagFrame(bytes)});
        else if (selector >= 0x80)
            s.reads.push_back({0, fuzz::tagFrame(fuzz::moduleFrame(bytes, false))});
        else
            s.reads.push_back({0, std::move(bytes)});
    }
    uint32_t ret = 0;
    switch (cls) {
        case 0: {
            BaseAPIEx_TarnVX b;
            DevAPI_FPDiskType1 dev(&b, false);
            ret = diskOp(dev, op, arg);
            break;
        }
        case 1: {
            BaseAPIEx_TarnVX b;
            DevAPI_FPDiskType3 dev(&b, false);
            ret = diskOp(dev, op, arg);
            break;
        }
        case 2: {
            BaseAPIEx_TarnVX b;
            DevAPI_FPDiskKPWE dev(&b);
            ret = diskOp(dev, op, arg);
            break;
        }
        case 3: {
            BaseAPIEx_Tarn b;
            DevAPI_TarnDisk dev(&b);
            ret = diskOp(dev, op, arg);
            break;
        }
        case 4: {
            BaseAPIEx_SafeDisk b;
            DevAPI_SafeDisk dev(&b);
            ret = diskOp(dev, op, arg);
            break;
        }
        case 5: {
            BaseAPIEx_WBFKey b;
            DevAPI_WBFFPLoader dev(&b);
            ret = loaderOp(dev, op, arg);
            break;
        }
        case 6: {
            BaseAPIEx_WBFKey b;
            DevAPI_WBFFPLoader2 dev(&b);
            ret = loaderOp(dev, op, arg);
            break;
        }
        default: {
            BaseAPIEx_WBFKey b;
            TestAPI_WBFFPModule t(&b);
            ret = selfTestOp(t, op, arg);
            break;
        }
    }
    fuzz::trace("device", ret);
    s.clear();
    return 0;
}
