// The framework's daemon runs every call on a new thread and never joins it,
// so what a call touches of its thread's stack stays resident: the driver's
// operations, entered the way the operation table enters them, touch no more
// of the caller's stack than a few frames, whatever they do themselves.
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>

#include "OpsTestEnv.h"
#include "vxbio_calls.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

const OpsActions kAction = static_cast<OpsActions>(0);

// The bytes of its stack a thread running f touched (a stack of our own,
// filled with a pattern first), TLS and thread control block included.
size_t stackTouched(const std::function<void()>& f) {
    constexpr size_t kSize = 4u << 20;
    constexpr unsigned char kFill = 0xA5;
    void* mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        ADD_FAILURE() << "no memory for the test's stack";
        return kSize;
    }
    std::memset(mem, kFill, kSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, kSize);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            (*static_cast<const std::function<void()>*>(p))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&f));
    pthread_attr_destroy(&attr);
    if (made != 0) {
        ADD_FAILURE() << "pthread_create: " << made;
        munmap(mem, kSize);
        return kSize;
    }
    pthread_join(thread, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(mem);
    size_t untouched = 0;
    while (untouched < kSize && bytes[untouched] == kFill) ++untouched;
    munmap(mem, kSize);
    return kSize - untouched;
}

using vxbio::OnCallThread;

// What the handing over may touch beyond a thread that does nothing: the
// frames of the hand-over, and of making a call thread when none is idle
// (under 1 KB and under 4 KB here). The operations themselves (the
// framework's database, the module's exchanges, the log) take about 12 KB.
constexpr size_t kHandOverBytes = 4 * 1024;

struct Call {
    const char* name;
    std::function<void(bio_dev*)> call;
};

class CallStackTest : public OpsEnv {};

TEST_F(CallStackTest, OperationsTouchFewPagesOfTheCallersStack) {
    const size_t idle = stackTouched([] {});
    const Call calls[] = {
        {"discover", [](bio_dev* d) { OnCallThread<ops_discover>::call(d); }},
        {"open", [](bio_dev* d) { EXPECT_EQ(OnCallThread<ops_open>::call(d), 0); }},
        {"enroll",
         [](bio_dev* d) {
             EXPECT_EQ(OnCallThread<ops_enroll>::call(d, kAction, kAlice, 0, const_cast<char*>("first")), 0);
         }},
        {"verify", [](bio_dev* d) { EXPECT_GE(OnCallThread<ops_verify>::call(d, kAction, kAlice, 0), 0); }},
        {"identify",
         [](bio_dev* d) { EXPECT_EQ(OnCallThread<ops_identify>::call(d, kAction, kAlice, 0, -1), kAlice); }},
        {"search",
         [](bio_dev* d) {
             feature_info* found = OnCallThread<ops_search>::call(d, kAction, kAlice, 0, -1);
             EXPECT_NE(found, nullptr);
             bio_sto_free_feature_info_list(found);
         }},
        {"feature list",
         [](bio_dev* d) {
             feature_info* list = OnCallThread<ops_get_feature_list>::call(d, kAction, kAlice, 0, -1);
             EXPECT_NE(list, nullptr);
             bio_sto_free_feature_info_list(list);
         }},
        {"stop", [](bio_dev* d) { OnCallThread<ops_stop_by_user>::call(d, 100); }},
        {"detach", [](bio_dev* d) { OnCallThread<ops_detach>::call(d); }},
        {"attach", [](bio_dev* d) { OnCallThread<ops_attach>::call(d); }},
        {"close", [](bio_dev* d) { OnCallThread<ops_close>::call(d); }},
        {"clean",
         [](bio_dev* d) { EXPECT_EQ(OnCallThread<ops_clean>::call(d, kAction, kAlice, 0, -1), 0); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        // Every capture finds finger 1 on the sensor.
        module.finger.queueGoodTouches(kCaptures + 1, 1);
        size_t touched = 0;
        {
            opbound::OperationBound bound(c.name, frameworkStop(dev));
            touched = stackTouched([this, &c] { c.call(dev); });
        }
        EXPECT_LE(touched, idle + kHandOverBytes)
            << c.name << " touched " << touched << " bytes of the caller's stack, a thread doing nothing " << idle;
        module.finger.clearTouches();
    }
    EXPECT_GE(vxbio::callThreads(), 1u);
    EXPECT_LE(vxbio::callThreads(), vxbio::kMaxCallThreads);
}

}  // namespace
}  // namespace opstest
