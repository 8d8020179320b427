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

#include "AtomicFile.h"
#include "COSCommon.h"
#include "JsonUtil.h"
#include "vxbio_log.h"

#ifndef VXBIO_CONFIG_PATH
#define VXBIO_CONFIG_PATH "/usr/lib/biometric-authentication/drivers/q614//com.vexorindo.q614.json"
#endif

namespace {

// Never destroyed, like the manager: a thread still working at exit may
// read it.
std::string& configPath()
{
    static std::string* const path = new std::string(VXBIO_CONFIG_PATH);
    return *path;
}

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

// Reads exactly `length` bytes; false on an error or an early end of file
// (errno 0).
bool readAll(int fd, char* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = 0;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// "<what>: <errno text>".
std::string withErrno(const char* what, int error)
{
    return std::string(what) + ": " + VXBio_ErrnoText(error).text;
}

const char* fileKind(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// readFile's work; `fault`, when given, says what went wrong for the log,
// and `got` how many bytes were read.
unsigned readConfigFile(const std::string& path, char* buffer, size_t* length, std::string* fault,
                        size_t* got = nullptr)
{
    std::string ignored;
    std::string& why = fault != nullptr ? *fault : ignored;
    if (length == nullptr) return COSRet::ARGUMENTBAD;
    // Non-blocking, so that a FIFO in the file's place is refused below
    // instead of waiting for a writer; reads of a regular file ignore it.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) {
        why = withErrno("cannot open it", errno);
        return COSRet::FILE_NOT_FOUND;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        why = withErrno("cannot look at it", errno);
        return COSRet::FILE_NOT_FOUND;
    }
    if (!S_ISREG(st.st_mode)) {
        why = std::string("it is ") + fileKind(st.st_mode) + ", not a regular file";
        return COSRet::FILE_NOT_FOUND;
    }
    size_t size = static_cast<size_t>(st.st_size);
    if (buffer == nullptr) {
        *length = size + 1;
        return COSRet::OK;
    }
    if (*length < size + 1) {
        *length = size + 1;
        return COSRet::BUFFER_TOO_SMALL;
    }
    // A file that shrinks while it is read ends the read with an error
    // instead of waiting for bytes that never come.
    if (!readAll(f.fd, buffer, size)) {
        why = errno != 0 ? withErrno("cannot read it", errno) : "it shrank while it was read";
        return COSRet::FILE_NOT_FOUND;
    }
    buffer[size] = '\0';
    if (got != nullptr) *got = size;
    return COSRet::OK;
}

// The top-level sections that differ between two configuration texts, by
// name only ("operation_logs (1 -> 2 entries)", "+bios_fingers" for a new
// one, "-uart_paths" for a removed one): what changed, without the values,
// which name users and modules. "none" when nothing did.
std::string changedSections(const char* beforeText, const char* afterText)
{
    using vxbio_json::Tree;
    Tree before(beforeText != nullptr ? cJSON_Parse(beforeText) : nullptr);
    Tree after(cJSON_Parse(afterText));
    if (!after) return "(unreadable)";
    std::string out;
    auto add = [&out](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    for (const cJSON* item = after->child; item != nullptr; item = item->next) {
        if (item->string == nullptr) continue;
        const cJSON* old = before ? cJSON_GetObjectItemCaseSensitive(before.get(), item->string) : nullptr;
        if (old == nullptr) {
            add(std::string("+") + item->string);
        } else if (!cJSON_Compare(old, item, 1)) {
            std::string what = item->string;
            if (cJSON_IsArray(old) && cJSON_IsArray(item))
                what += " (" + std::to_string(cJSON_GetArraySize(old)) + " -> " +
                        std::to_string(cJSON_GetArraySize(item)) + " entries)";
            add(what);
        }
    }
    for (const cJSON* item = before ? before->child : nullptr; item != nullptr; item = item->next) {
        if (item->string != nullptr && cJSON_GetObjectItemCaseSensitive(after.get(), item->string) == nullptr)
            add(std::string("-") + item->string);
    }
    return out.empty() ? "none" : out;
}

}  // namespace

ConfigManager* ConfigManager::getInstance()
{
    // Made in static storage on first use (thread-safe, nothing to allocate,
    // so never null) and never destroyed: framework threads may still read
    // the configuration while the process ends, and the memory goes with the
    // process.
    alignas(ConfigManager) static unsigned char storage[sizeof(ConfigManager)];
    static ConfigManager* const instance = new (storage) ConfigManager();
    return instance;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    delete m_config;
    m_config = nullptr;
}

unsigned int ConfigManager::getCurConfig(DevConfigAll** out)
{
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned rc = loadLocked(false);
    if (rc != COSRet::OK) return rc;
    *out = m_config;
    return COSRet::OK;
}

unsigned int ConfigManager::loadConfig(unsigned char force)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return loadLocked(force != 0);
}

unsigned int ConfigManager::loadLocked(bool force)
{
    if (force && m_config != nullptr) {
        // Other threads may still read the held one: it is kept, not deleted.
        try {
            m_replaced.push_back(m_config);
        } catch (const std::bad_alloc&) {
            return COSRet::HOST_MEMORY;
        }
        m_config = nullptr;
    }
    if (m_config != nullptr) return COSRet::OK;

    // A configuration the driver cannot take stops it from loading: the one
    // line an administrator sees says which file and what is wrong with it.
    const std::string path = configPath();
    auto refused = [&path](unsigned code, const std::string& fault) {
        VXBIO_LOG_ERROR("configuration %s refused: %s", path.c_str(), fault.c_str());
        return code;
    };

    // Size, then read; a file that grows in between is sized again (a few
    // times at most, so a file that keeps changing ends in an error).
    std::vector<char> buffer;
    std::string fault;
    size_t size = 0;
    unsigned rc = COSRet::FILE_NOT_FOUND;
    for (int attempt = 0; attempt < 3; ++attempt) {
        size_t length = 0;
        rc = readConfigFile(path, nullptr, &length, &fault);
        if (rc != COSRet::OK) return refused(rc, fault);
        buffer.assign(length, '\0');
        rc = readConfigFile(path, buffer.data(), &length, &fault, &size);
        if (rc != COSRet::BUFFER_TOO_SMALL) break;
    }
    if (rc == COSRet::BUFFER_TOO_SMALL) return refused(rc, "it kept growing while it was read");
    if (rc != COSRet::OK) return refused(rc, fault);

    std::unique_ptr<DevConfigAll> config(new (std::nothrow) DevConfigAll());
    if (!config) return refused(COSRet::HOST_MEMORY, "out of memory");
    rc = config->parseJson(buffer.data());
    if (rc != COSRet::OK) {
        fault = size == 0 ? std::string("the file is empty") : config->getParseFault();
        // The parser sees the text up to its first NUL byte.
        const size_t text = strlen(buffer.data());
        if (text < size) fault += "; a NUL byte at byte " + std::to_string(text) + ": the file is not text";
        return refused(rc, fault);
    }
    // The file's size and digest, never its text (it names users and modules).
    VXBIO_LOG_DIGEST("readed config", buffer.data(), strlen(buffer.data()));
    const std::string& biosFault = config->getBiosFingers()->getParseFault();
    if (!biosFault.empty())
        VXBIO_LOG_WARNING("configuration %s: %s; BIOS-finger mode is off", path.c_str(), biosFault.c_str());
    m_config = config.release();
    return COSRet::OK;
}

unsigned int ConfigManager::storeConfig()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return storeLocked();
}

