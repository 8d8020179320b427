// Replacing a file so that a crash leaves either the old content or the new,
// never a torn file: the new bytes go to a fresh temporary file beside the
// target (O_EXCL, O_NOFOLLOW, close-on-exec, a random name), which gets its
// permissions, is written in full and synced, then renamed over the target;
// the directory is synced last. Every step is checked, and every step is
// taken inside the one directory descriptor: the target's directory is
// looked up once. Used by the driver's configuration file and the local
// finger store.
//
// What is replaced is the file that was there when the write began (the
// caller's, when it names one), or, where there was none, nothing: a new
// file is renamed in with RENAME_NOREPLACE (or linked in, where the file
// system takes no such rename), so that a file put in its place meanwhile
// is never written over. Either way the write then ends as Changed.
//
// A file written never gets the set-uid or set-gid bit, also where the file
// it replaces had one.
//
// The temporary file is named ".<target name>.tmp-XXXXXX" (six letters or
// digits). A write cut short by a crash leaves one behind; the next write to
// the same target removes such leftovers, and nothing else: only regular
// files of root's with exactly that name pattern, never a symbolic link (nor
// what it points to), a directory or another target's file. A write under
// way holds a write lock on its own temporary file, which only root can
// open for writing, so one writer never removes another's file in
// progress. No lock is ever waited for, and none is taken on the directory
// or the target: any user who can open those could hold it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace atomicfile {

struct Options {
    // Permissions of the new file.
    mode_t mode = 0600;
    // When the target exists, its permissions and owner carry over instead.
    bool keepExistingModeAndOwner = false;
    // The target is to be made: a file already under its name (one put
    // there since the caller found none) is left as it is (Changed).
    bool onlyNew = false;
};

enum class Result {
    Written,
    CannotCreate,  // no temporary file could be made beside the target
    Refused,       // the target is not a regular file (a symbolic link, a
                   // directory, ...): nothing is written
    Changed,       // the target is no longer the file the caller found:
                   // nothing is written
    Failed,        // a step before the rename failed: the target is unchanged
    NotDurable,    // the target holds the new bytes (the rename is done), but
                   // syncing or closing the directory failed: a crash may
                   // still bring the old file back
};

// The step that failed and its errno (0 when the step has none, as for a
// refused target).
struct Failure {
    const char* step = nullptr;
    int error = 0;
};

// "<step>: <error text>", or "<step>" alone; "" when nothing failed.
std::string describe(const Failure& failure);

// `failure`, when given, is set to the failed step (cleared on success).
Result replace(const std::string& path, const void* data, size_t length, const Options& options,
               Failure* failure = nullptr);

// The same inside a directory already open (any descriptor of it, O_PATH
// included): `name` is an entry of that directory. With `expected`, the
// entry must be that very file (device and inode), when the write starts and
// again just before the rename; otherwise nothing is written (Changed), and
// a missing target is not made.
Result replaceAt(int dirFd, const std::string& name, const void* data, size_t length, const Options& options,
                 const struct stat* expected, Failure* failure = nullptr);

}  // namespace atomicfile
