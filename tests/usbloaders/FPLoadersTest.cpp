// The argument rules of the five loaders, without a device: every refusal
// below is decided before anything reaches the transport (a recording
// transport counts the calls). The downloads themselves run against the
// emulated devices in FPLoadersUsbTest.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "COSAPI_DevInfo.h"
#include "DevAPI_FPLoaders.h"
#include "ScriptedTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kType = 0x7A;

// One loader with its binding (or none).
struct Made {
    std::unique_ptr<BaseAPIEx> binding;
    std::unique_ptr<DevAPI> dev;
};

struct Kind {
    const char* name;
    std::function<Made(bool withBinding)> make;
    bool download;  // downloadCOS (else updateCOS)
    bool egis;      // the vendor-class boot ROM
    bool ex;        // offers sendCommandEx
};

template <class Dev, class Binding>
Made make(bool withBinding) {
    Made m;
    Binding* b = withBinding ? new Binding() : nullptr;
    m.binding.reset(b);
    m.dev.reset(new Dev(b));
    return m;
}

const Kind kKinds[] = {
    {"egis", make<DevAPI_USBEgisBootLoader, BaseAPIEx_WBFKey>, true, true, true},
    {"tool", make<DevAPI_USBDownloadTool, BaseAPIEx_WBFKey>, false, false, true},
    {"ccid", make<DevAPI_CCIDFPLoader, BaseAPIEx_CCIDKey>, true, false, false},
    {"ewallet", make<DevAPI_EWalletLoader, BaseAPIEx_HIDKey>, false, false, false},
    {"hidlock", make<DevAPI_HIDLockFPLoader, BaseAPIEx_HIDKey>, false, false, false},
};

class LoaderRules : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        auto& t = scripted::Transport::instance();
        ASSERT_EQ(t.install(kType, nullptr), 0u);
        handle = scripted::Transport::handle(kType);
    }
    size_t calls() const { return scripted::Transport::instance().calls().size(); }
    uint32_t load(DevAPI& d, const uint8_t* image, size_t len, int mode = COSAPI_UPDATECOS_MODE_IMAGE) {
        if (GetParam().download) return d.downloadCOS(&handle, nullptr, image, len, record, &progress);
        return d.updateCOS(&handle, nullptr, image, len, record, &progress, mode);
    }
    static void record(void* arg, size_t p) { static_cast<std::vector<size_t>*>(arg)->push_back(p); }

    _deviceIoHandle handle{};
    std::vector<size_t> progress;
};

TEST_P(LoaderRules, MaskIsZeroAndNoInformationIsRead) {
    Made m = GetParam().make(true);
    uint32_t mask = 0xFFFFFFFF;
    EXPECT_EQ(m.dev->getSupportedDevInfo(&mask), COSRet::OK);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(m.dev->getSupportedDevInfo(nullptr), COSRet::ARGUMENTBAD);
    _COSAPI_DevInfo info{};
    // The boot ROM answers an empty request; every other request (and every
    // request to the others) is not supported.
    EXPECT_EQ(m.dev->getDeviceInfo(&handle, nullptr, 0, &info),
              GetParam().egis ? COSRet::OK : COSRet::NOT_SUPPORTED);
    EXPECT_EQ(m.dev->getDeviceInfo(&handle, nullptr, COSAPI_DEVINFO_SERIALNUMBER, &info), COSRet::NOT_SUPPORTED);
    if (GetParam().egis) {
        EXPECT_EQ(m.dev->getDeviceInfo(&handle, nullptr, 0, nullptr), COSRet::ARGUMENTBAD);
        EXPECT_EQ(GetParam().make(false).dev->getDeviceInfo(&handle, nullptr, 0, &info), COSRet::BASEAPI_INVALID);
    }
    EXPECT_EQ(calls(), 0u);
}

