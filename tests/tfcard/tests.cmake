# The secure TF card and the TF block disk over the RUvod bindings, behind
# the test transports of user device types 40 and 41.
set(TFCARD_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(tfcard_test
  SOURCES ${TFCARD_TEST_DIR}/TfCardTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS tf_card_emulator scsi_target_emulator)
