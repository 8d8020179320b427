# The serial fingerprint-module classes (match on chip, match on host 16/16
# and 16/15) against the module emulator's serial profile on a
# pseudo-terminal, and their per-command rules on the scripted transport.
cos_add_test(serialmods_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialModulesTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS fpmodule_emulator_profiles pty_harness)
