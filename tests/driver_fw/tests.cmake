# The built-in firmware table and the firmware update, with generated images:
# the version rules, the table built from files named at build time (some
# entries left without an image), the two-pass update and the download
# through a scripted device-library boundary, and the first pass against the
# module emulator.
set(DRVFW_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DRVFW_IMAGES ${CMAKE_CURRENT_BINARY_DIR}/driver_fw_images)
file(MAKE_DIRECTORY ${DRVFW_IMAGES})
string(REPEAT "krv_3069 generated test image 0123456789abcdef\n" 700 _krv)
file(CONFIGURE OUTPUT ${DRVFW_IMAGES}/krv_3069.bin CONTENT "${_krv}")
string(REPEAT "quarne_6335 generated test image\n" 300 _quarne)
file(CONFIGURE OUTPUT ${DRVFW_IMAGES}/quarne_6335.bin CONTENT "${_quarne}")

vxbio_firmware_images(vxbio_fw_test_images
  krv_3069=${DRVFW_IMAGES}/krv_3069.bin
  krv_3169=
  quarne_6335=${DRVFW_IMAGES}/quarne_6335.bin
  quarne_6437=${DRVFW_IMAGES}/does_not_exist.bin
  quarne_6738=)

vxbio_add_test(driver_fw_test
  SOURCES ${DRVFW_DIR}/FirmwareTest.cpp ${DRVFW_DIR}/FirmwareEmulatorTest.cpp
  FIRMWARE_IMAGES vxbio_fw_test_images
  LIBS fpmodule_emulator_finger fpmodule_emulator_devmgmt)
target_compile_definitions(driver_fw_test PRIVATE
  VXBIO_TEST_IMAGE_KRV_3069="${DRVFW_IMAGES}/krv_3069.bin"
  VXBIO_TEST_IMAGE_QUARNE_6335="${DRVFW_IMAGES}/quarne_6335.bin")

# The first pass behind the real libusb on an emulated USB bus.
if(UMOCKDEV_FOUND)
  vxbio_add_test(driver_fw_usb_test
    SOURCES ${DRVFW_DIR}/FirmwareUsbTest.cpp
    FIRMWARE_IMAGES vxbio_fw_test_images
    LIBS fpmodule_emulator_finger fpmodule_emulator_devmgmt fpmodule_emulator_usb
    UMOCKDEV)
endif()

# The whole update through the loader: the module re-enumerates under the
# loader's ids and back; also through the framework's discover and open (the
# first open reconciles with the framework's database: a private one).
if(UMOCKDEV_FOUND)
  vxbio_add_test(driver_fw_road_test
    SOURCES ${DRVFW_DIR}/FirmwareRoadUsbTest.cpp
    FIRMWARE_IMAGES vxbio_fw_test_images
    LIBS fpmodule_emulator_finger fpmodule_emulator_replug
    PRIVATE_DB UMOCKDEV)
endif()
