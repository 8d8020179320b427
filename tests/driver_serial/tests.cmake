# The driver on the serial road: DeviceManager's own discovery finds a serial
# match-on-chip module (the emulator's serial profile on a pseudo-terminal)
# through the real serial transport, then enrol, list, verify, identify,
# delete and stop.
if(TARGET vxbio_objects)
  vxbio_add_test(driver_serial_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialDriverTest.cpp
    LIBS fpmodule_emulator_profiles pty_harness)
endif()
