# Loaders of devices that only take firmware or raw commands: the Egis boot
# ROM and the download tool (vendor-class USB), the CCID loader and the HID
# e-wallet / lock-module loaders. The argument rules run without a device;
# the downloads run through the C interface and the real libusb against the
# boot-ROM peer, the CCID reader emulator's card and the HID report
# emulator's APDU peer (umockdev).
set(USBLOADERS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(fploaders_test
  SOURCES ${USBLOADERS_TEST_DIR}/FPLoadersTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto)
target_include_directories(fploaders_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)

if(UMOCKDEV_FOUND AND TARGET usb_emulation AND TARGET ccid_reader_emulator)
  add_library(egis_bootrom_emulator STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/EgisBootRomPeer.cpp)
  target_include_directories(egis_bootrom_emulator PUBLIC ${CMAKE_SOURCE_DIR}/tests/emulator)
  target_link_libraries(egis_bootrom_emulator PUBLIC usb_emulation)
  cos_add_test(fploaders_usb_test
    SOURCES ${USBLOADERS_TEST_DIR}/FPLoadersUsbTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS egis_bootrom_emulator ccid_reader_emulator fpmodule_emulator
    UMOCKDEV)
endif()
