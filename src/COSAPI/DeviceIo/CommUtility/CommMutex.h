// Registry of named recursive mutexes. Everyone who creates the same name
// gets the same process-shared recursive POSIX mutex; each create adds one
// reference and each destroy drops one, the last destroying the mutex.
//
// The registry is made on first use and deliberately never destroyed: code
// that runs during process exit (clean-up of open devices in other static
// destructors) still locks and destroys its named mutexes, and the order of
// static destruction across files is unspecified.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <string>

class CommMutex {
public:
    static constexpr size_t kMaxNameLength = 4095;

    // One named mutex (handed out as an opaque handle).
    struct Record {
        char name[kMaxNameLength + 1];
        pthread_mutex_t mutex;
        pthread_mutexattr_t attr;
        int64_t refcount;
    };

    static CommMutex* getInstance();

    uint32_t create(const char* name, void** out);
    uint32_t lock(void* handle);
    uint32_t unlock(void* handle);
    uint32_t destroy(void* handle);

    // Number of live records (for diagnostics).
    size_t size();

    static uint32_t sleep(long ms);
    static uint64_t getTickCount();
    static uint32_t sleepBusy(long us);

private:
    CommMutex() = default;
    ~CommMutex() = default;
    CommMutex(const CommMutex&) = delete;
    CommMutex& operator=(const CommMutex&) = delete;

    std::map<std::string, void*> m_map;
    static pthread_mutex_t m_contextMutex;
};
