// Shared pieces of the fuzz targets: a front-to-back input reader, the frame
// builders of the vendor-class USB binding (tag frame, module frame, cascade
// pieces), a scripted transport registered as a user device type, and the
// seed writer every target offers (FUZZ_WRITE_SEEDS=<dir> writes the target's
// seeds there and exits, so no binary corpus is kept in the tree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CommLogSeam.h"
#include "CommUtil_CRC.h"
#include "DeviceIo.h"
#include "crypto/CommUtil_Crypto.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Reads the input from the front; past the end every read gives zeros, so a
// short input is simply a run with default choices.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_p(data), m_n(size) {}
    size_t left() const { return m_n; }
    uint8_t u8() {
        if (m_n == 0) return 0;
        --m_n;
        return *m_p++;
    }
    uint16_t be16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
    uint32_t be32() { return (static_cast<uint32_t>(be16()) << 16) | be16(); }
    Bytes bytes(size_t n) {
        if (n > m_n) n = m_n;
        Bytes b(m_p, m_p + n);
        m_p += n;
        m_n -= n;
        return b;
    }
    Bytes rest() { return bytes(m_n); }

private:
    const uint8_t* m_p;
    size_t m_n;
};

// The input of the case-table targets: byte 0 picks the case, byte 1 its
// option bits, bytes 2-3 a BE16 capacity, the rest is the case's data.
struct CaseInput {
    uint8_t what;
    uint8_t flags;
    size_t capacity;
    Bytes buf;
};

inline CaseInput readCaseInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t what = in.u8();
    const uint8_t flags = in.u8();
    const size_t capacity = in.be16();
    return CaseInput{what, flags, capacity, in.rest()};
}

// Exactly sized heap copy, so that a read one byte past the end is caught.
struct Exact {
    explicit Exact(const Bytes& b) : p(new uint8_t[b.empty() ? 1 : b.size()]), n(b.size()) {
        if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    }
    std::unique_ptr<uint8_t[]> p;
    size_t n;
};

inline void putBe16(Bytes& out, size_t v) {
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// One operation of a scripted run: the operation byte, its argument, then
// its answers, each a kind byte, a big-endian 16-bit length and the bytes.
inline Bytes op(uint8_t o, uint8_t arg, const std::vector<std::pair<uint8_t, Bytes>>& answers) {
    Bytes s = {o, arg, static_cast<uint8_t>(answers.size())};
    for (const auto& a : answers) {
        s.push_back(a.first);
        putBe16(s, a.second.size());
        append(s, a.second);
    }
    return s;
}

const uint8_t kVxrdC0[5] = {0x56, 0x58, 0x52, 0x44, 0xC0};
const uint8_t kVxrdC1[5] = {0x56, 0x58, 0x52, 0x44, 0xC1};

// The fixed 16-byte key and IV of the keyed runs.
const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kIv[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                         0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};

// "VXRD" C0 | BE16 P | payload (the length field keeps the low 16 bits).
inline Bytes tagFrame(const Bytes& payload) {
    Bytes f(kVxrdC0, kVxrdC0 + 5);
    putBe16(f, payload.size());
    append(f, payload);
    return f;
}

// EF 01 FF FF 00 | flag | BE16 N | body | CRC-16 (high byte first); the body
// is SM4-CBC/PKCS#7 encrypted under kKey/kIv when `encrypt`.
inline Bytes moduleFrame(const Bytes& body, bool encrypt) {
    Bytes sent = body;
    if (encrypt) {
        // PKCS#7 by hand, so that an empty body encrypts to one block too.
        Bytes padded = body;
        padded.insert(padded.end(), 16 - body.size() % 16, static_cast<uint8_t>(16 - body.size() % 16));
        sent.assign(padded.size(), 0);
        size_t n = sent.size();
        if (CommUtil_sm4_cbc(kKey, kIv, padded.data(), padded.size(), sent.data(), &n, 0, 1) != 0) n = 0;
        sent.resize(n);
    }
    Bytes f = {0xEF, 0x01, 0xFF, 0xFF, 0x00, static_cast<uint8_t>(encrypt ? 0x01 : 0x00)};
    putBe16(f, sent.size());
    append(f, sent);
    putBe16(f, CommUtil_CRC16(sent.data(), sent.size(), 0));
    return f;
}

// Lock-module packet EF 01 | address | id | BE16 M | content | BE16 sum.
inline Bytes lockPacket(uint8_t id, const Bytes& content) {
    Bytes p = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, id};
    putBe16(p, content.size() + 2);
    append(p, content);
    uint32_t sum = 0;
    for (size_t i = 6; i < p.size(); ++i) sum += p[i];
    putBe16(p, sum & 0xFFFF);
    return p;
}

