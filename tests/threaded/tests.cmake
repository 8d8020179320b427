# Threaded match-on-chip fingerprint classes: worker threads, hand-over and
# cancel against the module emulator (fast test transport and umockdev).
set(THREADED_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(THREADED_MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core)

cos_add_test(threaded_fp_test
  SOURCES ${THREADED_TEST_DIR}/ThreadedFpTest.cpp
  MODULES ${THREADED_MODULES}
  LIBS fpmodule_emulator_profiles)

if(UMOCKDEV_FOUND)
  cos_add_test(threaded_fp_usb_test
    SOURCES ${THREADED_TEST_DIR}/ThreadedFpUsbTest.cpp
    MODULES ${THREADED_MODULES}
    LIBS fpmodule_emulator_profiles fpmodule_emulator_usb usb_emulation
    UMOCKDEV)
endif()

# The threaded SKF-key classes: the APDU-level key behind the module
# emulator on the fast test transport, with the gate on its state answers.
add_library(fpkey_state_gate STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/FpKeyStateGate.cpp)
target_link_libraries(fpkey_state_gate PUBLIC fpkey_emulator)

cos_add_test(threaded_skf_test
  SOURCES ${THREADED_TEST_DIR}/ThreadedSkfTest.cpp
  MODULES ${THREADED_MODULES}
  LIBS fpkey_state_gate)

# The serial threaded class end to end on a pseudo-terminal.
cos_add_test(threaded_fp_pty_test
  SOURCES ${THREADED_TEST_DIR}/ThreadedFpPtyTest.cpp
  MODULES ${THREADED_MODULES}
  LIBS fpmodule_emulator_profiles fpkey_emulator pty_harness)

if(UMOCKDEV_FOUND)
  cos_add_test(threaded_skf_usb_test
    SOURCES ${THREADED_TEST_DIR}/ThreadedSkfUsbTest.cpp
    MODULES ${THREADED_MODULES}
    LIBS fpkey_state_gate fpmodule_emulator_usb usb_emulation
    UMOCKDEV)
endif()

# Threads sharing one connection start threaded operations at once, through
# the C interface (the module and the SKF key behind the fast test transport).
cos_add_test(threaded_capi_test
  SOURCES ${THREADED_TEST_DIR}/ThreadedCapiStartTest.cpp
  MODULES ${THREADED_MODULES}
  LIBS fpmodule_emulator_profiles fpkey_state_gate)
