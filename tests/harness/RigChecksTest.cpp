// The rigs' own behaviour: a connect the library refuses, a device the
// enumeration does not list and a line that cannot be opened each fail the
// test that sets the rig up, and a rig that is not ready stops its test as
// a failure; none of them passes as a skip.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "DeviceIo.h"
#include "VendorConstants.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"
#include "serial/PtyPort.h"

namespace {

constexpr uint32_t kSerialType = 20;
constexpr uint32_t kScsiGenericType = 34;
constexpr uint32_t kUnregisteredUserType = 0x52494743;  // no user type registered under it

struct Refusal {
    const char* name;
    uint32_t type;
    const char* path;
};
const Refusal kRefusals[] = {
    {"serial line that does not exist", kSerialType, "/dev/rigcheck-no-such-tty"},
    {"SCSI generic node that does not exist", kScsiGenericType, "/dev/rigcheck-no-such-sg"},
    {"user type nobody registered", kUnregisteredUserType, "emu:rigcheck"},
};

// A rig whose connect was refused, as the rigs keep it: no handle.
struct RefusedRig {
    _deviceIoHandle* handle = nullptr;
    bool ready() const { return handle != nullptr; }
};

void setUpRefusedRig(const Refusal& r) {
    RefusedRig rig;
    rig.handle = rigcheck::connectElement(r.type, r.path);
    REQUIRE_RIG(rig, r.name);
    ADD_FAILURE() << "a rig that is not ready went on";
}

TEST(RigChecks, ARefusedConnectFailsTheTest) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.name);
        // The whole set-up, its failures collected: the refusal, then the
        // rig check, which stops the set-up before it goes on.
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter collect(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            setUpRefusedRig(r);
        }
        ASSERT_EQ(failures.size(), 2);
        EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("was refused"), std::string::npos);
        EXPECT_TRUE(failures.GetTestPartResult(1).fatally_failed());
        EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("the rig could not be set up"),
                  std::string::npos);
    }
}

// The pseudo-terminal rigs: a line the dispatch cannot open leaves the port
// closed, and the rig check fails on it.
struct PtyRig {
    PtyPort port{nullptr, 100};
    bool opened = false;
    bool ready() const { return opened; }
};
void setUpPtyRigOnAMissingLine() {
    PtyRig rig;
    rig.opened = rig.port.openPath("/dev/rigcheck-no-such-tty");
    REQUIRE_RIG(rig, "serial line");
}

TEST(RigChecks, APortThatCannotBeOpenedFailsTheTest) {
    PtyPort port{nullptr, 100};
    ASSERT_TRUE(port.pty.ok());
    EXPECT_FALSE(port.openPath("/dev/rigcheck-no-such-tty"));
    EXPECT_EQ(port.dev, nullptr);
    EXPECT_TRUE(port.open());  // the harness's own line opens
    EXPECT_FATAL_FAILURE(setUpPtyRigOnAMissingLine(), "the rig could not be set up: serial line");
}

// The umockdev rigs find their device through the enumeration: a device that
// is not listed (here: unplugged before the rig looks) fails the test.
std::string g_unplugged;
void connectUnplugged() { EXPECT_EQ(rigcheck::connectEnumerated(g_unplugged), nullptr); }

TEST(RigChecks, ADeviceTheEnumerationMissesFailsTheTest) {
    SKIP_WITHOUT_UMOCKDEV();
    usbemu::UsbEmulation usb;
    const auto desc = usbemu::vendorClassDevice(kMakerUsbVendorId, 0x0F09);  // a module row of the table
    // The same device plugged in is found and opened.
    auto& present = usb.add(desc, nullptr);
    _deviceIoHandle* h = rigcheck::connectEnumerated(present.path());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(h, nullptr), 0u);
    usb.remove(present);

    auto& d = usb.add(desc, nullptr);
    g_unplugged = d.path();
    usb.remove(d);
    EXPECT_NONFATAL_FAILURE(connectUnplugged(), "was not enumerated");
}

}  // namespace
