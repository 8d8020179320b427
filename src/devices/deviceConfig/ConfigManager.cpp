#include "ConfigManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "COSCommon.h"
#include "vxbio_log.h"

#ifndef VXBIO_CONFIG_PATH
#define VXBIO_CONFIG_PATH "/usr/lib/biometric-authentication/drivers/q614//com.vexorindo.q614.json"
#endif

namespace {

std::string& configPath()
{
    static std::string path = VXBIO_CONFIG_PATH;
    return path;
}

ConfigManager* g_instance = nullptr;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads exactly `length` bytes; false on an error or an early end of file.
bool readAll(int fd, char* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Deletes the singleton (and its configuration) when the library is unloaded
// or the process ends.
struct ConfigManagerCollector {
    ~ConfigManagerCollector()
    {
        delete g_instance;
        g_instance = nullptr;
    }
};
static ConfigManagerCollector g_collector;

ConfigManager* ConfigManager::getInstance()
{
    if (g_instance == nullptr) g_instance = new (std::nothrow) ConfigManager();
    return g_instance;
}

ConfigManager::~ConfigManager()
{
    delete m_config;
}

void ConfigManager::setConfigPathForTesting(const std::string& path)
{
    configPath() = path;
}

std::string ConfigManager::getConfigPath()
{
    return configPath();
}

void ConfigManager::resetForTesting()
{
    delete m_config;
    m_config = nullptr;
}

unsigned int ConfigManager::getCurConfig(DevConfigAll** out)
{
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    unsigned rc = loadConfig(0);
    if (rc != COSRet::OK) return rc;
    *out = m_config;
    return COSRet::OK;
}

unsigned int ConfigManager::loadConfig(unsigned char force)
{
    if (force) {
        delete m_config;
        m_config = nullptr;
    }
    if (m_config != nullptr) return COSRet::OK;

    // Size, then read; a file that grows in between is sized again (a few
    // times at most, so a file that keeps changing ends in an error).
    std::vector<char> buffer;
    unsigned rc = COSRet::FILE_NOT_FOUND;
    for (int attempt = 0; attempt < 3; ++attempt) {
        size_t length = 0;
        rc = readFile(nullptr, &length);
        if (rc != COSRet::OK) return rc;
        buffer.assign(length, '\0');
        rc = readFile(buffer.data(), &length);
        if (rc != COSRet::BUFFER_TOO_SMALL) break;
    }
    if (rc != COSRet::OK) return rc;

    std::unique_ptr<DevConfigAll> config(new (std::nothrow) DevConfigAll());
    if (!config) return COSRet::HOST_MEMORY;
    rc = config->parseJson(buffer.data());
    if (rc != COSRet::OK) return rc;
    VXBIO_LOG("readed config: %s", config->getJSON().c_str());
    m_config = config.release();
    return COSRet::OK;
}

unsigned int ConfigManager::storeConfig()
{
    VXBIO_LOG_ENTER();
    unsigned rc;
    if (m_config == nullptr) {
        VXBIO_LOG("device config not inited");
        rc = COSRet::IN_DATA_INVALID;
    } else {
        std::string text = m_config->getJSON();
        rc = writeFile(text.c_str());
        if (rc == COSRet::OK) VXBIO_LOG("written config: %s", text.c_str());
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

unsigned int ConfigManager::readFile(char* buffer, size_t* length)
{
    VXBIO_LOG_ENTER();
    unsigned rc = COSRet::OK;
    do {
        if (length == nullptr) {
            rc = COSRet::ARGUMENTBAD;
            break;
        }
        // Non-blocking, so that a FIFO in the file's place is refused below
        // instead of waiting for a writer; reads of a regular file ignore it.
        Fd f(::open(configPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            rc = COSRet::FILE_NOT_FOUND;
            break;
        }
        size_t size = static_cast<size_t>(st.st_size);
        if (buffer == nullptr) {
            *length = size + 1;
            break;
        }
        if (*length < size + 1) {
            *length = size + 1;
            rc = COSRet::BUFFER_TOO_SMALL;
            break;
        }
        // A file that shrinks while it is read ends the read with an error
        // instead of waiting for bytes that never come.
        if (!readAll(f.fd, buffer, size)) {
            rc = COSRet::FILE_NOT_FOUND;
            break;
        }
        buffer[size] = '\0';
    } while (false);
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

unsigned int ConfigManager::writeFile(const char* text)
{
    VXBIO_LOG_ENTER();
    unsigned rc = COSRet::OK;
    do {
        if (text == nullptr) {
            rc = COSRet::ARGUMENTBAD;
            break;
        }
        const std::string path = configPath();
        std::string dir = ".";
        size_t slash = path.find_last_of('/');
        if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);

        // The new text goes to a temporary file beside the old one, which is
        // replaced by a rename only once the new text is safely on disk: a
        // crash leaves either the old file or the new one, never a torn one.
        std::string tmpl = path + ".XXXXXX";
        std::vector<char> tmpName(tmpl.begin(), tmpl.end());
        tmpName.push_back('\0');
        int fd = ::mkstemp(tmpName.data());
        if (fd < 0) {
            rc = COSRet::FILE_NOT_FOUND;
            break;
        }
        Fd f(fd);
        bool ok = true;
        struct stat old {};
        if (::stat(path.c_str(), &old) == 0) {
            ok = ::fchmod(fd, old.st_mode & 07777) == 0;
            if (ok && ::fchown(fd, old.st_uid, old.st_gid) != 0) ok = false;
        } else {
            ok = ::fchmod(fd, 0644) == 0;
        }
        ok = ok && writeAll(fd, text, strlen(text)) && ::fsync(fd) == 0;
        if (ok) {
            ok = ::close(f.fd) == 0;
            f.fd = -1;
        }
        ok = ok && ::rename(tmpName.data(), path.c_str()) == 0;
        if (!ok) {
            ::unlink(tmpName.data());
            rc = COSRet::FILE_NOT_FOUND;
            break;
        }
        Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.fd >= 0) (void)::fsync(d.fd);
    } while (false);
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Operation-log flags.
#include "vxbio_ops.h"

bool VXBio_Util_GetCustomFlag(const char* operation)
{
    VXBIO_LOG_ENTER();
    bool found = false;
    DevConfigAll* config = nullptr;
    ConfigManager* manager = ConfigManager::getInstance();
    unsigned rc = manager == nullptr ? static_cast<unsigned>(COSRet::HOST_MEMORY) : manager->getCurConfig(&config);
    if (rc == COSRet::OK && operation != nullptr) {
        for (size_t i = 0; i < config->getOpLogCount() && !found; ++i)
            found = config->getOpLog(i)->getOperation() == operation;
    }
    VXBIO_LOG_LEAVE(rc);
    return found;
}

void VXBio_Util_SetCustomFlag(const char* operation)
{
    VXBIO_LOG_ENTER();
    DevConfigAll* config = nullptr;
    ConfigManager* manager = ConfigManager::getInstance();
    unsigned rc = manager == nullptr ? static_cast<unsigned>(COSRet::HOST_MEMORY) : manager->getCurConfig(&config);
    if (rc == COSRet::OK && operation != nullptr && !VXBio_Util_GetCustomFlag(operation)) {
        rc = config->appendOpLog("0000000000000000", operation);
        if (rc == COSRet::OK) rc = manager->storeConfig();
    }
    VXBIO_LOG_LEAVE(rc);
}

bool VXBio_Util_GetUpdateFWFlag()
{
    return VXBio_Util_GetCustomFlag("update_firmware");
}

void VXBio_Util_SetUpdateFWFlag()
{
    VXBio_Util_SetCustomFlag("update_firmware");
}

bool VXBio_Util_GetDownloadFWFlag()
{
    return VXBio_Util_GetCustomFlag("download_firmware");
}

void VXBio_Util_SetDownloadFWFlag()
{
    VXBio_Util_SetCustomFlag("download_firmware");
}
