# SKF command classes: the skeleton against a scripted card, and the six
# classes against the soft token behind each family's real transport.
set(SKF_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

# The skeleton over the scripted binding, compiled once for the scripted tests.
add_library(skf_script_inst OBJECT ${SKF_TEST_DIR}/SkfScriptInst.cpp)
target_include_directories(skf_script_inst PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/emulator)
target_link_libraries(skf_script_inst PRIVATE cos_core skf_soft_token)

cos_add_test(skf_scripted_test
  SOURCES ${SKF_TEST_DIR}/SkfScriptedTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS skf_soft_token skf_script_inst)
target_include_directories(skf_scripted_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)

# ECC commands and session keys.
cos_add_test(skf_ecc_scripted_test
  SOURCES ${SKF_TEST_DIR}/SkfEccScriptedTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS skf_soft_token skf_script_inst)
target_include_directories(skf_ecc_scripted_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)

if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  cos_add_test(skf_token_test
    SOURCES ${SKF_TEST_DIR}/SkfTokenTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS skf_soft_token pty_harness usb_emulation
    UMOCKDEV)
  target_include_directories(skf_token_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)

  cos_add_test(skf_ecc_token_test
    SOURCES ${SKF_TEST_DIR}/SkfEccTokenTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS skf_soft_token pty_harness usb_emulation
    UMOCKDEV)
  target_include_directories(skf_ecc_token_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
endif()

# Symmetric ciphers, digests and MACs: request bytes on the scripted card, and
# round trips against the soft token checked with OpenSSL.
cos_add_test(skf_sym_scripted_test
  SOURCES ${SKF_TEST_DIR}/SkfSymScriptedTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS skf_script_inst)
if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  cos_add_test(skf_sym_token_test
    SOURCES ${SKF_TEST_DIR}/SkfSymTokenTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS skf_soft_token pty_harness usb_emulation
    UMOCKDEV)
  target_include_directories(skf_sym_token_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
endif()

# RSA commands: byte vectors on the scripted card, round trips against the
# soft token checked with the test's own OpenSSL.
cos_add_test(skf_rsa_scripted_test
  SOURCES ${SKF_TEST_DIR}/SkfRsaScriptedTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS skf_soft_token skf_script_inst)
target_include_directories(skf_rsa_scripted_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  cos_add_test(skf_rsa_token_test
    SOURCES ${SKF_TEST_DIR}/SkfRsaTokenTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS skf_soft_token pty_harness usb_emulation
    UMOCKDEV)
  target_include_directories(skf_rsa_token_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
endif()
