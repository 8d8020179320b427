#include "ConfigManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "AtomicFile.h"
#include "TrustedPath.h"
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

using trustedpath::Fd;

// The most a configuration file may hold. The shipped one is about 1 KiB;
// the bound keeps a wrong file (a log, a disk image linked in its place) from
// taking the daemon's memory.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// "<what>: <errno text>".
std::string withErrno(const char* what, int error)
{
    return std::string(what) + ": " + VXBio_ErrnoText(error).text;
}

// A path as the log shows it: runs of slashes as one (the fixed path has a
// doubled one, which names the same file).
std::string shownPath(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    }
    return out;
}

std::string tooLarge(size_t size)
{
    return "it is " + std::to_string(size) + " bytes, more than the " + std::to_string(kMaxConfigBytes) +
           " bytes a configuration file may hold";
}

// The checks of a file opened for reading (f.fd, -1 when the open failed).
unsigned lookAtOpened(Fd& f, struct stat& st, std::string& why)
{
    if (f.fd < 0) {
        why = withErrno("cannot open it", errno);
        return COSRet::FILE_NOT_FOUND;
    }
    if (::fstat(f.fd, &st) != 0) {
        why = withErrno("cannot look at it", errno);
        return COSRet::FILE_NOT_FOUND;
    }
    if (!S_ISREG(st.st_mode)) {
        why = std::string("it is ") + trustedpath::fileKind(st.st_mode) + ", not a regular file";
        return COSRet::FILE_NOT_FOUND;
    }
    return COSRet::OK;
}

// Opens the file for reading; `why`, when it cannot, says so for the log.
// Non-blocking, so that a FIFO in the file's place is refused instead of
// waiting for a writer; reads of a regular file ignore it.
unsigned openConfig(const std::string& path, Fd& f, struct stat& st, std::string& why)
{
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return lookAtOpened(f, st, why);
}

// readFile's work: the two-call pattern over the file's size.
unsigned readConfigFile(const std::string& path, char* buffer, size_t* length)
{
    if (length == nullptr) return COSRet::ARGUMENTBAD;
    Fd f(-1);
    struct stat st {};
    std::string why;
    unsigned rc = openConfig(path, f, st, why);
    if (rc != COSRet::OK) return rc;
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > kMaxConfigBytes) return COSRet::FILE_SIZE_OVERFLOW;
    if (buffer == nullptr || *length < size + 1) {
        *length = size + 1;
        return buffer == nullptr ? COSRet::OK : COSRet::BUFFER_TOO_SMALL;
    }
    // Exactly the size found: a file that shrinks meanwhile ends the read
    // with an error instead of waiting for bytes that never come.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(f.fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return COSRet::FILE_NOT_FOUND;
        done += static_cast<size_t>(n);
    }
    buffer[size] = '\0';
    return COSRet::OK;
}

