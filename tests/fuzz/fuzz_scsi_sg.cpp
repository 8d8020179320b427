// The SCSI generic transport's reading of a finished SG_IO command: the
// status, host and driver codes, the sense bytes and their length, the
// residual count and the data-in bytes, all as the input gives them (the
// transport's node seam answers the ioctl), in read and write mode.
//
// Input:
//   byte 0     bit0 write mode, bit1 the ioctl fails, bit2 info check bit
//   byte 1     SCSI status, byte 2 host status (low bits), byte 3 driver status
//   bytes 4-7  BE32 residual count (as a signed int)
//   byte 8     sense length written, byte 9 data-in length asked (x4)
//   rest       sense bytes (up to 32), then the data-in bytes
#include <scsi/sg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DeviceIo.h"
#include "FuzzCommon.h"
#include "MassStorage.h"
#include "MassStorageInternal.h"

using fuzz::Bytes;

namespace {

struct Answer {
    bool fail = false;
    bool check = false;
    uint8_t status = 0, host = 0, driver = 0;
    int resid = 0;
    uint8_t senseLen = 0;
    Bytes sense;
    Bytes data;
};
Answer g_answer;

int fakeOpen(const char*, int) { return 4242; }
int fakeClose(int) { return 0; }
int fakeIoctl(int, unsigned long request, void* arg) {
    if (request != SG_IO || g_answer.fail) return -1;
    auto* h = static_cast<sg_io_hdr_t*>(arg);
    if (h->dxfer_direction == SG_DXFER_FROM_DEV && h->dxferp != nullptr) {
        const size_t n = std::min<size_t>(g_answer.data.size(), h->dxfer_len);
        if (n > 0) std::memcpy(h->dxferp, g_answer.data.data(), n);
    }
    if (h->sbp != nullptr && !g_answer.sense.empty())
        std::memcpy(h->sbp, g_answer.sense.data(), std::min<size_t>(g_answer.sense.size(), h->mx_sb_len));
    h->status = g_answer.status;
    h->masked_status = static_cast<unsigned char>((g_answer.status >> 1) & 0x7F);
    h->host_status = g_answer.host;
    h->driver_status = g_answer.driver;
    h->sb_len_wr = g_answer.senseLen;
    h->resid = g_answer.resid;
    h->info = g_answer.check ? SG_INFO_CHECK : SG_INFO_OK;
    return 0;
}
const MassStorageNodeOps kOps = {fakeOpen, fakeClose, fakeIoctl};

void* handle() {
    static void* h = [] {
        MassStorage_Internal_SetNodeOps(&kOps);
        void* out = nullptr;
        if (MassStorage_Connect_Ex("/fuzz/sg0", nullptr, &out) != 0) __builtin_trap();
        return out;
    }();
    return h;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // Good read of 36 bytes of 96, a check condition with fixed sense, a
    // recovered error with a good status, a time-out, a bad residual.
    Bytes good = {0x00, 0, 0, 0, 0, 0, 0, 60, 0, 24};
    good.resize(good.size() + 32, 0);
    good.insert(good.end(), 36, 0x41);
    out.push_back(good);
    Bytes check = {0x04, 0x02, 0, 0x08, 0, 0, 0, 0, 18, 24, 0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
    out.push_back(check);
    Bytes recovered = {0x04, 0x00, 0, 0x08, 0, 0, 0, 0, 18, 4, 0x72, 0x01, 0, 0, 0, 0, 0, 0};
    out.push_back(recovered);
    out.push_back(Bytes{0x04, 0, 0x03, 0, 0, 0, 0, 0, 0, 4});
    out.push_back(Bytes{0x00, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 4});
    out.push_back(Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 4});
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t flags = in.u8();
    g_answer.fail = (flags & 0x02) != 0;
    g_answer.check = (flags & 0x04) != 0;
    g_answer.status = in.u8();
    g_answer.host = in.u8();
    g_answer.driver = in.u8();
    g_answer.resid = static_cast<int>(in.be32());
    g_answer.senseLen = in.u8();
    const size_t asked = static_cast<size_t>(in.u8()) * 4;
    g_answer.sense = in.bytes(32);
    g_answer.data = in.rest();

    _deviceContext dc{};
    dc.timeout.hasTimeout = 1;
    dc.timeout.timeoutMs = 100;
    const uint8_t cdb[] = {0x06, 0x12, 0x00, 0x00, 0x00, static_cast<uint8_t>(asked & 0xFF), 0x00};
    if (flags & 0x01) {
        dc.mode = DEVCTX_MODE_WRITE;
        Bytes w(cdb, cdb + sizeof cdb);
        w.resize(w.size() + asked, 0x5A);
        (void)MassStorage_SendCmd_Ex(handle(), &dc, w.data(), w.size(), nullptr, nullptr);
        return 0;
    }
    dc.mode = DEVCTX_MODE_READ;
    std::vector<uint8_t> out(asked + 8, 0xA5);
    size_t outLen = asked;
    const uint32_t r = MassStorage_SendCmd_Ex(handle(), &dc, cdb, sizeof cdb, out.data(), &outLen);
    if (r == 0) {
        if (outLen > asked) __builtin_trap();
        // The residual count taken off, the bytes as they came, nothing past them.
        if (g_answer.resid < 0 || outLen != asked - static_cast<size_t>(g_answer.resid)) __builtin_trap();
        const size_t sent = std::min({g_answer.data.size(), asked, outLen});
        if (sent > 0 && std::memcmp(out.data(), g_answer.data.data(), sent) != 0) __builtin_trap();
        for (size_t i = outLen; i < out.size(); ++i)
            if (out[i] != 0xA5) __builtin_trap();
    } else {
        if (outLen != asked) __builtin_trap();  // a failed read leaves length and buffer alone
        for (uint8_t b : out)
            if (b != 0xA5) __builtin_trap();
    }
    return 0;
}
