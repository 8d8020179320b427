# The sensor-only module classes (match on host, MOS, BIOS): one table of
# class x operation against the emulator's usb-moh / serial-moh profiles,
# the serial classes on a pseudo-terminal, the vendor-class ones behind the
# real libusb (umockdev).
set(SENSOR_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SENSOR_MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto)

cos_add_test(sensor_serial_test
  SOURCES ${SENSOR_TEST_DIR}/SensorModuleTest.cpp
          ${SENSOR_TEST_DIR}/SensorContextTest.cpp
  MODULES ${SENSOR_MODULES}
  LIBS fpmodule_emulator_profiles pty_harness)

if(UMOCKDEV_FOUND)
  cos_add_test(sensor_usb_test
    SOURCES ${SENSOR_TEST_DIR}/SensorModuleTest.cpp
    MODULES ${SENSOR_MODULES}
    LIBS fpmodule_emulator_profiles fpmodule_emulator_usb usb_emulation
    UMOCKDEV)
  target_compile_definitions(sensor_usb_test PRIVATE SENSOR_OVER_USB=1)
endif()