// Splits the payload of a tag frame into cascade pieces: "VXRD" C1 | BE16 n |
// piece ... and a last "VXRD" C0 | BE16 n | piece. Piece sizes come from
// `sizes` (cycled; 0 counts as 1).
inline std::vector<Bytes> cascadePieces(const Bytes& payload, const Bytes& sizes) {
    std::vector<Bytes> out;
    size_t off = 0, k = 0;
    do {
        size_t n = sizes.empty() ? 53 : sizes[k++ % sizes.size()];
        if (n == 0) n = 1;
        if (n > payload.size() - off) n = payload.size() - off;
        const bool last = off + n >= payload.size();
        Bytes c(last ? kVxrdC0 : kVxrdC1, (last ? kVxrdC0 : kVxrdC1) + 5);
        putBe16(c, n);
        c.insert(c.end(), payload.begin() + static_cast<long>(off), payload.begin() + static_cast<long>(off + n));
        out.push_back(std::move(c));
        off += n;
    } while (off < payload.size());
    return out;
}

// The HID key binding's reports of one answer (64-byte reports): "VXRD" id
// BE16 T data..., "VXRD" seq data..., then the acknowledgement report.
inline std::vector<Bytes> hidReports(uint8_t id, const Bytes& answer) {
    constexpr size_t kReport = 64;
    std::vector<Bytes> out;
    Bytes r = {'V', 'X', 'R', 'D', id};
    putBe16(r, answer.size());
    size_t sent = answer.size() < kReport - r.size() ? answer.size() : kReport - r.size();
    r.insert(r.end(), answer.begin(), answer.begin() + static_cast<long>(sent));
    r.resize(kReport, 0);
    out.push_back(r);
    for (uint8_t seq = 0; sent < answer.size(); ++seq) {
        Bytes next = {'V', 'X', 'R', 'D', seq};
        const size_t room = kReport - next.size();
        const size_t take = answer.size() - sent < room ? answer.size() - sent : room;
        next.insert(next.end(), answer.begin() + static_cast<long>(sent),
                    answer.begin() + static_cast<long>(sent + take));
        next.resize(kReport, 0);
        out.push_back(next);
        sent += take;
    }
    Bytes ack = {'V', 'X', 'R', 'D'};
    ack.resize(kReport, 0);
    out.push_back(ack);
    return out;
}

// ---------------------------------------------------------------------------
// Scripted transport. Every read (mode 2 or 4) takes the next scripted item:
// a DeviceIo code, or bytes handed over whole (BUFFER_TOO_SMALL when the
// host's buffer is shorter). An empty script reads as a time-out. Writes are
// counted and may be scripted to fail.
struct ReadItem {
    uint32_t code = 0;
    Bytes bytes;
};

struct Script {
    std::deque<ReadItem> reads;
    std::deque<uint32_t> writeFailures;
    size_t writes = 0;
    size_t readCalls = 0;
    void clear() {
        reads.clear();
        writeFailures.clear();
        writes = 0;
        readCalls = 0;
    }
};

inline Script& script() {
    static Script s;
    return s;
}

// DeviceIo codes a scripted read or write may fail with.
inline uint32_t deviceIoCode(uint8_t selector) {
    static const uint32_t kCodes[] = {0x80000003, 0x80000013, 0x80000006, 0x80000002,
                                      0x8000000C, 0x80000001, 0x80000017, 0xFFFFFFFF};
    return kCodes[selector % (sizeof(kCodes) / sizeof(kCodes[0]))];
}

// FUZZ_TRACE=1 prints one line per traced call (to check that seeds reach
// the decoders).
inline void trace(const char* what, uint32_t ret) {
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "trace %s -> 0x%08X\n", what, ret);
}

