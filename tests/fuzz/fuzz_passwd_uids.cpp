// The driver's password-file reader (vxbio_get_possible_uids): the uids whose
// framework features the first-open clean-up checks, read from the file the
// input gives, through the two-call pattern with the room the input asks for.
//
// Oracle: the target's own reading of the same bytes, line by line: uid 0
// and every uid of 1000 or more but 65534; the uid is the third field (1 to
// 63 decimal digits, trailing CR removed, at most 2^31 - 1); the name field
// before it at most 255 bytes; a line of more than 1023 bytes (without its
// newline) or with a NUL byte in it is skipped whole, and never takes its
// neighbours with it.
//
// Input:
//   byte 0  room of the second call: 0 the size the first call reported,
//           1..255 that many uids less than it (at least 0)
//   rest    the password file
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "FuzzCommon.h"
#include "FuzzScratch.h"
#include "vxbio_db.h"

using fuzz::Bytes;

namespace {

const std::string& passwdFile() {
    static const std::string path = fuzz::scratch("fuzz-passwd").path() + "/passwd";
    return path;
}

bool expectedUid(const std::string& line, int& uid) {
    const size_t c1 = line.find(':');
    if (c1 == std::string::npos || c1 > 255) return false;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos) return false;
    const size_t c3 = line.find(':', c2 + 1);
    std::string field = line.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
    while (!field.empty() && (field.back() == '\r' || field.back() == '\n')) field.pop_back();
    if (field.empty() || field.size() > 63) return false;
    unsigned long long value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        if (value <= 0x7FFFFFFFULL) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0x7FFFFFFFULL) return false;
    uid = static_cast<int>(value);
    return uid == 0 || (uid >= 1000 && uid != 65534);
}

std::vector<int> expected(const Bytes& file) {
    std::vector<int> out;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = start;
        while (end < file.size() && file[end] != '\n') ++end;
        const std::string line(file.begin() + static_cast<std::ptrdiff_t>(start),
                               file.begin() + static_cast<std::ptrdiff_t>(end));
        int uid = 0;
        if (line.size() <= 1023 && line.find('\0') == std::string::npos && expectedUid(line, uid))
            out.push_back(uid);
        start = end + 1;
    }
    return out;
}

std::vector<Bytes> seeds() {
    auto seed = [](uint8_t room, const std::string& text) {
        Bytes b = {room};
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    std::vector<Bytes> out;
    out.push_back(seed(0,
                       "root:x:0:0:root:/root:/bin/bash\n"
                       "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                       "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                       "user:x:1000:1000:User,,,:/home/user:/bin/bash\n"
                       "other:x:1001:1001::/home/other:/bin/sh"));
    out.push_back(seed(1, "a:x:1000:1\r\nb:x:2000\nc::3000:\n" + std::string(1100, 'l') + "\nd:x:1002:1\n"));
    // A NUL inside one line: the next line is read as a line of its own.
    out.push_back(seed(0, std::string("root:x:0:0\0junk\n", 16) + "user:x:1000:1000::/home/user:/bin/sh\n"));
    out.push_back(seed(2, "big:x:2147483647:1\nbigger:x:2147483648:1\nlead:x:0001000:1\n"));
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t room = in.u8();
    const Bytes file = in.rest();
    fuzz::writeFile(passwdFile(), file);
    vxbio_db_set_passwd_path(passwdFile().c_str());

    const std::vector<int> want = expected(file);
    size_t n = 12345;
    if (vxbio_get_possible_uids(nullptr, &n) != 0) std::abort();
    if (n != want.size()) std::abort();

    const size_t less = room == 0 ? 0 : room;
    const size_t cap = less > n ? 0 : n - less;
    fuzz::Exact buf(Bytes(cap * sizeof(int), 0xA5));
    size_t got = cap;
    const uint32_t rc = vxbio_get_possible_uids(reinterpret_cast<int*>(buf.p.get()), &got);
    if (cap < n) {
        if (rc != COSRet::BUFFER_TOO_SMALL || got != n) std::abort();
    } else {
        if (rc != 0 || got != n) std::abort();
        for (size_t i = 0; i < n; ++i) {
            int uid = 0;
            std::memcpy(&uid, buf.p.get() + i * sizeof(int), sizeof(int));
            if (uid != want[i]) std::abort();
        }
    }
    return 0;
}
