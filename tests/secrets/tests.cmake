# Secrets in freed memory: the program replaces the global operator new and
# delete and libcrypto's allocator (FreedMemoryScan.cpp) and searches every
# block the library, or libcrypto for it, frees for the PINs, keys and
# plaintext the test sends through the crypto helpers, the SKF key families,
# the disks and the TF card.
set(SECRETS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  cos_add_test(freed_secrets_test
    SOURCES ${SECRETS_TEST_DIR}/FreedSecretsTest.cpp ${SECRETS_TEST_DIR}/FreedCryptoSecretsTest.cpp
            ${SECRETS_TEST_DIR}/FreedMemoryScan.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS skf_soft_token pty_harness usb_emulation disk_vendor_emulator tf_card_emulator scsi_target_emulator
         fpmodule_emulator_loader
    UMOCKDEV)
  target_include_directories(freed_secrets_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
  # Names in the call stacks of a failure.
  set_target_properties(freed_secrets_test PROPERTIES ENABLE_EXPORTS ON)
endif()

# The driver's feature samples: the driver's operations environment (the real
# libbiometric on a private database, the module emulator behind the DeviceIo
# test transport) with the same search.
if(TARGET driver_ops_env)
  vxbio_add_test(driver_freed_secrets_test
    SOURCES ${SECRETS_TEST_DIR}/DriverFreedSecretsTest.cpp ${SECRETS_TEST_DIR}/FreedMemoryScan.cpp
    LIBS fpmodule_emulator_finger driver_ops_env
    PRIVATE_DB)
  set_target_properties(driver_freed_secrets_test PROPERTIES ENABLE_EXPORTS ON)
  if(COS_SANITIZE)
    set_tests_properties(driver_freed_secrets_test PROPERTIES
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/driver_ops/lsan.supp")
  endif()
endif()
