# The devices without device management of their own (pass-through classes),
# the Q9D4 module's service operations, the Bluetooth printer and the tax
# disk, with the emulator parts they need: the Q9D4 module peer and the tax
# disk personality.
set(AUXDEV_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(q9d4_module_peer STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/Q9D4ModulePeer.cpp)
target_include_directories(q9d4_module_peer PUBLIC ${CMAKE_SOURCE_DIR}/tests/emulator ${COS_SRC} ${COS_SRC}/DeviceIo
                           ${COS_SRC}/DeviceIo/CommUtility)
target_link_libraries(q9d4_module_peer PUBLIC smartkey_emulator)

add_library(tax_disk_personality STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/TaxDiskPersonality.cpp)
target_include_directories(tax_disk_personality PUBLIC ${CMAKE_SOURCE_DIR}/tests/emulator)
target_link_libraries(tax_disk_personality PUBLIC disk_vendor_emulator OpenSSL::Crypto)

cos_add_test(passthrough_test
  SOURCES ${AUXDEV_TEST_DIR}/PassThroughTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS q9d4_module_peer)

cos_add_test(q9d4_service_test
  SOURCES ${AUXDEV_TEST_DIR}/Q9D4ServiceTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS q9d4_module_peer)

cos_add_test(taxdisk_test
  SOURCES ${AUXDEV_TEST_DIR}/TaxDiskTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS tax_disk_personality)

cos_add_test(line_printer_test
  SOURCES ${AUXDEV_TEST_DIR}/LineAndPrinterTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS pty_harness fpmodule_emulator)

if(UMOCKDEV_FOUND)
  cos_add_test(aux_connect_test
    SOURCES ${AUXDEV_TEST_DIR}/AuxConnectTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS tax_disk_personality tf_card_emulator ccid_reader_emulator pty_harness usb_emulation
    UMOCKDEV)
endif()
