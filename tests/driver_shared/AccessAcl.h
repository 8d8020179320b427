// Access ACLs for the tests of the driver's walks: a directory whose mode
// shows only root's group, but whose ACL lets a named user or group write.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <string>

namespace accessacl {

// Gives `path` an access ACL as "setfacl -m u:ID:rwx" (or g:ID:rwx) would:
// the owner's, the group's and the others' entries from its mode, the named
// entry, and a mask that lets it write. Written in the kernel's form: a
// little-endian version 2, then (tag, permission, id) entries in order.
inline bool letWrite(const std::string& path, bool user, uint32_t id)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    std::string acl;
    auto put = [&acl](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto entry = [&put](uint16_t tag, uint16_t perm, uint32_t who) {
        put(tag, 2);
        put(perm, 2);
        put(who, 4);
    };
    const uint32_t none = 0xFFFFFFFFu;
    put(2, 4);
    entry(0x01, (st.st_mode >> 6) & 7, none);  // the owner
    if (user) entry(0x02, 7, id);
    entry(0x04, (st.st_mode >> 3) & 7, none);  // the owning group
    if (!user) entry(0x08, 7, id);
    entry(0x10, 7, none);               // the mask
    entry(0x20, st.st_mode & 7, none);  // others
    return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

}  // namespace accessacl
