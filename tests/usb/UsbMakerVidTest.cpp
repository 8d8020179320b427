// The maker's USB vendor id can be replaced by a setting: this binary runs
// with COSAPI_MAKER_USB_VID=1234 (set by CTest), so the rows that match a
// bare product id look for vendor 0x1234 instead of the built-in one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UsbWbfFixture.h"

using namespace usbwbftest;
using ::testing::UnorderedElementsAre;

namespace {

TEST_F(UsbWbfTest, MakerVendorIdComesFromTheSetting)
{
    ASSERT_STREQ(std::getenv("COSAPI_MAKER_USB_VID"), "1234") << "run through CTest";
    EXPECT_EQ(makerUsbVendorId(), 0x1234);

    auto& moved = emu.add(vendorClassDevice(0x1234, 0x0F09), nullptr);           // row 48 under the new id
    emu.add(vendorClassDevice(kMakerUsbVendorId, 0x0F08), nullptr);              // built-in id: no longer listed
    auto& foreign = emu.add(vendorClassDevice(0x1C7A, 0x1002), nullptr);         // row 95, its own vendor

    EXPECT_THAT(enumerate(), UnorderedElementsAre(std::make_pair(48u, moved.path(0)),
                                                   std::make_pair(95u, foreign.path(0))));
}

}  // namespace
