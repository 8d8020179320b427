// The fingerprint-disk loader over a scripted transport: answers a Bulk-Only
// disk cannot give through the transport (a handshake of 3 bytes, a record
// shorter than its length byte) and transport failures.
#include <gtest/gtest.h>

#include "BaseAPIEx_QFortModule.h"
#include "COSCommon.h"
#include "DevAPI_FPDiskLoader.h"
#include "ScriptedTransport.h"
#include "VendorConstants.h"

namespace {

using scripted::Bytes;
using scripted::Call;
using scripted::Reply;
using scripted::Transport;

// Drives DevAPI_FPDiskLoader over a scripted transport installed for device type 241. In each test
// a peer function supplies the reply to every call, to show how the loader judges answers and
// transport failures. The loader is bound to a BaseAPIEx_SimpleDisk, and a loader built without a
// binding is checked to refuse its entry points.
constexpr uint32_t kType = 241;

struct Fixture : ::testing::Test {
    void SetUp() override { ASSERT_EQ(Transport::instance().install(kType, nullptr), 0u); }
    // Every call gets the same reply, a status and the answer bytes, until the next answer() or
    // setPeer.
    void answer(Reply r) {
        Transport::instance().setPeer([r](const Call&) { return r; });
    }
    _deviceIoHandle handle = Transport::handle(kType);
    BaseAPIEx_SimpleDisk binding;
    // Members initialise in declaration order, so binding exists before loader takes its address.
    DevAPI_FPDiskLoader loader{&binding};
};

TEST_F(Fixture, HandshakeAnswerMustBeTheControllersFourBytes) {
    const VendorLoaderSecrets& s = vendorLoaderSecrets();
    // Built from the controller's handshake bytes; only the exact, full answer passes.
    const Bytes right(s.diskHandshake, s.diskHandshake + sizeof s.diskHandshake);
    answer({0, right});
    EXPECT_EQ(loader.handshake(&handle, nullptr), 0u);
    answer({0, Bytes(right.begin(), right.begin() + 3)});
    EXPECT_EQ(loader.handshake(&handle, nullptr), COSRet::DEV_AUTH_FAIL);
    answer({0, {}});
    EXPECT_EQ(loader.handshake(&handle, nullptr), COSRet::DEV_AUTH_FAIL);
    // A transport failure comes back as it is (converted), not as a refusal.
    answer({0x8000001A, {}});
    // A transport error must come back as neither success nor an authentication refusal.
    EXPECT_NE(loader.handshake(&handle, nullptr), COSRet::DEV_AUTH_FAIL);
    EXPECT_NE(loader.handshake(&handle, nullptr), 0u);
}

TEST_F(Fixture, SerialRecordShorterThanItsLengthIsRefused) {
    // The first byte is the record's length. A length of 5 with two bytes after it, and an empty
    // answer, are both invalid. A length of 2 with 'A','B' is copied and terminated.
    answer({0, {5, 'A', 'B'}});
    _COSAPI_DevInfo info{};
    EXPECT_EQ(loader.getDeviceInfo(&handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::RECEIVE_DATA_INVALID);
    answer({0, {}});
    EXPECT_EQ(loader.getDeviceInfo(&handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::RECEIVE_DATA_INVALID);
    answer({0, {2, 'A', 'B'}});
    ASSERT_EQ(loader.getDeviceInfo(&handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), 0u);
    EXPECT_EQ(info.pbSerialNumber[0], 'A');
    EXPECT_EQ(info.pbSerialNumber[2], 0);
}

TEST_F(Fixture, AFailedWriteEndsTheUpdateBeforeTheSwitch) {
    int calls = 0;
    // Counts calls and fails the tenth, so the update must stop with an error right there.
    Transport::instance().setPeer([&calls](const Call&) {
        ++calls;
        return Reply{calls == 10 ? 0x80000009u : 0u, {}};
    });
    const Bytes image(10, 1);
    const FPDiskImage images[2] = {{image.data(), image.size(), 0}, {image.data(), image.size(), 0x1000}};
    EXPECT_NE(loader.updateCOSImages(&handle, nullptr, images, 2, nullptr, nullptr, 2), 0u);
    EXPECT_EQ(calls, 10);  // nothing after the failing erase
    // A loader without a binding refuses both entry points with BASEAPI_INVALID.
    DevAPI_FPDiskLoader unbound(nullptr);
    EXPECT_EQ(unbound.updateCOSImages(&handle, nullptr, images, 2, nullptr, nullptr, 2), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(unbound.initdevice(&handle, nullptr, nullptr, 0), COSRet::BASEAPI_INVALID);
}

}  // namespace
