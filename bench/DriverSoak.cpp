// Soak program (not a test, not in CI): enrol, verify and delete a finger
// through the driver's operation functions, over and over, against the module
// emulator and the real framework library, and print the resident memory at
// cycle 10 and at the last cycle (the goal: no growth). Build with
// -DCOS_BUILD_BENCH=ON (and -DCOS_SANITIZE=ON for LeakSanitizer), then run it
// on a private framework database:
//   sh tests/driver_entry/private_dirs.sh /var/lib/biometric-auth /etc/biometric-auth '~/.biometric_auth' -- build/driver_soak [cycles]
// (the framework also keeps a file under the user's home).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "driver_ops/OpsTestEnv.h"
#include "vxbio_ops.h"

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

class Soak : public opstest::OpsEnv {
public:
    void TestBody() override {}

    int run(long cycles) {
        SetUp();
        if (open() != 0) {
            std::fprintf(stderr, "open failed\n");
            return 1;
        }
        const OpsActions action = static_cast<OpsActions>(0);
        long failures = 0;
        for (long i = 1; i <= cycles; ++i) {
            const uint32_t finger = 100 + static_cast<uint32_t>(i % 7);
            module.finger.queueGoodTouches(opstest::kCaptures, finger);
            if (ops_enroll(dev, action, opstest::kAlice, 0, const_cast<char*>("soak")) != 0) ++failures;
            touch(finger);
            if (ops_verify(dev, action, opstest::kAlice, 0) != 0) ++failures;
            if (ops_clean(dev, action, opstest::kAlice, 0, -1) != 0) ++failures;
            ops_close(dev);
            if (open() != 0) ++failures;
            // The emulator and the test transport keep every command and
            // transfer for inspection: drop them, so that only the driver's
            // memory is measured.
            seam->clearTransfers();
            module.emu.withState([](fpemu::ModuleState& s) { s.history.clear(); });
            if (i == 10 || i == cycles) std::printf("cycle %ld: resident %ld KiB\n", i, residentKiB());
        }
        std::printf("failures: %ld, templates left: %zu, records left: %zu\n", failures, slots().size(),
                    features().size());
        TearDown();
        return failures == 0 ? 0 : 1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!opstest::privateDatabase()) {
        std::fprintf(stderr,
                     "driver_soak writes the framework's database: run it inside\n"
                     "  sh tests/driver_entry/private_dirs.sh /var/lib/biometric-auth /etc/biometric-auth '~/.biometric_auth' -- %s\n",
                     argv[0]);
        return 2;
    }
    const long cycles = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    Soak soak;
    return soak.run(cycles > 10 ? cycles : 10);
}