// The whole of an open file into `text`, up to kMaxConfigBytes: its size as
// the file system gives it (`st`) is where the read starts, not where it
// stops (a file that grows meanwhile, or one that tells no size, is read up
// to one byte past the bound and refused there). `why` says what went wrong,
// for the log.
unsigned readOpen(int fd, const struct stat& st, std::string& text, std::string& why)
{
    if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
        why = tooLarge(static_cast<size_t>(st.st_size));
        return COSRet::FILE_SIZE_OVERFLOW;
    }
    size_t done = 0;
    try {
        text.assign(static_cast<size_t>(st.st_size) + 1, '\0');
        for (;;) {
            if (done == text.size()) {
                if (done > kMaxConfigBytes) break;
                text.resize(std::min(2 * done, kMaxConfigBytes + 1));
            }
            const ssize_t n = ::read(fd, &text[done], text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = withErrno("cannot read it", errno);
                return COSRet::FILE_NOT_FOUND;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
    } catch (const std::bad_alloc&) {
        why = "out of memory for its " + std::to_string(st.st_size) + " bytes";
        return COSRet::HOST_MEMORY;
    }
    if (done > kMaxConfigBytes) {
        struct stat now {};
        const size_t size = ::fstat(fd, &now) == 0 && static_cast<size_t>(now.st_size) > done
                                ? static_cast<size_t>(now.st_size)
                                : done;
        why = tooLarge(size) + " (it grew while it was read)";
        return COSRet::FILE_SIZE_OVERFLOW;
    }
    text.resize(done);
    return COSRet::OK;
}

// The file at `path` (links followed: the load reads the configuration
// wherever the administrator put it), as readOpen reads it.
unsigned readBounded(const std::string& path, std::string& text, std::string& why)
{
    Fd f(-1);
    struct stat st {};
    const unsigned rc = openConfig(path, f, st, why);
    return rc != COSRet::OK ? rc : readOpen(f.fd, st, text, why);
}

// The file a walk found, read through its directory's descriptor: the very
// file found, or nothing.
unsigned readFound(const trustedpath::Target& target, std::string& text, std::string& why)
{
    Fd f(::openat(target.dirFd(), target.name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    const unsigned rc = lookAtOpened(f, st, why);
    if (rc != COSRet::OK) return rc;
    if (!trustedpath::sameFile(st, target.found())) {
        why = "it was replaced while it was being looked at";
        return COSRet::FILE_NOT_FOUND;
    }
    return readOpen(f.fd, st, text, why);
}

// Writes `text` over the file a walk found, in its directory, keeping its
// mode and owner, and only while it is still that file. `placed`: the file
// now holds the text (also when the write is not yet safely on disk: the
// rename is done). Failures are one warning naming the file (`path`, the
// configuration path) and the failed step.
unsigned replaceFound(const trustedpath::Target& target, const std::string& path, const std::string& text,
                      bool& placed)
{
    // The new text replaces the old file only once it is safely on disk: a
    // crash leaves either the old file or the new one, never a torn one.
    atomicfile::Options options;
    options.mode = 0644;
    options.keepExistingModeAndOwner = true;
    // A file found missing is made, never taken over from whoever put one
    // there since.
    options.onlyNew = !target.exists();
    atomicfile::Failure failure;
    const atomicfile::Result result =
        atomicfile::replaceAt(target.dirFd(), target.name(), text.data(), text.size(), options,
                              target.exists() ? &target.found() : nullptr, &failure);
    placed = result == atomicfile::Result::Written || result == atomicfile::Result::NotDurable;
    std::string why = atomicfile::describe(failure);
    if (target.viaLink()) why = "replacing " + target.shown() + ", which its symbolic link leads to: " + why;
    if (result == atomicfile::Result::Written) return COSRet::OK;
    if (result == atomicfile::Result::NotDurable) {
        // The file holds the text, and the driver goes on from it; only a
        // crash before the directory reaches the disk could bring the old
        // file back.
        VXBIO_LOG_WARNING("configuration %s written, but not yet safely on disk: %s", shownPath(path).c_str(),
                          why.c_str());
        return COSRet::OK;
    }
    // The driver goes on with the configuration it holds; what was to be
    // recorded stays in memory, and that must not go unseen.
    VXBIO_LOG_WARNING("configuration %s not written: %s", shownPath(path).c_str(), why.c_str());
    return COSRet::FILE_NOT_FOUND;
}

// Parses a configuration text into `out`; `why` says what is wrong with it.
// A NUL byte anywhere refuses the text: the parser would stop at it, and
// what follows would be lost by the next rewrite.
unsigned parseConfigText(const std::string& text, std::unique_ptr<DevConfigAll>& out, std::string& why)
{
    out.reset(new (std::nothrow) DevConfigAll());
    if (!out) {
        why = "out of memory";
        return COSRet::HOST_MEMORY;
    }
    unsigned rc = out->parseJson(text.c_str());
    const size_t nul = text.find('\0');
    const std::string binary = nul == std::string::npos
                                   ? std::string()
                                   : "a NUL byte at " + vxbio_json::positionOf(text.c_str(), nul) +
                                         ": the file is not text";
    if (rc != COSRet::OK) {
        why = text.empty() ? std::string("the file is empty") : out->getParseFault();
        if (!binary.empty()) why += "; " + binary;
    } else if (!binary.empty()) {
        why = binary;
        rc = COSRet::IN_DATA_INVALID;
    }
    if (rc != COSRet::OK) out.reset();
    return rc;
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

std::string ConfigManager::getConfigPathShown()
{
    return shownPath(configPath());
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
        VXBIO_LOG_ERROR("configuration %s refused: %s", shownPath(path).c_str(), fault.c_str());
        return code;
    };
    try {
        std::string text;
        std::string fault;
        unsigned rc = readBounded(path, text, fault);
        if (rc != COSRet::OK) return refused(rc, fault);
        std::unique_ptr<DevConfigAll> config;
        rc = parseConfigText(text, config, fault);
        if (rc != COSRet::OK) return refused(rc, fault);
        // The file's size and digest, never its text (it names users and modules).
        VXBIO_LOG_DIGEST("readed config", text.data(), text.size());
        warnOfBiosFingers(*config);
        m_loadedText = std::move(text);
        m_storedOpLogs = config->getOpLogCount();
        m_config = config.release();
        return COSRet::OK;
    } catch (const std::bad_alloc&) {
        return refused(COSRet::HOST_MEMORY, "out of memory while it was read");
    }
}

void ConfigManager::warnOfBiosFingers(const DevConfigAll& config)
{
    const std::string& biosFault = config.getBiosFingers()->getParseFault();
    if (!biosFault.empty())
        VXBIO_LOG_WARNING("configuration %s: %s; BIOS-finger mode is off", shownPath(configPath()).c_str(),
                          biosFault.c_str());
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
        try {
            rc = storeHeldLocked();
        } catch (const std::bad_alloc&) {
            VXBIO_LOG_WARNING("configuration %s not written: out of memory", shownPath(configPath()).c_str());
            rc = COSRet::HOST_MEMORY;
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

// The file is compared with the text the held configuration was read from
// (or last wrote): someone may have edited it since. Their text is then read
// again and the entries recorded since (not yet in the file) are added to
// it; a rewrite of the text held would drop the edit.
unsigned int ConfigManager::storeHeldLocked()
{
    const std::string path = configPath();
    auto notWritten = [&path](unsigned code, const std::string& why) {
        // The driver goes on with the configuration it holds; what was to
        // be recorded stays in memory, and that must not go unseen.
        VXBIO_LOG_WARNING("configuration %s not written: %s", shownPath(path).c_str(), why.c_str());
        return code;
    };
    // Found once, along a path that only root controls; read and replaced
    // through what was found.
    trustedpath::Target target;
    std::string fault;
    if (trustedpath::resolve(path, target, fault) != trustedpath::Status::Found)
        return notWritten(COSRet::FILE_NOT_FOUND, fault);
    std::string onDisk;
    unsigned rc = readFound(target, onDisk, fault);
    if (rc != COSRet::OK) return notWritten(rc, "it can no longer be read: " + fault);

    const size_t entries = m_config->getOpLogCount();
    const size_t recorded = entries > m_storedOpLogs ? entries - m_storedOpLogs : 0;
    if (onDisk != m_loadedText && onDisk != m_config->getJSON()) {
        std::unique_ptr<DevConfigAll> current;
        rc = parseConfigText(onDisk, current, fault);
        if (rc != COSRet::OK)
            return notWritten(rc, "it was changed since it was read and is no longer valid (" + fault + ")");
        const size_t onFile = current->getOpLogCount();
        // Oldest first, so that the newest comes first again.
        for (size_t i = recorded; i-- > 0;) {
            const DevConfigOpLog* entry = m_config->getOpLog(i);
            rc = current->appendOpLog(entry->getSN().c_str(), entry->getOperation().c_str(),
                                      entry->getTimeStamp().c_str());
            if (rc != COSRet::OK) return notWritten(rc, "the recorded entries cannot be added to it as it is now");
        }
        VXBIO_LOG("configuration %s was changed since it was read: read again, %zu recorded entries added",
                  shownPath(path).c_str(), recorded);
        warnOfBiosFingers(*current);
        // Whoever still reads the held configuration keeps it.
        m_replaced.push_back(m_config);
        m_config = current.release();
        m_loadedText = onDisk;
        m_storedOpLogs = onFile;
    }

    const std::string text = m_config->getJSON();
    bool placed = false;
    rc = replaceFound(target, path, text, placed);
    if (placed) {
        // What the file holds now, also when its directory did not reach
        // the disk: the next store compares the file with it.
        m_loadedText = text;
        m_storedOpLogs = m_config->getOpLogCount();
        const std::string changed = changedSections(onDisk.c_str(), text.c_str());
        VXBIO_LOG("written config: %zu bytes, sha256 %s..., changed: %s", text.size(),
                  VXBio_LogDigest(text.data(), text.size()).hex, changed.c_str());
    }
    return rc;
}

unsigned int ConfigManager::readFile(char* buffer, size_t* length)
{
    VXBIO_LOG_ENTER();
    const unsigned rc = readConfigFile(configPath(), buffer, length);
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

unsigned int ConfigManager::writeFile(const char* text)
{
    VXBIO_LOG_ENTER();
    unsigned rc = COSRet::ARGUMENTBAD;
    if (text != nullptr) {
        const std::string path = configPath();
        trustedpath::Target target;
        std::string why;
        // A missing file is made (the rewrite of a held configuration
        // never makes one: it reads the file first).
        if (trustedpath::resolve(path, target, why, true) == trustedpath::Status::Found) {
            bool placed = false;
            rc = replaceFound(target, path, text, placed);
        } else {
            VXBIO_LOG_WARNING("configuration %s not written: %s", shownPath(path).c_str(), why.c_str());
            rc = COSRet::FILE_NOT_FOUND;
        }
    }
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
