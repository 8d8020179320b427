# The driver on the serial road: DeviceManager's own discovery finds a serial
# match-on-chip module (the emulator's serial profile on a pseudo-terminal)
# through the real serial transport, then enrol, list, verify, identify,
# delete and stop; and the firmware update's choice of port on a serial line
# (with the generated test images of tests/driver_fw).
if(TARGET vxbio_objects)
  vxbio_add_test(driver_serial_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialDriverTest.cpp
    FIRMWARE_IMAGES vxbio_fw_test_images
    LIBS fpmodule_emulator_profiles pty_harness)
endif()
