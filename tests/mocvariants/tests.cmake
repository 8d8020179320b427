# Match-on-chip variants (QFort, HID, serial) and the identity-table classes
# through their transports, against the module emulator's family profiles.
set(MOCVAR_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MOCVAR_MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core)

cos_add_test(mocvariants_test
  SOURCES ${MOCVAR_TEST_DIR}/MocVariantsTest.cpp
          ${MOCVAR_TEST_DIR}/MocIdentityTest.cpp
  MODULES ${MOCVAR_MODULES}
  LIBS fpmodule_emulator_profiles qfort_scsi_personality pty_harness)

if(UMOCKDEV_FOUND)
  set(MOCVAR_USB_LIBS fpmodule_emulator_profiles qfort_scsi_personality pty_harness fpmodule_emulator_usb usb_emulation)
  cos_add_test(mocvariants_usb_test
    SOURCES ${MOCVAR_TEST_DIR}/MocVariantsUsbTest.cpp
    MODULES ${MOCVAR_MODULES}
    LIBS ${MOCVAR_USB_LIBS}
    UMOCKDEV)
  # Steady-state exchanges of the module roads allocate nothing (the program
  # counts the blocks each thread allocates).
  cos_add_test(moc_steady_alloc_test
    SOURCES ${MOCVAR_TEST_DIR}/MocSteadyAllocTest.cpp
    MODULES ${MOCVAR_MODULES}
    LIBS ${MOCVAR_USB_LIBS}
    UMOCKDEV)
endif()
