# The module secure channel (session key under the module's SM2 key, SM4-CBC
# frames) against the emulated module: class level over the DeviceIo seam,
# and enrol/verify/list through the C interface over the real libusb.
set(SECCH_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

# The emulator libraries come from the loader, fingerprint and binding
# fragments (read in alphabetical order: declared here once they exist).
cos_add_test(securechannel_test
  SOURCES ${SECCH_TEST_DIR}/SecureChannelTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS fpmodule_emulator_loader)

if(UMOCKDEV_FOUND AND TARGET fpmodule_emulator_replug AND TARGET fpmodule_emulator_finger)
  cos_add_test(securechannel_usb_test
    SOURCES ${SECCH_TEST_DIR}/SecureChannelUsbTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS fpmodule_emulator_replug fpmodule_emulator_finger
    UMOCKDEV)
endif()
