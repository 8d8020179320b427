# The driver's device session: DeviceManager, FingerDevice (connect, records,
# enrol/verify state machines, stop) and the local finger store, against the
# module emulator behind the DeviceIo test transport.
set(DRVDEV_DIR ${CMAKE_CURRENT_LIST_DIR})
if(TARGET vxbio_objects)
  vxbio_add_test(driver_device_test
    SOURCES ${DRVDEV_DIR}/ConnectTest.cpp ${DRVDEV_DIR}/EnrollVerifyTest.cpp ${DRVDEV_DIR}/StorageTest.cpp
            ${DRVDEV_DIR}/PowerMonitorTest.cpp ${DRVDEV_DIR}/LifetimeTest.cpp ${DRVDEV_DIR}/RecoveryTest.cpp
            ${DRVDEV_DIR}/SlotRangeTest.cpp ${DRVDEV_DIR}/DrainingWorkerTest.cpp
    LIBS fpmodule_emulator_finger)
  # A thousand device replacements: a program of its own, beside the others.
  vxbio_add_test(driver_replacement_test SOURCES ${DRVDEV_DIR}/ReplacementSoakTest.cpp LIBS fpmodule_emulator_finger)
  # The atomic file replacement beneath the configuration file and the store:
  # its own program, since one test mounts a small file system in a mount
  # namespace of its own.
  vxbio_add_test(driver_atomic_file_test SOURCES ${DRVDEV_DIR}/AtomicFileTest.cpp)
endif()
