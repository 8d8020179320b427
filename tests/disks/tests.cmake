# Device management and PINs of the fingerprint, secure and Tarn disks over
# the real disk bindings and SCSI generic transport, against the emulated
# disk behind the transport's node seam.
set(DISKS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(disk_devmgmt_test
  SOURCES ${DISKS_TEST_DIR}/DiskDevMgmtTest.cpp ${DISKS_TEST_DIR}/DiskPinTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS disk_vendor_emulator)

# Partitions, locks and blocks, and the test COS's reboot.
cos_add_test(disk_partition_test
  SOURCES ${DISKS_TEST_DIR}/DiskPartitionTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS disk_vendor_emulator)
