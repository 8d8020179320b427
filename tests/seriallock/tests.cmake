# Lock modules, serial firmware loaders and the fingerprint-disk loader,
# through the C interface: the serial classes on a pseudo-terminal against
# the lock-module peer, the WDL line peer and the module emulator with the
# loader commands; the USB and HID lock modules and the disk loader behind
# the real libusb (umockdev).
set(SERIALLOCK_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SERIALLOCK_EMU_DIR ${CMAKE_SOURCE_DIR}/tests/emulator)

add_library(serial_loader_device STATIC ${SERIALLOCK_EMU_DIR}/SerialLoaderDevice.cpp)
target_link_libraries(serial_loader_device PUBLIC fpmodule_emulator)

cos_add_test(lock_module_test
  SOURCES ${SERIALLOCK_TEST_DIR}/LockModuleTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS fpmodule_emulator pty_harness)

cos_add_test(serial_loader_test
  SOURCES ${SERIALLOCK_TEST_DIR}/SerialLoaderTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS serial_loader_device pty_harness)

cos_add_test(fpdisk_loader_test
  SOURCES ${SERIALLOCK_TEST_DIR}/FPDiskLoaderTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto)
target_include_directories(fpdisk_loader_test PRIVATE ${SERIALLOCK_EMU_DIR})

if(UMOCKDEV_FOUND AND TARGET usb_emulation AND TARGET scsi_target_emulator_usb)
  add_library(kvz_controller_personality STATIC ${SERIALLOCK_EMU_DIR}/KvzControllerPersonality.cpp)
  target_link_libraries(kvz_controller_personality PUBLIC scsi_target_emulator_usb)
  cos_add_test(lock_module_usb_test
    SOURCES ${SERIALLOCK_TEST_DIR}/LockModuleUsbTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS fpmodule_emulator usb_emulation
    UMOCKDEV)
  cos_add_test(fpdisk_loader_usb_test
    SOURCES ${SERIALLOCK_TEST_DIR}/FPDiskLoaderUsbTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS kvz_controller_personality
    UMOCKDEV)
endif()
