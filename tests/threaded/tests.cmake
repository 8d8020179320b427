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