namespace detail {
inline uint32_t enumDevice(const _cosDeviceContext*, char* buffer, size_t* ioLength, size_t* outCount) {
    static const char kList[] = "fuzz\0";
    if (ioLength == nullptr || outCount == nullptr) return 0x80000002;
    *outCount = 1;
    if (buffer == nullptr || *ioLength < sizeof(kList)) {
        *ioLength = sizeof(kList);
        return buffer == nullptr ? 0 : 0x80000006;
    }
    std::memcpy(buffer, kList, sizeof(kList));
    *ioLength = sizeof(kList);
    return 0;
}
inline uint32_t connect(const char*, const _cosDeviceContext*, void** out) {
    *out = &script();
    return 0;
}
inline uint32_t disconnect(void*, const _cosDeviceContext*) { return 0; }
inline uint32_t sendCmd(void*, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                        size_t* ioOutLength) {
    Script& s = script();
    const uint32_t mode = control != nullptr ? control->mode : 0;
    if (mode != DEVCTX_MODE_READ && mode != DEVCTX_MODE_INTERRUPT_READ) {
        if (in == nullptr && inLength > 0) return 0x80000002;
        ++s.writes;
        trace("write", static_cast<uint32_t>(inLength));
        if (!s.writeFailures.empty()) {
            const uint32_t code = s.writeFailures.front();
            s.writeFailures.pop_front();
            if (code != 0) return code;
        }
        if (mode == DEVCTX_MODE_WRITE) return 0;
    }
    ++s.readCalls;
    trace(mode == DEVCTX_MODE_INTERRUPT_READ ? "interrupt read" : "read", static_cast<uint32_t>(s.reads.size()));
    if (ioOutLength == nullptr) return 0x80000002;
    if (s.reads.empty()) return 0x80000013;
    ReadItem item = std::move(s.reads.front());
    s.reads.pop_front();
    if (item.code != 0) return item.code;
    if (item.bytes.size() > *ioOutLength) {
        *ioOutLength = item.bytes.size();
        return 0x80000006;
    }
    if (out == nullptr) return 0x80000002;
    if (!item.bytes.empty()) std::memcpy(out, item.bytes.data(), item.bytes.size());
    *ioOutLength = item.bytes.size();
    return 0;
}
inline uint32_t reset(void*, const _deviceContext*, byte*, size_t*) { return 0; }
}  // namespace detail

constexpr uint32_t kFuzzDeviceType = 0x70;

// The connected handle of the scripted transport (registered once).
inline _deviceIoHandle* device() {
    static _deviceIoHandle* handle = [] {
        static const _deviceFuncList list = {detail::enumDevice, detail::connect, detail::disconnect,
                                             detail::sendCmd, detail::reset};
        if (DeviceIo_AddUserDeviceType(kFuzzDeviceType, &list) != 0) std::abort();
        _COSAPI_ENUM_ELEMENT e{};
        e.type = kFuzzDeviceType;
        std::strcpy(e.name, "fuzz");
        _deviceIoHandle* h = nullptr;
        if (DeviceIo_Connect_Ex(&e, nullptr, &h) != 0 || h == nullptr) std::abort();
        return h;
    }();
    return handle;
}

// Runs the operations of one input (at most 16, until the input ends): each
// reads its op and argument bytes, has `queue(in)` script its answers and
// `run(op, arg)` make the call.
template <class Queue, class Run>
void runOperations(Reader& in, Queue queue, Run run) {
    Script& s = script();
    for (int ops = 0; in.left() > 0 && ops < 16; ++ops) {
        s.clear();
        const uint8_t op = in.u8();
        const uint8_t arg = in.u8();
        queue(in);
        const uint32_t ret = run(op, arg);
        trace(std::to_string(op).c_str(), ret);
    }
    s.clear();
}

// ---------------------------------------------------------------------------
// Seeds: FUZZ_WRITE_SEEDS=<dir> makes the target write `seeds` as files
// seed-<n> into <dir> and exit.
inline void writeSeedsIfAsked(const std::vector<Bytes>& seeds) {
    const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
    if (dir == nullptr || *dir == '\0') return;
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(dir) + "/seed-" + std::to_string(i);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::exit(1);
        if (!seeds[i].empty()) std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
        std::fclose(f);
    }
    std::exit(0);
}

}  // namespace fuzz

namespace fuzz {
// The library's log records are built in full and then dropped: millions of
// runs would flood the machine's log, and a log daemon that falls behind
// would make the runs wait on it.
inline void quietLogs() { commlog::discardForTesting(true); }
}  // namespace fuzz

// Defines the fuzzer's initialiser, which writes the seeds made by SEEDFN()
// when FUZZ_WRITE_SEEDS is set, and quiets the library's log records.
#define FUZZ_SEEDS(SEEDFN)                                \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {  \
        fuzz::quietLogs();                                \
        fuzz::writeSeedsIfAsked(SEEDFN());                \
        return 0;                                         \
    }