TEST_P(LoaderRules, RefusalsSendNothing) {
    const Kind& k = GetParam();
    Made m = k.make(true);
    DevAPI& d = *m.dev;
    const Bytes image(20, 0x11);

    if (k.name == std::string("tool")) {
        // No image slot at all.
        EXPECT_EQ(d.downloadCOS(&handle, nullptr, image.data(), image.size(), nullptr, nullptr),
                  COSRet::NOT_SUPPORTED);
        EXPECT_EQ(d.updateCOS(&handle, nullptr, image.data(), image.size(), nullptr, nullptr, 1),
                  COSRet::NOT_SUPPORTED);
    } else {
        // A null image with a length.
        EXPECT_EQ(load(d, nullptr, 10), COSRet::ARGUMENTBAD);
        // The slot the class does not offer.
        if (k.download) {
            EXPECT_EQ(d.updateCOS(&handle, nullptr, image.data(), image.size(), nullptr, nullptr, 1),
                      COSRet::NOT_SUPPORTED);
        } else {
            EXPECT_EQ(d.downloadCOS(&handle, nullptr, image.data(), image.size(), nullptr, nullptr),
                      COSRet::NOT_SUPPORTED);
            // Only mode 1 loads.
            for (int mode : {0, 2, 3, -1}) EXPECT_EQ(load(d, image.data(), image.size(), mode), COSRet::ARGUMENTBAD);
        }
        // No binding.
        Made bare = k.make(false);
        EXPECT_EQ(load(*bare.dev, image.data(), image.size()), COSRet::BASEAPI_INVALID);
    }
    // The CCID loader refuses a null image even without a length.
    if (k.name == std::string("ccid")) {
        EXPECT_EQ(load(d, nullptr, 0), COSRet::ARGUMENTBAD);
    }

    // Pass-through: binding, input and output length are needed.
    uint8_t out[8];
    size_t outLen = sizeof out;
    EXPECT_EQ(d.sendCommand(&handle, nullptr, nullptr, 3, out, &outLen), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(d.sendCommand(&handle, nullptr, image.data(), 3, out, nullptr), COSRet::BASEAPI_INVALID);
    EXPECT_EQ(k.make(false).dev->sendCommand(&handle, nullptr, image.data(), 3, out, &outLen),
              COSRet::BASEAPI_INVALID);
    if (k.ex) {
        EXPECT_EQ(d.sendCommandEx(&handle, nullptr, COSAPI_CMDSET_DISK, image.data(), 3, out, &outLen),
                  COSRet::NOT_SUPPORTED);
        EXPECT_EQ(d.sendCommandEx(&handle, nullptr, COSAPI_CMDSET_LOCKMODULE, image.data(), 3, out, &outLen),
                  COSRet::NOT_SUPPORTED);
    } else {
        EXPECT_EQ(d.sendCommandEx(&handle, nullptr, COSAPI_CMDSET_RAWSTREAM, image.data(), 3, out, &outLen),
                  COSRet::NOT_SUPPORTED);
    }
    EXPECT_EQ(calls(), 0u);
    EXPECT_TRUE(progress.empty());
}

INSTANTIATE_TEST_SUITE_P(AllLoaders, LoaderRules, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// An empty record image sends nothing and reports 100 only; so does a CCID
// script whose first line is empty.
TEST(LoaderRulesEmpty, EmptyImagesSendNothingAndSucceed) {
    auto& t = scripted::Transport::instance();
    ASSERT_EQ(t.install(kType, nullptr), 0u);
    _deviceIoHandle h = scripted::Transport::handle(kType);
    std::vector<size_t> progress;
    auto rec = [](void* a, size_t p) { static_cast<std::vector<size_t>*>(a)->push_back(p); };

    BaseAPIEx_HIDKey hid;
    DevAPI_EWalletLoader wallet(&hid);
    const uint8_t none[1] = {0};
    EXPECT_EQ(wallet.updateCOS(&h, nullptr, none, 0, rec, &progress, 1), COSRet::OK);
    EXPECT_EQ(progress, (std::vector<size_t>{100}));

    progress.clear();
    BaseAPIEx_CCIDKey ccid;
    DevAPI_CCIDFPLoader loader(&ccid);
    const std::string script = "\n00A4000000\n";
    EXPECT_EQ(loader.downloadCOS(&h, nullptr, reinterpret_cast<const uint8_t*>(script.data()), script.size(), rec,
                                 &progress),
              COSRet::OK);
    EXPECT_EQ(progress, (std::vector<size_t>{0, 100}));
    EXPECT_TRUE(t.calls().empty());
}

}  // namespace