unsigned int ConfigManager::storeLocked()
{
    VXBIO_LOG_ENTER();
    unsigned rc;
    if (m_config == nullptr) {
        VXBIO_LOG("device config not inited");
        rc = COSRet::IN_DATA_INVALID;
    } else {
        std::string text = m_config->getJSON();
        // What changed is told against the file as it stood before.
        std::vector<char> before;
        size_t length = 0;
        if (readFile(nullptr, &length) == COSRet::OK) {
            before.assign(length, '\0');
            if (readFile(before.data(), &length) != COSRet::OK) before.clear();
        }
        rc = writeFile(text.c_str());
        if (rc == COSRet::OK) {
            const std::string changed = changedSections(before.empty() ? nullptr : before.data(), text.c_str());
            VXBIO_LOG("written config: %zu bytes, sha256 %s..., changed: %s", text.size(),
                      VXBio_LogDigest(text.data(), text.size()).hex, changed.c_str());
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

unsigned int ConfigManager::readFile(char* buffer, size_t* length)
{
    VXBIO_LOG_ENTER();
    const unsigned rc = readConfigFile(configPath(), buffer, length, nullptr);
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
        // The new text replaces the old file only once it is safely on disk:
        // a crash leaves either the old file or the new one, never a torn
        // one. The file keeps its permissions and owner.
        atomicfile::Options options;
        options.mode = 0644;
        options.keepExistingModeAndOwner = true;
        atomicfile::Failure failure;
        const std::string path = configPath();
        if (atomicfile::replace(path, text, strlen(text), options, &failure) != atomicfile::Result::Written) {
            // The driver goes on with the configuration it holds; what was
            // to be recorded is lost, and that must not go unseen.
            VXBIO_LOG_WARNING("configuration %s not written: %s", path.c_str(),
                              atomicfile::describe(failure).c_str());
            rc = COSRet::FILE_NOT_FOUND;
        }
    } while (false);
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

bool ConfigManager::hasOperationLocked(const char* operation, const char* serial) const
{
    for (size_t i = 0; i < m_config->getOpLogCount(); ++i) {
        const DevConfigOpLog* entry = m_config->getOpLog(i);
        if (entry->getOperation() == operation && (serial == nullptr || entry->getSN() == serial)) return true;
    }
    return false;
}

bool ConfigManager::hasOperation(const char* operation, const char* serial)
{
    if (operation == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (loadLocked(false) != COSRet::OK) return false;
    return hasOperationLocked(operation, serial);
}

unsigned int ConfigManager::recordOperation(const char* serial, const char* operation, bool onlyIfAbsent)
{
    if (serial == nullptr || operation == nullptr) return COSRet::ARGUMENTBAD;
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned rc = loadLocked(false);
    if (rc != COSRet::OK) return rc;
    if (onlyIfAbsent && hasOperationLocked(operation, nullptr)) return COSRet::OK;
    rc = m_config->appendOpLog(serial, operation);
    if (rc == COSRet::OK) rc = storeLocked();
    return rc;
}

// ---------------------------------------------------------------------------
// Operation-log flags.
#include "vxbio_ops.h"

bool VXBio_Util_GetCustomFlag(const char* operation)
{
    VXBIO_LOG_ENTER();
    const bool found = operation != nullptr && ConfigManager::getInstance()->hasOperation(operation, nullptr);
    VXBIO_LOG_LEAVE(COSRet::OK);
    return found;
}

void VXBio_Util_SetCustomFlag(const char* operation)
{
    VXBIO_LOG_ENTER();
    unsigned rc = COSRet::OK;
    if (operation != nullptr) rc = ConfigManager::getInstance()->recordOperation("0000000000000000", operation, true);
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
