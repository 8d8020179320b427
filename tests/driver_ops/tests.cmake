# The driver's finger and device operations, its feature database mapping,
# the first-open reconciliation and BIOS-finger mode: the real libbiometric on
# a private database (own mount namespace) and the module emulator behind the
# DeviceIo test transport. Three programs so that CTest can run them side by
# side: records, BIOS tables and operation flows; reconciliation and faults;
# framework threads racing on one record (also run under ThreadSanitizer).
set(DRVOPS_DIR ${CMAKE_CURRENT_LIST_DIR})
if(TARGET vxbio_objects)
  # The programs' common fixture, compiled once.
  add_library(driver_ops_env OBJECT ${DRVOPS_DIR}/OpsTestEnv.cpp)
  target_include_directories(driver_ops_env PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(driver_ops_env PRIVATE vxbio_objects fpmodule_emulator_finger GTest::gtest)
  vxbio_add_test(driver_ops_test
    SOURCES ${DRVOPS_DIR}/DbRecordTest.cpp ${DRVOPS_DIR}/BiosTableTest.cpp ${DRVOPS_DIR}/OpsFlowTest.cpp
            ${DRVOPS_DIR}/SlotRangeTest.cpp ${DRVOPS_DIR}/TouchReportTest.cpp ${DRVOPS_DIR}/CallStackTest.cpp
            ${DRVOPS_DIR}/InheritedDescriptorsTest.cpp
    LIBS fpmodule_emulator_finger driver_ops_env
    PRIVATE_DB)
  vxbio_add_test(driver_ops_fault_test
    SOURCES ${DRVOPS_DIR}/SyncTest.cpp ${DRVOPS_DIR}/SyncReadFaultTest.cpp ${DRVOPS_DIR}/FaultTest.cpp
    LIBS fpmodule_emulator_finger driver_ops_env PkgConfig::SQLITE3
    PRIVATE_DB)
  # The log lines of the operations against the test's secrets (its own log
  # socket); a disk PIN check runs in the same capture.
  vxbio_add_test(driver_ops_log_test
    SOURCES ${DRVOPS_DIR}/LogContentTest.cpp
    LIBS fpmodule_emulator_finger disk_vendor_emulator driver_ops_env
    PRIVATE_DB)
  # The framework's own operation calls (libbiometric's bio_ops_*) on a
  # record that ops_configure filled: what the framework reads when the
  # module answers a start oddly, when an enrolment ends, when the duplicate
  # check ends on a failure it does not report, when an open meets a running
  # operation or is refused busy with none running.
  vxbio_add_test(driver_ops_framework_test
    SOURCES ${DRVOPS_DIR}/FrameworkCallsTest.cpp
    LIBS fpmodule_emulator_finger driver_ops_env
    PRIVATE_DB)
  vxbio_add_test(driver_ops_threads_test
    SOURCES ${DRVOPS_DIR}/ThreadsTest.cpp
    LIBS fpmodule_emulator_finger driver_ops_env
    PRIVATE_DB)
  # The recovery property for a table of fault scripts (RecoveryRig.h).
  vxbio_add_test(driver_recovery_test
    SOURCES ${DRVOPS_DIR}/RecoveryRig.cpp ${DRVOPS_DIR}/RecoveryPropertyTest.cpp
    LIBS fpmodule_emulator_finger
    PRIVATE_DB)
  # The one program with a test whose database cannot be opened (lsan.supp);
  # full stacks (sqlite keeps no frame pointers) let the suppression name the
  # framework's function. The other programs keep the full leak check.
  if(COS_SANITIZE)
    set_tests_properties(driver_ops_test PROPERTIES
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${DRVOPS_DIR}/lsan.supp:fast_unwind_on_malloc=0")
  endif()
endif()
