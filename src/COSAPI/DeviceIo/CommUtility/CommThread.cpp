// Joinable threads and their C wrappers.
#include "CommThread.h"

#include <cstdlib>

#include "CommUtil.h"

namespace {

// Runs an int(void*) function on a new joinable pthread. The opaque handle is a malloc'd
// ThreadRecord, which invokeThread unpacks as the thread's entry point. terminate and join both
// wait with pthread_join and then free the record, so each handle goes to exactly one of them,
// once. The createThread, terminateThread and joinThread helpers return raw pthread error numbers.
struct ThreadRecord {
    int (*fn)(void*);
    void* arg;
    pthread_t id;
};

void* invokeThread(void* p)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(p);
    // The function's int result is discarded, and the thread always ends with a null result.
    if (record != nullptr && record->fn != nullptr) (void)record->fn(record->arg);
    return nullptr;
}

}  // namespace

int CommThread::createThread(void* (*start)(void*), void* arg, uint8_t detached, pthread_t* outId)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    // Returns a pthread error number, not a COMMUTIL code. The attribute is destroyed on every
    // path once it has been initialised.
    if (rc == 0) rc = pthread_create(outId, &attr, start, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

int CommThread::terminateThread(pthread_t id, uint8_t cancel)
{
    if (cancel) pthread_cancel(id);
    return pthread_join(id, nullptr);
}

int CommThread::joinThread(pthread_t id) { return pthread_join(id, nullptr); }

uint32_t CommThread::invoke(int (*fn)(void*), void* arg, void** out)
{
    if (fn == nullptr || out == nullptr) return COMMUTIL_ARGUMENTBAD;
    ThreadRecord* record = static_cast<ThreadRecord*>(malloc(sizeof(ThreadRecord)));
    if (record == nullptr) return COMMUTIL_HOST_MEMORY;
    record->fn = fn;
    record->arg = arg;
    record->id = static_cast<pthread_t>(-1);
    // The id is written by pthread_create before the thread can read the record.
    if (createThread(invokeThread, record, 0, &record->id) != 0) {
        free(record);  // no thread behind it: never hand the record out
        // Any thread-creation error is reported as COMMUTIL_MUTEX_INIT_FAIL.
        return COMMUTIL_MUTEX_INIT_FAIL;
    }
    *out = record;
    return COMMUTIL_OK;
}

uint32_t CommThread::terminate(void* handle)
{
    if (handle == nullptr) return COMMUTIL_ARGUMENTBAD;
    ThreadRecord* record = static_cast<ThreadRecord*>(handle);
    // Cancel is 0, so this waits for fn to return on its own. The join result is ignored and
    // COMMUTIL_OK is always returned.
    terminateThread(record->id, 0);
    free(record);
    return COMMUTIL_OK;
}

uint32_t CommThread::join(void* handle)
{
    if (handle == nullptr) return COMMUTIL_ARGUMENTBAD;
    ThreadRecord* record = static_cast<ThreadRecord*>(handle);
    joinThread(record->id);
    free(record);
    return COMMUTIL_OK;
}

extern "C" {

uint32_t CommUtil_Thread_Create(int (*fn)(void*), void* arg, void** outHandle)
{
    return CommThread::invoke(fn, arg, outHandle);
}

uint32_t CommUtil_Thread_Terminate(void* handle) { return CommThread::terminate(handle); }

uint32_t CommUtil_Thread_Join(void* handle) { return CommThread::join(handle); }

}  // extern "C"
