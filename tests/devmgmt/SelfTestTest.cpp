// Module self-tests over the vendor-class binding, against the emulator.
#include <gtest/gtest.h>

#include <vector>

#include "COSFeature_FPModule.h"
#include "DevMgmtBench.h"
#include "TestAPI_WBFFPModule.h"

using namespace devmgmt;
using fpemu::Bytes;

// testSM4 turns its mode into the one data byte of command 0xFE: modes 7, 1 and 0xFF all give
// selector 0x01 and mode 0 gives 0x02. One binding serves the whole loop, so each call's request
// is the last one recorded.
TEST(SelfTest, Sm4SelectsTheTestByMode) {
    struct Case {
        uint8_t mode;
        uint8_t selector;
    };
    ModuleBench bench;
    TestAPI_WBFFPModule t(&bench.binding);
    for (const Case& c : {Case{7, 0x01}, Case{1, 0x01}, Case{0xFF, 0x01}, Case{0, 0x02}}) {
        ASSERT_EQ(t.testSM4(bench.handle, nullptr, c.mode), COSRet::OK);
        const auto q = bench.requests().back();
        EXPECT_EQ(q.cmd, 0xFE);
        EXPECT_EQ(q.data, Bytes{c.selector}) << int(c.mode);
    }
    // All four calls reached the emulator, so its SM4 counter is 4 before the failing status is
    // set.
    EXPECT_EQ(bench.mgmt->snapshot().sm4Tests, 4u);
    // A non-success status of 0xD2 from the module comes back as DEV_FP_COMMON_ERROR, not as the
    // raw status.
    bench.mgmt->with([](fpemu::DeviceMgmtState& d) { d.sm4Status = 0xD2; });
    EXPECT_EQ(t.testSM4(bench.handle, nullptr, 1), COSRet::DEV_FP_COMMON_ERROR);
}

// testSM2 uses the two-call style: a null buffer asks only for the length. Each of its requests
// carries the single data byte 0x00.
TEST(SelfTest, Sm2ReturnsTheAnswerTwoCallStyle) {
    ModuleBench bench;
    TestAPI_WBFFPModule t(&bench.binding);
    const Bytes want = bench.mgmt->snapshot().sm2Answer;

    size_t len = 0;
    ASSERT_EQ(t.testSM2(bench.handle, nullptr, nullptr, &len), COSRet::OK);
    EXPECT_EQ(len, want.size());
    EXPECT_EQ(bench.requests().back().data, Bytes{0x00});

    // An 8-byte buffer is too small, and len keeps the caller's 8 rather than reporting the size
    // needed.
    uint8_t small[8];
    len = sizeof(small);
    EXPECT_EQ(t.testSM2(bench.handle, nullptr, small, &len), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(len, sizeof(small));

    // With room to spare, len shrinks to the answer's real size, so resizing to len gives exactly
    // the module's answer.
    Bytes out(100, 0);
    len = out.size();
    ASSERT_EQ(t.testSM2(bench.handle, nullptr, out.data(), &len), COSRet::OK);
    out.resize(len);
    EXPECT_EQ(out, want);

    // A null length pointer is refused before any byte reaches the transport, which the unchanged
    // byte count shows.
    const size_t before = bench.bytesWritten();
    EXPECT_EQ(t.testSM2(bench.handle, nullptr, out.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(bench.bytesWritten(), before);
}

// checkDeviceValid sends command 0x08 only when the binding holds decoded features whose
// deviceCheck flag is set. Without them it returns OK and sends nothing.
TEST(SelfTest, DeviceCheckOnlyWhenTheModuleOffersIt) {
    ModuleBench bench;
    TestAPI_WBFFPModule t(&bench.binding);
    // No decoded features: success, nothing sent.
    EXPECT_EQ(t.checkDeviceValid(bench.handle, nullptr), COSRet::OK);
    COSFeature_FPModule features;
    bench.binding.m_feature = &features;
    EXPECT_EQ(t.checkDeviceValid(bench.handle, nullptr), COSRet::OK);
    EXPECT_EQ(bench.bytesWritten(), 0u);

    features.deviceCheck = 1;
    EXPECT_EQ(t.checkDeviceValid(bench.handle, nullptr), COSRet::OK);
    EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0x08}));
    EXPECT_TRUE(bench.requests().back().data.empty());
    bench.mgmt->with([](fpemu::DeviceMgmtState& d) { d.deviceValidStatus = 0xD2; });
    EXPECT_EQ(t.checkDeviceValid(bench.handle, nullptr), COSRet::DEV_FP_COMMON_ERROR);
    // Both the passing and the failing check reached the module, hence two checks.
    EXPECT_EQ(bench.mgmt->snapshot().deviceChecks, 2u);
    // features is destroyed before bench, so the binding must not keep pointing at it once this
    // scope ends.
    bench.binding.m_feature = nullptr;
}

TEST(SelfTest, UsesTheBindingsChannelAndChecksItsParts) {
    // Dropping m_recvParser after the base constructor has run reaches the RECVPARSER_INVALID path
    // of each operation.
    struct NoParser : TestAPI_WBFFPModule {
        explicit NoParser(BaseAPIEx_WBFKey* b) : TestAPI_WBFFPModule(b) { m_recvParser.reset(); }
    };
    ModuleBench bench;
    // After startSession the request is recorded as encrypted, showing that the test object sends
    // through the binding's own channel.
    bench.startSession();
    TestAPI_WBFFPModule t(&bench.binding);
    ASSERT_EQ(t.testSM4(bench.handle, nullptr, 0), COSRet::OK);
    EXPECT_TRUE(bench.requests().back().encrypted);

    // With no binding, all three self-tests return BASEAPI_INVALID before anything else is
    // checked.
    TestAPI_WBFFPModule unbound(nullptr);
    size_t len = 0;
    EXPECT_EQ(unbound.testSM4(bench.handle, nullptr, 0), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(unbound.testSM2(bench.handle, nullptr, nullptr, &len), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(unbound.checkDeviceValid(bench.handle, nullptr), COSRet::BASEAPI_INVALID);
    NoParser noParser(&bench.binding);
    EXPECT_EQ(noParser.testSM4(bench.handle, nullptr, 0), COSRet::RECVPARSER_INVALID);
    EXPECT_EQ(noParser.testSM2(bench.handle, nullptr, nullptr, &len), COSRet::RECVPARSER_INVALID);
    EXPECT_EQ(noParser.checkDeviceValid(bench.handle, nullptr), COSRet::RECVPARSER_INVALID);
    // The interface's other operations stay unsupported.
    EXPECT_EQ(t.writeIndexFile(bench.handle, nullptr, 0, 0, nullptr), COSRet::NOT_SUPPORTED);
    // getQuantumKeyUsage is refused the same way as writeIndexFile, and the usage output stays
    // unused.
    uint32_t usage = 0;
    EXPECT_EQ(t.getQuantumKeyUsage(bench.handle, nullptr, 0, &usage), COSRet::NOT_SUPPORTED);
}
