// The loaders of the boot ROM, the CCID reader and the HID e-wallet / lock
// modules: image walking (blocks, script lines, APDU records) and answer
// checks (the boot ROM's 00 00, status words through the CCID and HID
// bindings), fed by the scripted transport. Progress must stay within
// 0..100 and never go back; 100 comes only with success.
//
// Input:
//   byte 0   loader (low 2 bits): 0 Egis boot ROM, 1 CCID, 2 e-wallet,
//            3 HID lock; bit 7: a null image
//   byte 1-2 BE16 image length L, then L image bytes
//   then     reads: one length byte (0xFF = a read error picked by the next
//            byte), then that many bytes; on the HID loaders each read is a
//            report and gets the report header put in front
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "DevAPI_FPLoaders.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

const Bytes kVxrd = {'V', 'X', 'R', 'D'};

struct Progress {
    std::vector<size_t> seen;
};

void onProgress(void* arg, size_t p) {
    auto* pr = static_cast<Progress*>(arg);
    if (p > 100 || (!pr->seen.empty() && p < pr->seen.back())) std::abort();
    pr->seen.push_back(p);
}

void loadReads(fuzz::Reader& r, bool hid) {
    fuzz::Script& s = fuzz::script();
    for (size_t k = 0; r.left() > 0 && k < 4096; ++k) {
        const uint8_t n = r.u8();
        fuzz::ReadItem item;
        if (n == 0xFF) {
            item.code = fuzz::deviceIoCode(r.u8());
        } else {
            if (hid && n > 0) item.bytes = kVxrd;
            fuzz::append(item.bytes, r.bytes(n));
        }
        s.reads.push_back(std::move(item));
    }
}

uint32_t run(uint8_t kind, const uint8_t* img, size_t len, Progress& pr) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 50;
    switch (kind % 4) {
        case 0: {
            BaseAPIEx_WBFKey b;
            DevAPI_USBEgisBootLoader d(&b);
            return d.downloadCOS(h, &ctx, img, len, onProgress, &pr);
        }
        case 1: {
            BaseAPIEx_CCIDKey b;
            DevAPI_CCIDFPLoader d(&b);
            return d.downloadCOS(h, &ctx, img, len, onProgress, &pr);
        }
        case 2: {
            BaseAPIEx_HIDKey b;
            b.setMaxSkippedReports(16);
            DevAPI_EWalletLoader d(&b);
            return d.updateCOS(h, &ctx, img, len, onProgress, &pr, COSAPI_UPDATECOS_MODE_IMAGE);
        }
        default: {
            BaseAPIEx_HIDKey b;
            b.setMaxSkippedReports(16);
            DevAPI_HIDLockFPLoader d(&b);
            return d.updateCOS(h, &ctx, img, len, onProgress, &pr, COSAPI_UPDATECOS_MODE_IMAGE);
        }
    }
}

void put(Bytes& out, const Bytes& item) {
    out.push_back(static_cast<uint8_t>(item.size()));
    fuzz::append(out, item);
}

Bytes withImage(uint8_t kind, const Bytes& image) {
    Bytes s = {kind};
    fuzz::putBe16(s, image.size());
    fuzz::append(s, image);
    return s;
}

// One HID answer report (after the header the fuzzer gets for free): id C0,
// BE16 length, SW, zero fill to 64 bytes.
Bytes hidAnswer(uint8_t sw1, uint8_t sw2) {
    Bytes r = {0xC0, 0x00, 0x02, sw1, sw2};
    r.resize(60, 0x00);
    return r;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // Egis: 5000 bytes; a quiet line first (the new connection's check), then
    // hello, prepare, two blocks, finish.
    {
        Bytes img(5000);
        for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i);
        Bytes s = withImage(0, img);
        s.push_back(0xFF);
        s.push_back(0x01);
        for (int i = 0; i < 5; ++i) put(s, {0x00, 0x00});
        out.push_back(s);
        // The prepare answer is a single byte.
        Bytes t = withImage(0, Bytes(10, 0x33));
        t.push_back(0xFF);
        t.push_back(0x01);
        put(t, {0x00, 0x00});
        put(t, {0x00});
        out.push_back(t);
    }
    // CCID: two lines, the second with Lc 0 and a byte after it.
    {
        const std::string script = "00A4000002AABB\r\n80CA00000011\n";
        Bytes s = withImage(1, Bytes(script.begin(), script.end()));
        put(s, {0x90, 0x00});
        put(s, {0x6A, 0x82});
        out.push_back(s);
    }
    // E-wallet (answer and acknowledgement per record) and HID lock (answer
    // only): records with Lc 3 and Lc 0.
    const Bytes records = {0x80, 0xD0, 0x01, 0x02, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC,
                           0x80, 0xD2, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (uint8_t kind : {2, 3}) {
        Bytes s = withImage(kind, records);
        for (int i = 0; i < 2; ++i) {
            put(s, hidAnswer(0x90, 0x00));
            if (kind == 2) put(s, Bytes(60, 0x00));
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader r(data, size);
    const uint8_t kind = r.u8();
    // An exactly sized copy, so that a read past the image is caught.
    const Bytes image = r.bytes(r.be16());
    fuzz::Exact exact(image);
    fuzz::script().clear();
    loadReads(r, kind % 4 >= 2);
    Progress pr;
    // Bit 7: no image at all (with the length read).
    const uint32_t ret = run(kind, (kind & 0x80) ? nullptr : exact.p.get(), exact.n, pr);
    fuzz::trace("loader", ret);
    if (ret == COSRet::OK && (pr.seen.empty() || pr.seen.back() != 100)) std::abort();
    if (ret != COSRet::OK && !pr.seen.empty() && pr.seen.back() == 100 && kind % 4 != 0) std::abort();
    return 0;
}
