// Byte-buffer helpers: hex text <-> bytes (with fuzzed capacities and a
// round-trip check), trim, XOR, reverse, the C record helpers (data records,
// copies, blobs, arrays), the module feature decoder over fuzzed version and
// module-id bytes, the code-to-text tables, and log records (built in full
// and dropped) whose text and dump label are the buffer.
//
// Input:
//   byte 0     what
//   byte 1     flags
//   bytes 2-3  BE16 capacity / count
//   rest       the buffer
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "COSAPI_Records.h"
#include "COSAPI_SDCP.h"
#include "COSCommon.h"
#include "COSFeature_FPModule.h"
#include "CommUtil.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

// Seed inputs in the layout the header describes: selector, flags, BE16 capacity, then the buffer.
// For example, {1, 1, 0, 9, DE AD BE EF} asks for hex text of four bytes with a 9-byte capacity.
std::vector<Bytes> seeds() {
    return {
        {0, 0, 0, 8, '0', 'A', 'f', 'f', '1', '9'},
        {1, 1, 0, 9, 0xDE, 0xAD, 0xBE, 0xEF},
        {2, 0, 0, 0, ' ', 'a', ' ', 'b', ' '},
        {3, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8},
        {4, 0, 0, 3, 1, 2, 3},
        {5, 0x05, 0, 0, 0x15, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {6, 0, 0, 0, 0x80, 0x00, 0x00, 0x0F},
        {8, 0, 0, 0, 'v', '1', '\n', '<', '1', '1', '>', 0xE6, 0x8C, 0x87, 0xFF, 0x7F},
        {8, 1, 0, 0, 0xE6, 0x8C, 0x87, 0x01},
    };
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [what, flags, capacity, buf] = fuzz::readCaseInput(data, size);

    // Taking the byte mod 9 gives 0-8. Only 6 has no label, so selector 6 alone reaches default,
    // the code-table check; seed {6, ...} is routed there.
    switch (what % 9) {
        case 0: {
            // Hex text (NUL-terminated copy of the buffer) to bytes.
            const std::string text(buf.begin(), buf.end());
            fuzz::Exact out(Bytes(capacity, 0));
            // len goes in as the output capacity and comes back as the number of decoded bytes.
            size_t len = capacity;
            // Flag bit 0 passes a null output buffer, still with len set to the capacity.
            const uint32_t r = CommUtil_String2Hex(text.c_str(), (flags & 1) ? nullptr : out.p.get(), &len);
            if (r == COMMUTIL_OK && !(flags & 1)) {
                // A successful decode must never report more bytes than it was given room for.
                if (len > capacity) __builtin_trap();
                // Back to text and compare, case-insensitively.
                std::vector<char> back(2 * len + 1);
                size_t backLen = back.size();
                // The round trip only runs for a non-empty result. back holds two characters per
                // byte plus a terminator.
                if (len > 0 && CommUtil_Hex2String(out.p.get(), len, back.data(), &backLen, 1) == COMMUTIL_OK) {
                    // The first 2*len characters of the input must match the re-encoded text in
                    // upper case. For example, "0Aff19" decodes to 3 bytes, and back reads
                    // "0AFF19".
                    for (size_t i = 0; i < 2 * len; ++i)
                        if (std::toupper(static_cast<unsigned char>(text[i])) != back[i]) __builtin_trap();
                }
            }
            break;
        }
        case 1: {
            fuzz::Exact src(buf);
            fuzz::Exact out(Bytes(capacity, 0));
            size_t len = capacity;
            // An empty buffer is passed as a null source with length 0. Flag bit 1 passes a null
            // output instead.
            const uint32_t r = CommUtil_Hex2String(buf.empty() ? nullptr : src.p.get(), src.n,
                                                   (flags & 2) ? nullptr : reinterpret_cast<char*>(out.p.get()),
                                                   &len, flags & 1);
            // Success must report two characters per byte plus the NUL, and end in that NUL. For
            // example, 4 bytes with capacity 9 give len 9. The length test runs first, so len is
            // at least 1 before out.p[len - 1] is read.
            if (r == COMMUTIL_OK && !(flags & 2) && (len != 2 * buf.size() + 1 || out.p[len - 1] != 0))
                __builtin_trap();
            break;
        }
        case 2: {
            std::string text(buf.begin(), buf.end());
            // TrimString works on a writable, NUL-terminated copy. Any NUL inside the buffer ends
            // the string it sees.
            std::vector<char> c(text.c_str(), text.c_str() + text.size() + 1);
            (void)CommUtil_TrimString(c.data());
            break;
        }
        case 3: {
            // The buffer is split into two equal halves, and an odd last byte is dropped. For
            // example, 8 bytes give a = bytes 1-4 and b = bytes 5-8.
            const size_t half = buf.size() / 2;
            const Bytes a(buf.begin(), buf.begin() + static_cast<long>(half));
            const Bytes b(buf.begin() + static_cast<long>(half), buf.begin() + static_cast<long>(2 * half));
            fuzz::Exact ea(a), eb(b), out(Bytes(capacity, 0));
            size_t len = capacity;
            (void)CommUtil_XorData(ea.p.get(), ea.n, eb.p.get(), (flags & 1) ? eb.n + 1 : eb.n, out.p.get(), &len);
            // Reversal works on its own copy of the whole buffer, odd byte included.
            fuzz::Exact rev(buf);
            CommUtil_ReverseData(rev.p.get(), rev.n);
            break;
        }
        case 4: {
            // Records: data, copy (also onto itself), index, buffer, blobs, arrays.
            _COSAPI_FPRecord a{}, b{};
            fuzz::Exact src(buf);
            (void)COSAPI_InitFPRecord_Data(&a, src.p.get(), src.n);
            (void)COSAPI_CopyFPRecord(&b, &a);
            // The copy of a data record must keep the DATA kind, the buffer's length and its
            // bytes.
            if (b.kind != COSAPI_FPDATA_DATA || b.len != buf.size() ||
                (b.len > 0 && std::memcmp(b.value.data, buf.data(), b.len) != 0))
                __builtin_trap();
            (void)COSAPI_CopyFPRecord(&b, &b);
            (void)COSAPI_InitFPRecord_Index(&a, capacity);
            (void)COSAPI_CopyFPRecord(&a, &b);
            (void)COSAPI_InitFPRecord_Buffer(&b, capacity);
            (void)COSAPI_FreeFPRecord(&a);
            (void)COSAPI_FreeFPRecord(&b);
            _COSAPI_DATA_BLOB* blob = nullptr;
            if (COSAPI_DataBlob_New(&blob) == COSRet::OK) {
                (void)COSAPI_DataBlob_Set(blob, src.p.get(), src.n);
                (void)COSAPI_DataBlob_Set(blob, src.p.get(), src.n);
                (void)COSAPI_DataBlob_Free(&blob);
            }
            _COSAPI_FPRecord* list = nullptr;
            // n is limited to 0-63 records. Record i gets the first i bytes, so record 0 has
            // length 0, and only min(n, buf.size()) records are filled. Delete releases all n.
            const size_t n = capacity % 64;
            if (COSAPI_NewFPRecord(n, &list) == COSRet::OK) {
                for (size_t i = 0; i < n && i < buf.size(); ++i) COSAPI_InitFPRecord_Data(&list[i], src.p.get(), i);
                COSAPI_DeleteFPRecord(list, n);
            }
            // Counts whose byte size overflows are refused without allocating.
            _COSAPI_VerifyFPResult* results = nullptr;
            // capacity is at most 65535, so the count lies between SIZE_MAX/2 and SIZE_MAX/2 +
            // 65535 without wrapping. Success here traps.
            if (COSAPI_NewVerifyFPResult(SIZE_MAX / 2 + capacity, &results) == COSRet::OK) __builtin_trap();
            break;
        }
        case 5: {
            // Feature decoder: COS type, version bytes and module id of fuzzed lengths.
            COSFeature_FPModule f;
            // Flag bits 0-2 give the version length (0-7), and bits 3-7 give the module-id length
            // (0-31). Both are clipped to the buffer. For example, flags 0x05 take 5 version bytes
            // and no id.
            const size_t verLen = flags & 0x07;
            const size_t idLen = (flags >> 3) & 0x1F;
            const Bytes ver(buf.begin(), buf.begin() + static_cast<long>(std::min(verLen, buf.size())));
            const size_t idFrom = ver.size();
            const Bytes id(buf.begin() + static_cast<long>(idFrom),
                           buf.begin() + static_cast<long>(std::min(idFrom + idLen, buf.size())));
            // The first call passes null for empty parts, and the second passes the pointers as
            // they are. Both calls act on the same f, so the second starts from whatever the first
            // left.
            fuzz::Exact ev(ver), ei(id);
            (void)f.setFeatures(static_cast<_COSAPI_COSTYPE>(capacity), ver.empty() ? nullptr : ev.p.get(), ev.n,
                                id.empty() ? nullptr : ei.p.get(), ei.n);
            (void)f.setFeatures(static_cast<_COSAPI_COSTYPE>(capacity), ev.p.get(), ev.n, ei.p.get(), ei.n);
            (void)COSFeature_FPModule::isSerialCOSType(static_cast<_COSAPI_COSTYPE>(capacity));
            break;
        }
        case 7: {
            // Secure-connection records: ten items cut from the buffer at
            // fuzzed lengths (a null item with a length among them).
            const uint8_t* items[10];
            size_t lens[10];
            size_t at = 0;
            fuzz::Exact src(buf);
            for (size_t i = 0; i < 10; ++i) {
                // Each requested length is buf[i] % 48, taken from the first ten bytes, or 0 past
                // the end. Those same bytes are also the start of the data being cut.
                const size_t want = i < buf.size() ? buf[i] % 48 : 0;
                const size_t n = std::min(want, src.n - std::min(at, src.n));
                // Items 8 and 9 reuse flag bits 0 and 1. A null item keeps the requested length
                // but consumes no bytes. Otherwise items are consecutive slices. For example, a
                // buffer starting 0x05 with flags 0 gives item 0 = buf[0..4], length 5.
                items[i] = (flags >> (i % 8)) & 1 ? nullptr : src.p.get() + std::min(at, src.n);
                lens[i] = ((flags >> (i % 8)) & 1) ? want : n;
                if (items[i] != nullptr) at += n;
            }
            _COSAPI_SDCP_Handshake_Device* d = nullptr;
            // Each object is freed only when its constructor returns OK. Host and reconnect reuse
            // items 0-1 and item 2.
            if (COSAPI_SDCP_Handshake_Device_New(items[0], lens[0], items[1], lens[1], items[2], lens[2], items[3],
                                                 lens[3], items[4], lens[4], items[5], lens[5], items[6], lens[6],
                                                 items[7], lens[7], items[8], lens[8], items[9], lens[9],
                                                 &d) == COSRet::OK)
                (void)COSAPI_SDCP_Handshake_Device_Free(&d);
            _COSAPI_SDCP_Handshake_Host* hh = nullptr;
            if (COSAPI_SDCP_Handshake_Host_New(items[0], lens[0], items[1], lens[1], &hh) == COSRet::OK)
                (void)COSAPI_SDCP_Handshake_Host_Free(&hh);
            _COSAPI_SDCP_Reconnect_Device* rd = nullptr;
            if (COSAPI_SDCP_Reconnect_Device_New(items[2], lens[2], &rd) == COSRet::OK)
                (void)COSAPI_SDCP_Reconnect_Device_Free(&rd);
            break;
        }
        case 8: {
            // Log records: the buffer (to its first NUL) as a message and as
            // a dump's label, repeated past the end of a record when flag 1
            // (the cut among escapes and characters).
            const std::string once(buf.begin(), buf.end());
            std::string text = once;
            // With flag bit 0, the buffer is repeated until the text reaches at least 9000
            // characters. For example, a 4-byte buffer becomes 2250 copies, 9000 characters.
            if ((flags & 1) != 0 && !once.empty())
                while (text.size() < 9000) text += once;
            if (CommUtil_RecLog("fz", 4, "f", "g", 1, "%s", text.c_str()) != COMMUTIL_OK) __builtin_trap();
            // The label is cut at the first NUL, but the dumped data is the raw buffer, NULs
            // included. Both calls must return OK for any text.
            if (CommUtil_RecData("fz", 4, "f", "g", 1, text.c_str(), buf.data(), buf.size()) != COMMUTIL_OK)
                __builtin_trap();
            break;
        }
        default: {
            // Code tables: every 32-bit word of the buffer.
            for (size_t i = 0; i + 4 <= buf.size() && i < 256; i += 4) {
                // Big-endian assembly: for example, 80 00 00 0F becomes 0x8000000F.
                const uint32_t code = (static_cast<uint32_t>(buf[i]) << 24) | (buf[i + 1] << 16) | (buf[i + 2] << 8) |
                                      buf[i + 3];
                // Both lookups must give a string for every code, known or not. The two converters
                // are only run.
                if (COSCommon_GetCOSReturnString(code) == nullptr) __builtin_trap();
                if (COSCommon_GetDeviceReturnString(code) == nullptr) __builtin_trap();
                (void)COSCommon_DeviceIoRetConvert(code);
                (void)COSCommon_CommUtilRetConvert(code);
            }
            break;
        }
    }
    return 0;
}
