# The driver's entry: configuration file, ops_configure on the real
# framework library, notify texts and code names, the built shared library.
set(DRV_ENTRY_DIR ${CMAKE_CURRENT_LIST_DIR})

vxbio_add_test(driver_entry_config_test SOURCES ${DRV_ENTRY_DIR}/ConfigTest.cpp)
target_compile_definitions(driver_entry_config_test PRIVATE
  VXBIO_CONFIG_SOURCE="${CMAKE_SOURCE_DIR}/config/com.vexorindo.q614.json")
vxbio_add_test(driver_entry_configure_test SOURCES ${DRV_ENTRY_DIR}/ConfigureTest.cpp)
# A configuration whose reading runs out of memory (its own program: it
# refuses large blocks through its own operator new).
vxbio_add_test(driver_entry_config_memory_test SOURCES ${DRV_ENTRY_DIR}/ConfigMemoryTest.cpp)
vxbio_add_test(driver_entry_messages_test SOURCES ${DRV_ENTRY_DIR}/MessagesTest.cpp)

# dlopen of the built library, as the framework does it; the fixed
# configuration path is a private tmpfs inside the test's mount namespace.
vxbio_add_test(driver_entry_dlopen_test SOURCES ${DRV_ENTRY_DIR}/DlopenTest.cpp STANDALONE PRIVATE_DB PRIVATE_CONFIG)
target_compile_definitions(driver_entry_dlopen_test PRIVATE
  VXBIO_DRIVER_SO="$<TARGET_FILE:vxbio_driver>"
  VXBIO_CONFIG_SOURCE="${CMAKE_SOURCE_DIR}/config/com.vexorindo.q614.json")
add_dependencies(driver_entry_dlopen_test vxbio_driver)

# Five loads and unloads of the built library through the framework's own
# start-up and shut-down, in a program of its own (the first round loads the
# library fresh), with the framework's and the driver's configuration in
# private directories.
vxbio_add_test(driver_entry_unload_test SOURCES ${DRV_ENTRY_DIR}/UnloadTest.cpp STANDALONE PRIVATE_DB PRIVATE_CONFIG)
target_compile_definitions(driver_entry_unload_test PRIVATE
  VXBIO_DRIVER_SO="$<TARGET_FILE:vxbio_driver>"
  VXBIO_CONFIG_SOURCE="${CMAKE_SOURCE_DIR}/config/com.vexorindo.q614.json")
add_dependencies(driver_entry_unload_test vxbio_driver)

# The private directories of the tests that use the framework's database
# or the driver's configuration stay theirs while the machine's directories
# at the same places are removed and made again.
add_test(NAME driver_entry_private_dirs
         COMMAND sh ${DRV_ENTRY_DIR}/private_dirs_test.sh ${DRV_ENTRY_DIR}/private_dirs.sh)

add_test(NAME driver_entry_exports COMMAND sh ${DRV_ENTRY_DIR}/check_exports.sh $<TARGET_FILE:vxbio_driver>)
# Neither the device library nor the driver writes to the daemon's standard
# output or error, nor to the system log but through the library's writer.
add_test(NAME driver_entry_no_console
         COMMAND sh ${DRV_ENTRY_DIR}/check_imports.sh console $<TARGET_FILE:cosapi> $<TARGET_FILE:vxbio_driver>)
add_test(NAME driver_entry_no_raw_syslog
         COMMAND sh ${DRV_ENTRY_DIR}/check_imports.sh syslog $<TARGET_FILE:cosapi> $<TARGET_FILE:vxbio_driver>)

add_test(NAME driver_entry_install
         COMMAND sh ${DRV_ENTRY_DIR}/check_install.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/config/com.vexorindo.q614.json)
# The framework's own start-up keeps allocations to the end of the process;
# full stacks let the suppression name its library.
set_tests_properties(driver_entry_dlopen_test driver_entry_unload_test PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${DRV_ENTRY_DIR}/lsan.supp:fast_unwind_on_malloc=0")

# The shipped configuration file against the emulated module on an emulated
# USB bus (the emulator's USB adapter is declared with the binding's tests).
if(UMOCKDEV_FOUND)
  vxbio_add_test(driver_entry_usb_test
    SOURCES ${DRV_ENTRY_DIR}/ShippedConfigUsbTest.cpp
    LIBS fpmodule_emulator_finger fpmodule_emulator_usb
    PRIVATE_DB UMOCKDEV)
  target_compile_definitions(driver_entry_usb_test PRIVATE
    VXBIO_CONFIG_SOURCE="${CMAKE_SOURCE_DIR}/config/com.vexorindo.q614.json")
endif()
