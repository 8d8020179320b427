# Match-on-chip fingerprint operations, and the fingerprint side of the module
# emulator (scriptable finger, enrol/verify state machine).
set(FPOPS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FPOPS_EMU_DIR ${CMAKE_SOURCE_DIR}/tests/emulator)

add_library(fpmodule_emulator_finger STATIC
  ${FPOPS_EMU_DIR}/FpFingerModel.cpp
  ${FPOPS_EMU_DIR}/FpFingerCommands.cpp)
target_link_libraries(fpmodule_emulator_finger PUBLIC fpmodule_emulator)

set(FPOPS_MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core)

cos_add_test(fpops_test
  SOURCES ${FPOPS_DIR}/FpOpsTest.cpp
  MODULES ${FPOPS_MODULES}
  LIBS fpmodule_emulator_finger)

# The same flows behind the real libusb (umockdev testbed); the USB adapter
# library is declared with the binding's tests.
if(UMOCKDEV_FOUND)
  cos_add_test(fpops_usb_test
    SOURCES ${FPOPS_DIR}/FpOpsUsbTest.cpp
    MODULES ${FPOPS_MODULES}
    LIBS fpmodule_emulator_finger fpmodule_emulator_usb
    UMOCKDEV)
endif()
