// The serial lock modules (COS types 159 and 212) through the C interface on
// a pseudo-terminal, against the lock-module peer: the worked packets byte
// for byte, the baud-rate rule, one write and one read per instruction, the
// confirmation codes, the version text bounds and the pass-through sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "COSAPI.h"
#include "LockPacket.h"
#include "COSAPIInternal.h"
#include "COSCommon.h"
#include "COSInstance.h"
#include "DevAPI_LockModule.h"
#include "RecvParser.h"
#include "SerialLinePeers.h"
#include "VendorConstants.h"
#include "harness/OwnTimeouts.h"
#include "harness/PtyHarness.h"

namespace {

using fpemu::Bytes;

constexpr uint32_t kSerialLock = 159;
constexpr uint32_t kSerialLock2 = 212;
constexpr uint8_t kAck0[] = {0x00};

using locktest::lockPacket;

// A lock module on the line, connected through the C interface.
class LockLine : public ::testing::Test {
protected:
    // ctx: for calls the module answers; its time-out only ends a wait that
    // fails (the module's thread may be slow to run on a loaded machine).
    // silent: for a call on a silent line, where the time-out is the point.
    LockLine() : peer(lock), pty(&peer) {
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 5000;
        silent = ctx;
        silent.timeout.timeoutMs = 300;
    }
    ~LockLine() override {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
    }
    void connect(uint32_t cos) {
        ASSERT_TRUE(pty.ok());
        _COSAPI_ENUM_ELEMENT e{};
        e.type = cos;
        std::snprintf(e.name, sizeof e.name, "%s", pty.path().c_str());
        ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    }
    // Every byte the host wrote so far has reached the module: for checks of
    // what it saw after a call it does not answer, and that nothing was sent.
    bool drained() const { return pty.waitDrained(); }
    // What the host wrote, once `n` bytes are there (the line is read by
    // another thread).
    Bytes written(size_t n) {
        EXPECT_TRUE(pty.waitReceived(n, std::chrono::seconds(5)));
        return pty.received();
    }

    fpemu::LockModulePeer lock;
    ptyharness::DevicePeer<fpemu::LockModulePeer> peer;
    ptyharness::PtyHarness pty;
    _cosDeviceContext ctx{};
    _cosDeviceContext silent{};
    _COSAPIContext* conn = nullptr;
    StretchedOwnTimeouts answered{5};  // the version read: 1000 ms, here 5000
};

TEST_F(LockLine, WorkedPacketsGoOutByteForByte) {
    connect(kSerialLock);
    ASSERT_EQ(COSAPI_FPModule_ClearCOS(conn, &ctx), 0u);
    const Bytes clear = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x04, 0x1A, 0x01, 0x00, 0x20};
    EXPECT_EQ(written(clear.size()), clear);

    pty.clearReceived();
    ASSERT_EQ(COSAPI_SwitchSerialParameter(conn, &ctx, 115200, 0, 8, 0, 1), 0u);
    const Bytes baud = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x05, 0x0E, 0x04, 0x0C, 0x00, 0x24};
    EXPECT_EQ(written(baud.size()), baud);
    EXPECT_EQ(lock.badPackets(), 0u);
}

TEST_F(LockLine, VersionPacketAndTextBounds) {
    connect(kSerialLock2);
    const std::string text(127, 'V');
    Bytes ack = {0x00};
    ack.insert(ack.end(), text.begin(), text.end());
    lock.acks[0xFB] = ack;
    _COSAPI_DevInfo info{};
    ASSERT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info), 0u);
    EXPECT_EQ(std::string(info.szFirmwareVersion), text);
    const Bytes fb = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0xFB, 0x00, 0xFF};
    EXPECT_EQ(written(fb.size()), fb);

    ack.push_back('W');  // 128 bytes of text
    lock.acks[0xFB] = ack;
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, COSAPI_DEVINFO_FIRMWAREVERSION, &info), COSRet::RECEIVE_DATA_INVALID);

    // Flags 0: nothing sent; a field outside the mask: refused, nothing sent.
    const size_t before = lock.packets().size();
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), 0u);
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, COSAPI_DEVINFO_COSVERSION, &info), COSRet::NOT_SUPPORTED);
    ASSERT_TRUE(drained());
    EXPECT_EQ(lock.packets().size(), before);
}

