// Named recursive mutexes and their C wrappers.
#include "CommMutex.h"

#include <sys/select.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "CommUtil.h"

// Keeps one process-wide map from names to calloc'd records, each with its own recursive mutex, so
// every create of a name returns the same handle and adds one to its count. create, destroy and
// size run under this static mutex, which guards the map and every refcount. lock and unlock touch
// only the record's own mutex, so they never wait on the registry. The extern "C" functions
// forward to the singleton. A handle stays valid until the destroy call that finds its count at
// one or less.
pthread_mutex_t CommMutex::m_contextMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Holds m_contextMutex for a scope.
class ContextLock {
public:
    explicit ContextLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~ContextLock() { pthread_mutex_unlock(m_); }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;

private:
    pthread_mutex_t* m_;
};

}  // namespace

CommMutex* CommMutex::getInstance()
{
    // Thread-safe one-time creation; never deleted (see the header).
    static CommMutex* instance = new CommMutex;
    return instance;
}

uint32_t CommMutex::create(const char* name, void** out)
{
    if (name == nullptr || out == nullptr) return COMMUTIL_ARGUMENTBAD;
    // strnlen reads at most 4096 characters. A 4095-character name passes and, with its
    // terminator, fills Record::name exactly, so the strcpy below fits.
    if (strnlen(name, kMaxNameLength + 1) > kMaxNameLength) return COMMUTIL_ARGUMENTBAD;

    ContextLock guard(&m_contextMutex);
    try {
        // Building the std::string key may throw bad_alloc, which the outer catch turns into
        // COMMUTIL_HOST_MEMORY.
        auto found = m_map.find(name);
        if (found != m_map.end()) {
            static_cast<Record*>(found->second)->refcount++;
            *out = found->second;
            return COMMUTIL_OK;
        }

        // The record starts zero-filled, and each setup failure below undoes only what was made
        // before it.
        Record* record = static_cast<Record*>(calloc(1, sizeof(Record)));
        if (record == nullptr) return COMMUTIL_HOST_MEMORY;
        if (pthread_mutexattr_init(&record->attr) != 0) {
            free(record);
            return COMMUTIL_MUTEX_INIT_FAIL;
        }
        if (pthread_mutexattr_setpshared(&record->attr, PTHREAD_PROCESS_SHARED) != 0 ||
            pthread_mutexattr_settype(&record->attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
            pthread_mutex_init(&record->mutex, &record->attr) != 0) {
            pthread_mutexattr_destroy(&record->attr);
            free(record);
            return COMMUTIL_MUTEX_INIT_FAIL;
        }
        strcpy(record->name, name);
        record->refcount = 1;
        try {
            // The map keeps its own string copy of the name. If inserting throws, the mutex,
            // attribute and record are torn down here so nothing is left behind.
            m_map.emplace(record->name, record);
        } catch (const std::bad_alloc&) {
            pthread_mutex_destroy(&record->mutex);
            pthread_mutexattr_destroy(&record->attr);
            free(record);
            return COMMUTIL_HOST_MEMORY;
        }
        *out = record;
        return COMMUTIL_OK;
    } catch (const std::bad_alloc&) {
        return COMMUTIL_HOST_MEMORY;
    }
}

uint32_t CommMutex::lock(void* handle)
{
    if (handle == nullptr) return COMMUTIL_ARGUMENTBAD;
    return pthread_mutex_lock(&static_cast<Record*>(handle)->mutex) == 0 ? COMMUTIL_OK : COMMUTIL_MUTEX_LOCK_FAIL;
}

uint32_t CommMutex::unlock(void* handle)
{
    if (handle == nullptr) return COMMUTIL_ARGUMENTBAD;
    return pthread_mutex_unlock(&static_cast<Record*>(handle)->mutex) == 0 ? COMMUTIL_OK
                                                                            : COMMUTIL_MUTEX_UNLOCK_FAIL;
}

uint32_t CommMutex::destroy(void* handle)
{
    if (handle == nullptr) return COMMUTIL_ARGUMENTBAD;
    Record* record = static_cast<Record*>(handle);

    ContextLock guard(&m_contextMutex);
    // Only the last reference tears the record down; earlier destroys just lower the count.
    if (record->refcount > 1) {
        record->refcount--;
        return COMMUTIL_OK;
    }
    // The mutex goes first: when it is still locked the record stays whole
    // (attribute and reference intact), so the holder can unlock and retry.
    if (pthread_mutex_destroy(&record->mutex) != 0) return COMMUTIL_MUTEX_DESTROY_FAIL;
    pthread_mutexattr_destroy(&record->attr);
    record->refcount = 0;
    // The record is erased before it is freed because the lookup uses record->name, which lives
    // inside the record.
    m_map.erase(record->name);
    free(record);
    return COMMUTIL_OK;
}

size_t CommMutex::size()
{
    ContextLock guard(&m_contextMutex);
    return m_map.size();
}

uint32_t CommMutex::sleep(long ms)
{
    CommUtil_Sleep(static_cast<int>(ms));
    return 0;
}

uint64_t CommMutex::getTickCount() { return CommUtil_GetTickCount(); }

uint32_t CommMutex::sleepBusy(long us)
{
    if (us <= 0) return 0;
    // select with no descriptors only waits out the timeout: 1500000 us becomes 1 s plus 500000
    // us.
    timeval wait{us / 1000000, us % 1000000};
    select(0, nullptr, nullptr, nullptr, &wait);
    return 0;
}

extern "C" {

uint32_t CommUtil_Mutex_Init(const char* name, void** outHandle)
{
    return CommMutex::getInstance()->create(name, outHandle);
}

uint32_t CommUtil_Mutex_Lock(void* handle) { return CommMutex::getInstance()->lock(handle); }

uint32_t CommUtil_Mutex_Unlock(void* handle) { return CommMutex::getInstance()->unlock(handle); }

uint32_t CommUtil_Mutex_Destroy(void* handle) { return CommMutex::getInstance()->destroy(handle); }

}  // extern "C"
