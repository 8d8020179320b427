# Device library core: records, API interfaces, feature decoders, type maps
# and the registry engine.
set(CORE_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(core_records_test
  SOURCES ${CORE_TEST_DIR}/test_records.cpp ${CORE_TEST_DIR}/test_interfaces.cpp
          ${CORE_TEST_DIR}/test_feature.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto)

cos_add_test(core_registry_test
  SOURCES ${CORE_TEST_DIR}/test_typemap.cpp ${CORE_TEST_DIR}/test_registry.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto)
target_compile_definitions(core_registry_test PRIVATE COS_CORE_TEST_DATA_DIR="${CORE_TEST_DIR}")

# Every built row connected over its device type's transport with its
# family's emulated device, through the C interface.
if(UMOCKDEV_FOUND)
  cos_add_test(core_connect_sweep_test
    SOURCES ${CORE_TEST_DIR}/ConnectSweepTest.cpp ${CORE_TEST_DIR}/ConnectSweepSerialLoaders.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS egis_bootrom_emulator fpmodule_emulator_profiles fpmodule_emulator_replug fpmodule_emulator_mosauth skf_soft_token
         ccid_reader_emulator qfort_scsi_personality disk_vendor_emulator kvz_controller_personality
         serial_loader_device pty_harness usb_emulation tf_card_emulator smartkey_emulator q9d4_module_peer
    UMOCKDEV)
  target_include_directories(core_connect_sweep_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
  target_compile_definitions(core_connect_sweep_test PRIVATE COS_CORE_TEST_DATA_DIR="${CORE_TEST_DIR}")
endif()

# The API classes of the Cores against the class table (its own program: it
# records allocations through its own operator new).
cos_add_test(core_class_table_test
  SOURCES ${CORE_TEST_DIR}/ClassTableTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto)
target_compile_definitions(core_class_table_test PRIVATE COS_CORE_TEST_DATA_DIR="${CORE_TEST_DIR}")
# The sweep in four shards, so that ctest runs them side by side.
if(TARGET core_connect_sweep_test)
  set_tests_properties(core_connect_sweep_test PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=4;GTEST_SHARD_INDEX=0")
  foreach(shard RANGE 1 3)
    add_test(NAME core_connect_sweep_test_${shard}
             COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:core_connect_sweep_test>)
    set_tests_properties(core_connect_sweep_test_${shard} PROPERTIES TIMEOUT 300
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=4;GTEST_SHARD_INDEX=${shard}")
  endforeach()
endif()

# The key Cores and the Tarn disk Core joined to the registry, each
# connected over its device type's transport with the smart-key emulator (and
# the SKF soft token) or the disk emulator behind it.
if(UMOCKDEV_FOUND)
  cos_add_test(registry_key_disk_join_test
    SOURCES ${CORE_TEST_DIR}/RegistryKeyDiskJoinTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS skf_soft_token disk_vendor_emulator pty_harness usb_emulation
    UMOCKDEV)
  target_include_directories(registry_key_disk_join_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
endif()

# The device-management-only twins no factory row makes: each built directly
# gives its table's bundle and connects over its family's transport with the
# emulated module behind it.
if(UMOCKDEV_FOUND)
  cos_add_test(registry_pure_twin_test
    SOURCES ${CORE_TEST_DIR}/RegistryPureTwinTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS fpmodule_emulator_profiles fpmodule_emulator_usb pty_harness usb_emulation
    UMOCKDEV)
  target_include_directories(registry_pure_twin_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
endif()