TEST_F(LockLine, BaudRatesInRangeRoundDown) {
    connect(kSerialLock);
    struct Case {
        uint32_t baud;
        uint32_t rv;
        Bytes data;  // empty: nothing sent
    };
    const Case cases[] = {{9599, COSRet::ARGUMENTBAD, {}},  {115201, COSRet::ARGUMENTBAD, {}},
                          {9600, 0, {0x04, 0x01}},          {57600, 0, {0x04, 0x06}},
                          {14400, 0, {0x04, 0x01}},         {115200, 0, {0x04, 0x0C}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        const size_t before = lock.packets().size();
        EXPECT_EQ(COSAPI_SwitchSerialParameter(conn, &ctx, c.baud, 0, 8, 0, 1), c.rv);
        ASSERT_TRUE(drained());
        const auto packets = lock.packets();
        if (c.data.empty()) {
            EXPECT_EQ(packets.size(), before);
        } else {
            ASSERT_EQ(packets.size(), before + 1);
            EXPECT_EQ(packets.back(), lockPacket(0x0E, c.data));
        }
    }
}

TEST_F(LockLine, ToLoaderSendsTheFamilyTagOrTheGuard) {
    connect(kSerialLock);
    ASSERT_EQ(COSAPI_FPModule_ToLoader(conn, &ctx, 0, 0), 0u);
    EXPECT_EQ(written(13), lockPacket(0xFE, {'V', 'X', 'R', 'D'}));
    // Mode 3 is no mode of a lock module.
    EXPECT_EQ(COSAPI_FPModule_ToLoader_V2(conn, &ctx, 0, 0), COSRet::ARGUMENTBAD);
    ASSERT_TRUE(drained());
    EXPECT_EQ(lock.packets().size(), 1u);
    COSAPI_DisConnect(conn, nullptr);
    conn = nullptr;

    pty.clearReceived();
    connect(kSerialLock2);
    ASSERT_EQ(COSAPI_FPModule_ToLoader(conn, &ctx, 0, 0), 0u);
    const uint8_t* guard = vendorModuleSecrets().loaderGuardV1;
    EXPECT_EQ(written(13), lockPacket(0xFE, Bytes(guard, guard + kLoaderGuardLen)));
}

TEST_F(LockLine, OneWriteOneReadAndTheConfirmationCodeCounts) {
    connect(kSerialLock);
    // A silent module: one packet, no repeat.
    pty.setSilent(true);
    EXPECT_EQ(COSAPI_FPModule_ToLoader(conn, &silent, 0, 0), COSRet::DEV_TIMEOUT);
    ASSERT_TRUE(drained());
    EXPECT_EQ(lock.packets().size(), 1u);
    EXPECT_EQ(pty.answersDropped(), 1u);
    pty.setSilent(false);

    // A refusing module: the packet was written, the call fails with the code.
    lock.acks[0xFE] = {0x01};
    const uint32_t rv = COSAPI_FPModule_ToLoader(conn, &ctx, 0, 0);
    EXPECT_NE(rv, 0u);
    EXPECT_EQ(rv, RecvParser_LockModule::receiveData2COSRet(0x01));
    EXPECT_EQ(lock.packets().size(), 2u);
    lock.acks[0x1A] = {0x0B};
    EXPECT_EQ(COSAPI_FPModule_ClearCOS(conn, &ctx), RecvParser_LockModule::receiveData2COSRet(0x0B));
}

TEST_F(LockLine, PassThroughSetsPerClass) {
    connect(kSerialLock);
    lock.acks[0x31] = {0x00, 0xAB, 0xCD};
    // Type 1: a caller-built packet without its sum; the answer packet back without its sum.
    const Bytes built = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x31};
    uint8_t out[64];
    size_t outLen = sizeof out;
    ASSERT_EQ(COSAPI_SendCommandEx(conn, &ctx, COSAPI_CMDSET_MODULE, built.data(), built.size(), out, &outLen), 0u);
    const Bytes ack = lockPacket(0x00, {0xAB, 0xCD});  // id patched below
    Bytes expect(ack.begin(), ack.end() - 2);
    expect[6] = 0x07;
    EXPECT_EQ(Bytes(out, out + outLen), expect);
    EXPECT_EQ(lock.packets().back(), lockPacket(0x31, {}));

    // Null output buffer: the length only.
    size_t need = 0;
    ASSERT_EQ(COSAPI_SendCommand(conn, &ctx, built.data(), built.size(), nullptr, &need), 0u);
    EXPECT_EQ(need, expect.size());
    size_t shortLen = 3;
    EXPECT_EQ(COSAPI_SendCommand(conn, &ctx, built.data(), built.size(), out, &shortLen), COSRet::BUFFER_TOO_SMALL);

    const size_t before = lock.packets().size();
    EXPECT_EQ(COSAPI_SendCommandEx(conn, &ctx, COSAPI_CMDSET_LOCKMODULE, built.data(), built.size(), out, &outLen),
              COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_SendCommandEx(conn, &ctx, COSAPI_CMDSET_DISK, built.data(), built.size(), out, &outLen),
              COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_SendCommand(conn, &ctx, nullptr, 0, out, &outLen), COSRet::BASEAPI_INVALID);
    ASSERT_TRUE(drained());
    EXPECT_EQ(lock.packets().size(), before);
}

// What each serial class offers, as the C interface sees it.
TEST_F(LockLine, SlotsPerClass) {
    struct Case {
        uint32_t cos;
        uint32_t mask;
        uint32_t devInfo;  // getDeviceInfo with flags 0
        uint32_t clear;    // clearCOS with a module that confirms
        uint32_t baud;     // 9600
    };
    const Case cases[] = {{kSerialLock, 0, COSRet::NOT_SUPPORTED, 0, 0},
                          {kSerialLock2, COSAPI_DEVINFO_FIRMWAREVERSION, 0, COSRet::NOT_SUPPORTED,
                           COSRet::NOT_SUPPORTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cos);
        connect(c.cos);
        uint32_t mask = 0xFFFFFFFF;
        EXPECT_EQ(conn->instance->m_devAPI->getSupportedDevInfo(&mask), 0u);
        EXPECT_EQ(mask, c.mask);
        _COSAPI_DevInfo info{};
        EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, 0, &info), c.devInfo);
        EXPECT_EQ(COSAPI_FPModule_ClearCOS(conn, &ctx), c.clear);
        EXPECT_EQ(COSAPI_SwitchSerialParameter(conn, &ctx, 9600, 0, 8, 0, 1), c.baud);
        COSAPI_DisConnect(conn, nullptr);
        conn = nullptr;
    }
}

}  // namespace
