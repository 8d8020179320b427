// The process-wide holder of the driver's configuration, read from its JSON
// file on first use and rewritten (atomically) when the operation log grows.
#pragma once

#include <cstddef>
#include <string>

#include "DevConfigAll.h"

class ConfigManager {
public:
    static ConfigManager* getInstance();

    // The held configuration, loaded first when none is held. 0 or the load's
    // code; ARGUMENTBAD for a null out pointer.
    unsigned int getCurConfig(DevConfigAll** out);
    // Loads the file; with force the held configuration is dropped first,
    // without it a held configuration makes this a no-op.
    unsigned int loadConfig(unsigned char force);
    // Writes the held configuration's JSON text to the file.
    unsigned int storeConfig();

    // The file's text into buffer (NUL-terminated). A null buffer only
    // reports the size needed (file size + 1) in *length.
    unsigned int readFile(char* buffer, size_t* length);
    // Replaces the file with text: a temporary file in the same directory,
    // written whole and synced, then renamed over the file (mode and owner
    // of the old file are kept).
    unsigned int writeFile(const char* text);

    // Test seam (not exported): the file the manager reads and writes, and
    // dropping the held configuration. Production code never calls these.
    static void setConfigPathForTesting(const std::string& path);
    static std::string getConfigPath();
    void resetForTesting();

private:
    ConfigManager() = default;
    ~ConfigManager();
    friend struct ConfigManagerCollector;

    DevConfigAll* m_config = nullptr;
};
