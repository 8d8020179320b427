// The process-wide holder of the driver's configuration, read from its JSON
// file on first use and rewritten (atomically) when the operation log grows.
//
// Threads: every framework thread reads the configuration through
// getCurConfig. The instance is made once (thread-safe) and never destroyed,
// and a configuration once handed out stays valid for the rest of the
// process: a thread still running at exit, or one holding the pointer while
// another reloads, never reads freed memory. The one part that changes after
// the load, the operation log (and the JSON text it is kept in), is read and
// written only through the calls below that take the manager's lock; a
// store that finds the file edited since replaces the held configuration
// with the file as it is now (the old one stays valid for its readers).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "DevConfigAll.h"

class ConfigManager {
public:
    // Never null.
    static ConfigManager* getInstance();

    // The held configuration, loaded first when none is held. 0 or the load's
    // code; ARGUMENTBAD for a null out pointer. A load that fails logs one
    // error record naming the file and the fault (what could not be read,
    // a size above 1 MiB, where the JSON breaks or text follows it, which
    // key is missing, of the wrong type, out of its range or given twice).
    unsigned int getCurConfig(DevConfigAll** out);
    // Loads the file; with force the held configuration is replaced (the old
    // one stays valid for whoever still reads it), without it a held
    // configuration makes this a no-op.
    unsigned int loadConfig(unsigned char force);
    // Writes the held configuration's JSON text to the file. When the file
    // was changed since it was read (an administrator's edit), it is read
    // again and the operation-log entries recorded since are added to it
    // instead: the held configuration becomes the file as it is now. A file
    // that was removed, no longer reads or no longer parses, or that is
    // reached along a way another user controls, is not written (a warning
    // naming the file and why; the entries stay in memory). The file is
    // found once and read and replaced through what was found (writeFile).
    unsigned int storeConfig();

    // Whether an operation-log entry has this operation (and, when serial is
    // not null, this device serial). False when no configuration can be had.
    bool hasOperation(const char* operation, const char* serial);
    // Puts a new operation-log entry first and writes the file; with
    // onlyIfAbsent nothing is done (0) when an entry with the operation is
    // already there. The check, the entry and the write are one step for
    // every other thread. 0, the append's code or the write's code.
    unsigned int recordOperation(const char* serial, const char* operation, bool onlyIfAbsent);

    // The file's text into buffer (NUL-terminated). A null buffer only
    // reports the size needed (file size + 1) in *length. A file of more
    // than 1 MiB is refused (FILE_SIZE_OVERFLOW), as by the load.
    unsigned int readFile(char* buffer, size_t* length);
    // Replaces the file with text: a temporary file in the same directory,
    // written whole and synced, then renamed over the file (mode and owner
    // of the old file are kept). The file is found once, by a walk that
    // follows a symbolic link at the path (the link stays: the regular file
    // at the end of its links is replaced, in its own directory) only where
    // no user but root could have changed the way (TrustedPath.h), and it is
    // replaced only while it is still the file found. A way that another
    // user controls, links that lead to nothing or to something else: not
    // written. A missing file is made, where no link leads to it and no other
    // user controls its directory. A failure is logged as a warning naming
    // the file and the step
    // that failed (or that another user controls). A rename whose directory
    // could not be synced counts as written, with a warning.
    unsigned int writeFile(const char* text);

    // Test seam (not exported): the file the manager reads and writes, and
    // dropping the held configuration (deleted at once: only while no other
    // thread uses it). Production code never calls these.
    static void setConfigPathForTesting(const std::string& path);
    static std::string getConfigPath();
    // The path as log records name it: with single slashes (the fixed path
    // has a doubled one).
    static std::string getConfigPathShown();
    void resetForTesting();

private:
    ConfigManager() = default;
    ~ConfigManager() = delete;
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    unsigned int loadLocked(bool force);
    unsigned int storeLocked();
    unsigned int storeHeldLocked();
    static void warnOfBiosFingers(const DevConfigAll& config);
    bool hasOperationLocked(const char* operation, const char* serial) const;

    std::mutex m_mutex;  // guards m_config, m_replaced and the operation log
    DevConfigAll* m_config = nullptr;
    std::vector<DevConfigAll*> m_replaced;  // replaced by a forced load or a reread, kept
    std::string m_loadedText;  // the file's text as m_config was read from it or last wrote it
    size_t m_storedOpLogs = 0;  // how many of m_config's operation-log entries the file holds
};
