# HID: the HID key / e-wallet / Bluetooth codecs, the HID report layer and
# bindings over a recording fake transport driven by the HID report
# emulator, and the HID transport with both bindings end to end through the
# real libusb on an emulated HID-class device.
set(HID_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(hid_codec_test
  SOURCES ${HID_TEST_DIR}/HidCodecTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS fpmodule_emulator)

cos_add_test(hid_binding_test
  SOURCES ${HID_TEST_DIR}/HidBindingTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS fpmodule_emulator)

if(UMOCKDEV_FOUND)
  cos_add_test(hid_usb_test
    SOURCES ${HID_TEST_DIR}/HidUsbTest.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol
    LIBS fpmodule_emulator usb_emulation
    UMOCKDEV)
endif()
