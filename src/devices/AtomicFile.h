// Replacing a file so that a crash leaves either the old content or the new,
// never a torn file: the new bytes go to a fresh temporary file beside the
// target (mkstemp, O_EXCL), which gets its permissions, is written in full
// and synced, then renamed over the target; the directory is synced last.
// Every step is checked. Used by the driver's configuration file and the
// local finger store.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace atomicfile {

struct Options {
    // Permissions of the new file.
    mode_t mode = 0600;
    // When the target exists, its permissions and owner carry over instead.
    bool keepExistingModeAndOwner = false;
};

enum class Result {
    Written,
    CannotCreate,  // no temporary file could be made beside the target
    Failed,        // a later step failed; the target is unchanged unless
                   // only the directory sync failed
};

Result replace(const std::string& path, const void* data, size_t length, const Options& options);

}  // namespace atomicfile
