// Plain joinable threads behind opaque handles.
#pragma once

#include <pthread.h>

#include <cstdint>

class CommThread {
public:
    // Starts fn(arg) on a new joinable thread; *out receives the handle.
    static uint32_t invoke(int (*fn)(void*), void* arg, void** out);
    // Waits for the thread to end and frees the handle (no cancellation).
    static uint32_t terminate(void* handle);
    static uint32_t join(void* handle);

    static int createThread(void* (*start)(void*), void* arg, uint8_t detached, pthread_t* outId);
    static int terminateThread(pthread_t id, uint8_t cancel);
    static int joinThread(pthread_t id);
};
