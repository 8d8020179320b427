// The composite disk-name parser (COSAPI_Inner_GetDiskSeperateNames: x&A&y&B&N...#C
// into A, B, C and the number N) with part buffers of the sizes the input
// asks for, and the comparison of two such names
// (VX_COSAPI_Inner_IsDiskNameNeedUpdate) built on it.
//
// Oracle: the target's own split of the same text: A between the first and
// second '&', B between the third and fourth, C behind the first '#' after
// the fourth '&', N the decimal number (strtoll's reading) right behind the
// fourth '&'. A part is copied with its NUL or BUFFER_TOO_SMALL; nothing is
// written past a buffer. Two names are the same disk when A, B and C agree,
// and then the new one is newer when its number is larger.
//
// Input:
//   bytes 0-2  capacities of the A, B and C buffers
//   byte 3     length of the first name (the second is the rest)
//   rest       the two names
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "COSAPIInternal.h"
#include "COSCommon.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

struct Split {
    uint32_t rc = COSRet::OK;
    std::string a, b, c;
    long long n = 0;
};

// rc: DEVNAME_PARSE_FAIL without four '&' and a '#' after the fourth,
// ARGUMENTBAD when no number stands after the fourth '&'.
Split split(const std::string& name) {
    Split s;
    size_t amp[4];
    size_t from = 0;
    for (size_t& a : amp) {
        a = name.find('&', from);
        if (a == std::string::npos) {
            s.rc = COSRet::DEVNAME_PARSE_FAIL;
            return s;
        }
        from = a + 1;
    }
    const size_t hash = name.find('#', amp[3] + 1);
    if (hash == std::string::npos) {
        s.rc = COSRet::DEVNAME_PARSE_FAIL;
        return s;
    }
    const char* digits = name.c_str() + amp[3] + 1;
    char* end = nullptr;
    errno = 0;
    s.n = std::strtoll(digits, &end, 10);
    if (end == digits) {
        s.rc = COSRet::ARGUMENTBAD;
        return s;
    }
    s.a = name.substr(amp[0] + 1, amp[1] - amp[0] - 1);
    s.b = name.substr(amp[2] + 1, amp[3] - amp[2] - 1);
    s.c = name.substr(hash + 1);
    return s;
}

void checkParse(const std::string& name, size_t capA, size_t capB, size_t capC) {
    const Split want = split(name);
    fuzz::Exact a(Bytes(capA, 0xA5)), b(Bytes(capB, 0xA5)), c(Bytes(capC, 0xA5));
    size_t n = 0;
    const uint32_t rc = COSAPI_Inner_GetDiskSeperateNames(name.c_str(), reinterpret_cast<char*>(a.p.get()), capA,
                                                          reinterpret_cast<char*>(b.p.get()), capB,
                                                          reinterpret_cast<char*>(c.p.get()), capC, &n);
    if (want.rc != COSRet::OK) {
        if (rc != want.rc) std::abort();
        return;
    }
    const bool fits = want.a.size() < capA && want.b.size() < capB && want.c.size() < capC;
    if (!fits) {
        if (rc != COSRet::BUFFER_TOO_SMALL) std::abort();
        return;
    }
    if (rc != COSRet::OK) std::abort();
    if (want.a != reinterpret_cast<const char*>(a.p.get()) || want.b != reinterpret_cast<const char*>(b.p.get()) ||
        want.c != reinterpret_cast<const char*>(c.p.get()))
        std::abort();
    // The number as the unsigned size the caller compares (saturated
    // readings of out-of-range numbers included).
    if (want.n >= 0 && n != static_cast<size_t>(want.n)) std::abort();
}

void checkCompare(const std::string& oldName, const std::string& newName) {
    const Split o = split(oldName), n = split(newName);
    uint8_t same = 9, newer = 9;
    const uint32_t rc = VX_COSAPI_Inner_IsDiskNameNeedUpdate(oldName.c_str(), newName.c_str(), &same, &newer);
    // Parts that do not fit the comparison's 512-byte buffers make the name
    // unreadable.
    auto readable = [](const Split& s) {
        return s.rc == COSRet::OK && s.a.size() < 512 && s.b.size() < 512 && s.c.size() < 512;
    };
    if (!readable(o) || !readable(n)) {
        if (rc == COSRet::OK) std::abort();
        return;
    }
    if (rc != COSRet::OK) std::abort();
    const bool wantSame = o.a == n.a && o.b == n.b && o.c == n.c;
    if (same != (wantSame ? 1 : 0)) std::abort();
    if (!wantSame && newer != 0) std::abort();
    if (wantSame && o.n >= 0 && n.n >= 0 && newer != (o.n < n.n ? 1 : 0)) std::abort();
}

std::vector<Bytes> seeds() {
    auto seed = [](uint8_t ca, uint8_t cb, uint8_t cc, const std::string& one, const std::string& two) {
        Bytes s = {ca, cb, cc, static_cast<uint8_t>(one.size())};
        s.insert(s.end(), one.begin(), one.end());
        s.insert(s.end(), two.begin(), two.end());
        return s;
    };
    std::vector<Bytes> out;
    out.push_back(seed(64, 64, 64, "usb&VXRD&disk&FPDISK&3#0001", "usb&VXRD&disk&FPDISK&4#0001"));
    out.push_back(seed(4, 7, 5, "x&VXRD&y&FPDISK&12#SN01", "x&VXRD&y&FPDISK&12#SN02"));
    out.push_back(seed(2, 2, 2, "&&&&#", "a&b&c&d&-5#e"));
    out.push_back(seed(40, 40, 40, "a&b&c&d&99999999999999999999999#e", "a&b&c&d&e#f"));
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const size_t capA = in.u8(), capB = in.u8(), capC = in.u8();
    const Bytes one = in.bytes(in.u8());
    const Bytes two = in.rest();
    // The parser reads C strings: a NUL ends the name.
    const std::string oldName = std::string(one.begin(), one.end()).c_str();
    const std::string newName = std::string(two.begin(), two.end()).c_str();
    checkParse(oldName, capA, capB, capC);
    checkParse(newName, capA, capB, capC);
    checkCompare(oldName, newName);
    return 0;
}
