// Answer decoding of the per-finger data classes (HLNVAPI_FPModule over
// vendor-class USB and over HID reports: template, hash, name, FIDO reply,
// multi-finger flag, two-call copies) and of the USB SPI bridge
// (SPIAPI_WBFFPModule: SPI reads, interrupt level, write statuses), over the
// scripted transport; and the module self-test class over HID reports
// (TestAPI_HIDFPModule: SM2 answer two-call style, status-only tests).
//
// Input:
//   byte 0  class: 0 HLNV on vendor-class USB, 1 HLNV on HID, 2 SPI bridge,
//           3 self-test on HID; bit 3 a session key in use (not the bridge)
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 3 bits)] then per answer
//           [kind][BE16 L][L bytes]; kind 0-0x9F: the bytes framed for the
//           class (USB: tag frame around a module frame, under the session
//           key when kind < 0x40 and one is in use; HID: the module frame in
//           reports with the acknowledgement; SPI bridge: one read as it
//           is), 0xA0-0xDF: one raw read, 0xE0-: a DeviceIo failure
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CommUtil.h"
#include "FuzzCommon.h"
#include "HLNVAPI_FPModule.h"
#include "SPIAPI_WBFFPModule.h"
#include "TestAPI_FPModule.h"

using fuzz::Bytes;

namespace {

constexpr uint8_t kClasses = 4;
constexpr uint8_t kHlnvOps = 11;
constexpr uint8_t kSpiOps = 6;

void queueAnswers(fuzz::Reader& in, uint8_t cls, bool keyed) {
    fuzz::Script& s = fuzz::script();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        Bytes bytes = in.bytes(in.be16());
        if (kind >= 0xE0) {
            s.reads.push_back({fuzz::deviceIoCode(kind), {}});
        } else if (kind >= 0xA0 || cls == 2) {
            s.reads.push_back({0, std::move(bytes)});
        } else if (cls == 0) {
            s.reads.push_back({0, fuzz::tagFrame(fuzz::moduleFrame(bytes, keyed && kind < 0x40))});
        } else {
            for (Bytes& r : fuzz::hidReports(0xC0, fuzz::moduleFrame(bytes, keyed && kind < 0x40)))
                s.reads.push_back({0, std::move(r)});
        }
    }
}

// Two-call copies: a null buffer gives the length, a short one
// BUFFER_TOO_SMALL; an accepted copy never exceeds the capacity.
void checkCopy(uint32_t ret, const void* out, size_t capacity, size_t len) {
    if (ret == COSRet::OK && out != nullptr && len > capacity) __builtin_trap();
}

