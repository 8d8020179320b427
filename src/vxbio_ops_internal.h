// Internals of the driver's finger operations shared with their tests: the
// callback contexts and the test seams (the shipped driver never calls the
// seams).
#pragma once

#include <biometric_common.h>
#include <biometric_storage.h>

// Contexts handed to the finger callbacks, alive for one device call.
// `ended`: the callback has written the operation's final state.
struct EnrollContext {
    bio_dev* dev;
    int uid;
    int index;
    const char* indexName;
    bool ended = false;
};

struct VerifyContext {
    bio_dev* dev;
    int uid;
    int index;
    bool ended = false;
};

struct RangeContext {
    bio_dev* dev;
    int uid;
    int first;
    int last;
    bool ended = false;
};

struct SearchContext {
    bio_dev* dev;
    int uid;
    int first;
    int last;
    feature_info* result;  // built by the callback on a match
    bool ended = false;
};

// The pause that keeps the "storage full" and "already enrolled" notices
// shown before an enrolment ends (1500 ms).
void vxbio_ops_set_notice_pause_ms(unsigned ms);

// Test seam: called on the operation's thread by every finger operation
// once it shows its running status, before it reads the database or starts
// the device's operation; nullptr (the default): none.
void vxbio_ops_set_started_hook(void (*hook)(bio_dev* dev));