uint32_t runHlnv(HLNVAPI& api, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 5;
    _COSAPI_FPRecord finger{};
    finger.kind = (arg & 0x40) ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_INDEX;
    finger.value.index = static_cast<size_t>(arg) * 3u;
    const bool nullOut = (arg & 0x80) != 0;
    std::vector<uint8_t> out(static_cast<size_t>(arg & 0x3F) * 11);
    size_t len = out.size();
    uint8_t* buf = nullOut ? nullptr : out.data();
    uint32_t ret = COSRet::OK;
    switch (op % kHlnvOps) {
        case 0: {
            const uint8_t self[33] = {1, 2, 3};
            return api.setSelfData(h, &ctx, self, 31 + arg % 3);
        }
        case 1: {
            const uint8_t tpl[300] = {9, 8, 7};
            return api.setTemplate(h, &ctx, &finger, tpl, 1 + arg % 300);
        }
        case 2: ret = api.getTemplate(h, &ctx, &finger, buf, &len); break;
        case 3: {
            const uint8_t hash[32] = {0x31};
            return api.setHash(h, &ctx, &finger, hash, 32 - (arg & 1));
        }
        case 4: ret = api.getHash(h, &ctx, &finger, buf, &len); break;
        case 5: {
            const std::string name(arg % 100, 'n');
            return api.setFingerName(h, &ctx, &finger, name.c_str());
        }
        case 6: {
            ret = api.getFingerName(h, &ctx, &finger, reinterpret_cast<char*>(buf), &len);
            // An accepted name ends with its terminator inside what came back.
            if (ret == COSRet::OK && buf != nullptr && (len == 0 || buf[len - 1] != 0)) __builtin_trap();
            break;
        }
        case 7: {
            const uint8_t fido[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
            ret = api.sendFidoCommand(h, &ctx, fido, 1 + arg % 5, buf, &len);
            break;
        }
        case 8: return api.setMultiFingerFlag(h, &ctx, arg & 1);
        case 9: {
            uint8_t flag = 0xA5;
            ret = api.getMultiFingerFlag(h, &ctx, (arg & 1) ? nullptr : &flag);
            if (ret == COSRet::OK && flag > 1) __builtin_trap();
            return ret;
        }
        default: return api.getHash(h, &ctx, &finger, buf, nullptr);
    }
    checkCopy(ret, buf, out.size(), len);
    return ret;
}

uint32_t runSpi(SPIAPI_WBFFPModule& spi, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    switch (op % kSpiOps) {
        case 0: return spi.sensorSetReset(h, &ctx, arg & 1);
        case 1: return spi.setCS(h, &ctx, arg & 1);
        case 2: {
            const std::vector<uint8_t> data(static_cast<size_t>(arg) * 5, 0x3C);
            return spi.spiWrite(h, &ctx, data.empty() ? nullptr : data.data(), data.size());
        }
        case 3:
        case 4: {
            const bool nullOut = (arg & 0x80) != 0;
            std::vector<uint8_t> out(static_cast<size_t>(arg & 0x7F) * 13);
            size_t len = op % kSpiOps == 4 ? 0x10000 + out.size() : out.size();
            const size_t capacity = len;
            uint8_t* buf = nullOut ? nullptr : out.data();
            if (op % kSpiOps == 4 && buf != nullptr) {
                // Asking for more than 16 bits of length: the buffer must be
                // as large as the length handed in.
                out.resize(capacity);
                buf = out.data();
            }
            const uint32_t ret = spi.spiRead(h, &ctx, buf, &len);
            checkCopy(ret, buf, capacity, len);
            return ret;
        }
        default: {
            uint8_t level = 0;
            return spi.getIntLevel(h, &ctx, (arg & 0x80) ? nullptr : &level);
        }
    }
}

uint32_t runSelfTest(TestAPI& t, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 5;
    switch (op % 3) {
        case 0: return t.checkDeviceValid(h, &ctx);
        case 1: return t.testSM4(h, &ctx, arg & 1);
        default: {
            std::vector<uint8_t> out(arg & 0x7F);
            size_t len = out.size();
            uint8_t* buf = (arg & 0x80) ? nullptr : out.data();
            const uint32_t ret = t.testSM2(h, &ctx, buf, &len);
            checkCopy(ret, buf, out.size(), len);
            return ret;
        }
    }
}

using fuzz::op;

std::vector<Bytes> seeds() {
    const Bytes ok = {0x00};
    Bytes tpl = {0x00};
    tpl.resize(1 + 200, 0x42);
    Bytes hash = {0x00};
    hash.resize(1 + 32, 0x17);
    const Bytes name = {0x00, 'r', 'i', 'g', 'h', 't', 0x00, 0x00};
    const Bytes unterminated = {0x00, 'l', 'e', 'f', 't'};
    std::vector<Bytes> out;
    for (uint8_t cls = 0; cls < 2; ++cls) {
        for (uint8_t keyed = 0; keyed < 2; ++keyed) {
            const uint8_t k = keyed ? 0x00 : 0x40;
            Bytes s = {static_cast<uint8_t>(cls | (keyed << 3))};
            fuzz::append(s, op(0, 1, {{k, ok}}));
            fuzz::append(s, op(1, 5, {{k, ok}}));
            fuzz::append(s, op(2, 0x80 | 5, {{k, tpl}}));
            fuzz::append(s, op(2, 20, {{k, tpl}}));
            fuzz::append(s, op(2, 5, {{k, tpl}}));
            fuzz::append(s, op(4, 3, {{k, hash}}));
            fuzz::append(s, op(5, 6, {{k, ok}}));
            fuzz::append(s, op(6, 1, {{k, name}}));
            fuzz::append(s, op(6, 1, {{k, unterminated}}));
            fuzz::append(s, op(7, 2, {{k, {0x00, 0x90, 0x00}}}));
            fuzz::append(s, op(8, 1, {{k, ok}}));
            fuzz::append(s, op(9, 0, {{k, {0x00, 0x55}}}));
            fuzz::append(s, op(9, 0, {{k, {0x00}}}));
            fuzz::append(s, op(2, 2, {{0xE0, {}}}));
            out.push_back(s);
        }
    }
    Bytes spi = {2};
    fuzz::append(spi, op(0, 1, {}));
    fuzz::append(spi, op(1, 0, {}));
    fuzz::append(spi, op(2, 4, {{0, {0x00}}}));
    fuzz::append(spi, op(2, 4, {{0, {0x01}}}));
    Bytes read = {0x00};
    read.resize(1 + 26, 0x77);
    fuzz::append(spi, op(3, 2, {{0, read}}));
    fuzz::append(spi, op(3, 0x81, {{0, read}}));
    fuzz::append(spi, op(3, 1, {{0, read}}));
    fuzz::append(spi, op(3, 2, {{0, {0x00}}}));
    fuzz::append(spi, op(4, 0, {{0, read}}));
    fuzz::append(spi, op(5, 0, {{0, {0x00, 0x01}}}));
    fuzz::append(spi, op(5, 0, {{0, {0x02}}}));
    fuzz::append(spi, op(5, 0, {{0, {}}}));
    out.push_back(spi);
    for (uint8_t keyed = 0; keyed < 2; ++keyed) {
        const uint8_t k = keyed ? 0x00 : 0x40;
        Bytes t = {static_cast<uint8_t>(3 | (keyed << 3))};
        Bytes sm2 = {0x00};
        sm2.resize(1 + 64, 0x2D);
        fuzz::append(t, op(2, 0x80, {{k, sm2}}));
        fuzz::append(t, op(2, 64, {{k, sm2}}));
        fuzz::append(t, op(2, 10, {{k, sm2}}));
        fuzz::append(t, op(1, 1, {{k, {0x00}}}));
        fuzz::append(t, op(1, 0, {{k, {0x01}}}));
        fuzz::append(t, op(0, 0, {{k, {0x00}}}));
        out.push_back(t);
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool noPauses = (CommUtil_SetSleepHook([](int) {}), true);
    (void)noPauses;
    fuzz::Reader in(data, size);
    const uint8_t head = in.u8();
    const uint8_t cls = static_cast<uint8_t>((head & 0x07) % kClasses);
    const bool keyed = (head & 0x08) != 0 && cls != 2;
    BaseAPIEx_WBFKey usb;
    BaseAPIEx_HIDKey hid;
    BaseAPIEx_USBMockSPI bridge;
    if (keyed) {
        usb.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
        usb.m_cryptInUse = &usb.m_crypt;
        hid.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
        hid.m_cryptInUse = &hid.m_crypt;
    }
    std::unique_ptr<HLNVAPI> hlnv;
    if (cls == 0) hlnv = std::make_unique<HLNVAPI_WBFMOH160FPModule>(&usb);
    if (cls == 1) hlnv = std::make_unique<HLNVAPI_HIDMOCFPModule>(&hid);
    SPIAPI_WBFFPModule spi(&bridge);
    TestAPI_HIDFPModule selfTest(&hid);

    fuzz::Script& s = fuzz::script();
    if (cls == 0) {
        // A new vendor-class binding first reads until the line is quiet:
        // let it find the line quiet, then one exchange in step.
        s.clear();
        s.reads.push_back({0x80000013, {}});
        s.reads.push_back({0, fuzz::tagFrame(fuzz::moduleFrame({0x00}, keyed))});
        hlnv->setMultiFingerFlag(fuzz::device(), nullptr, 0);
    }
    fuzz::runOperations(
        in, [cls, keyed](fuzz::Reader& r) { queueAnswers(r, cls, keyed); },
        [&](uint8_t o, uint8_t arg) {
            if (hlnv) return runHlnv(*hlnv, o, arg);
            return cls == 2 ? runSpi(spi, o, arg) : runSelfTest(selfTest, o, arg);
        });
    return 0;
}
