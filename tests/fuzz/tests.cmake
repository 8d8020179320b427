# libFuzzer targets (opt-in): configure with a clang compiler and
# -DCOS_BUILD_FUZZ=ON, e.g. through tests/fuzz/run.sh. The normal build and
# the CI never see them.
option(COS_BUILD_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(COS_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "COS_BUILD_FUZZ needs clang (libFuzzer); fuzz targets skipped")
  else()
    set(COS_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
    # Line tables are all a crash report's stack needs (and cost a fifth
    # less compile time than full debug information).
    set(COS_FUZZ_SAN -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
        -gline-tables-only)
    # The library code under test gets the coverage instrumentation too.
    foreach(m ${COS_MODULES})
      target_compile_options(${m} PRIVATE -fsanitize=fuzzer-no-link ${COS_FUZZ_SAN})
    endforeach()

    # cos_add_fuzzer(<name> MODULES <cos modules...>): tests/fuzz/<name>.cpp.
    function(cos_add_fuzzer name)
      cmake_parse_arguments(F "" "" "MODULES" ${ARGN})
      add_executable(${name} ${COS_FUZZ_DIR}/${name}.cpp)
      target_include_directories(${name} PRIVATE ${COS_FUZZ_DIR} ${COS_SRC} ${COS_SRC}/DeviceIo
                                 ${COS_SRC}/DeviceIo/CommUtility ${COS_SRC}/protocol ${COS_SRC}/api)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${COS_FUZZ_SAN})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer ${COS_FUZZ_SAN})
      target_link_libraries(${name} PRIVATE ${F_MODULES} OpenSSL::Crypto PkgConfig::LIBUSB PkgConfig::CJSON
                            Threads::Threads)
      set_property(GLOBAL APPEND PROPERTY COS_FUZZERS ${name})
    endfunction()

    set(FUZZ_PROTOCOL_MODULES cos_util cos_crypto cos_deviceio cos_protocol)
    set(FUZZ_ALL_MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto)
    cos_add_fuzzer(fuzz_wbf_unwrap MODULES ${FUZZ_PROTOCOL_MODULES})
    cos_add_fuzzer(fuzz_wbf_binding MODULES ${FUZZ_PROTOCOL_MODULES})
    cos_add_fuzzer(fuzz_cmdset MODULES ${FUZZ_PROTOCOL_MODULES})
    cos_add_fuzzer(fuzz_fpmodule_api MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_util_records MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_crypto_parse MODULES cos_util cos_crypto)
    cos_add_fuzzer(fuzz_disk_block MODULES ${FUZZ_PROTOCOL_MODULES})
    cos_add_fuzzer(fuzz_serial_unwrap MODULES ${FUZZ_PROTOCOL_MODULES})
    cos_add_fuzzer(fuzz_hid_binding MODULES ${FUZZ_PROTOCOL_MODULES})
    cos_add_fuzzer(fuzz_key_devmgmt MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_lock_loader MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_fploaders MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_moc_variants MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_key_fpapi MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_serial_modules MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_disk_fpapi MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_disk_parts MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_tfcard MODULES ${FUZZ_ALL_MODULES})

    cos_add_fuzzer(fuzz_usb_walk MODULES ${FUZZ_PROTOCOL_MODULES})
    cos_add_fuzzer(fuzz_scsi_sg MODULES cos_util cos_deviceio)
    cos_add_fuzzer(fuzz_codec_unwrap MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_serial_hunt MODULES ${FUZZ_PROTOCOL_MODULES})
    cos_add_fuzzer(fuzz_device_answers MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_aux_answers MODULES ${FUZZ_ALL_MODULES})

    # cos_add_driver_fuzzer(<name>): tests/fuzz/<name>.cpp over the driver's
    # objects (and the device library they link).
    if(TARGET vxbio_objects)
      target_compile_options(vxbio_objects PRIVATE -fsanitize=fuzzer-no-link ${COS_FUZZ_SAN})
      function(cos_add_driver_fuzzer name)
        cos_add_fuzzer(${name})
        target_link_libraries(${name} PRIVATE vxbio_objects vxbio_fw_images)
      endfunction()
      cos_add_driver_fuzzer(fuzz_driver_inputs)
      cos_add_driver_fuzzer(fuzz_passwd_uids)
      cos_add_driver_fuzzer(fuzz_config_file)
      # The recovery property over the module emulator and the real framework
      # database (tests/driver_ops/RecoveryRig.h).
      cos_add_driver_fuzzer(fuzz_driver_recovery)
      target_sources(fuzz_driver_recovery PRIVATE ${CMAKE_SOURCE_DIR}/tests/driver_ops/RecoveryRig.cpp)
      target_link_libraries(fuzz_driver_recovery PRIVATE fpmodule_emulator_finger)
    endif()
    cos_add_fuzzer(fuzz_skf_answers MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_sdcp_connect MODULES ${FUZZ_ALL_MODULES})
    target_link_libraries(fuzz_sdcp_connect PRIVATE sdcp_test_ca)
    cos_add_fuzzer(fuzz_skf_sym MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_skf_ecc MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_threaded_answers MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_skf_rsa MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_sensor_module MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_hlnv_spi MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_moc_threaded MODULES ${FUZZ_ALL_MODULES})
    cos_add_fuzzer(fuzz_scsi_sysfs MODULES cos_util cos_deviceio)
    cos_add_fuzzer(fuzz_serial_sysfs MODULES cos_util cos_deviceio)
    cos_add_fuzzer(fuzz_disk_names MODULES ${FUZZ_ALL_MODULES})

    get_property(COS_FUZZER_LIST GLOBAL PROPERTY COS_FUZZERS)
    add_custom_target(fuzzers DEPENDS ${COS_FUZZER_LIST})
    # The list of every registered fuzzer, written once the whole project is
    # read (fragments read after this one may register more): run.sh and the
    # smoke run take it from <build>/fuzz_targets.txt.
    function(cos_write_fuzzer_list)
      get_property(all GLOBAL PROPERTY COS_FUZZERS)
      list(REMOVE_DUPLICATES all)
      list(JOIN all "\n" text)
      file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${text}\n")
    endfunction()
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cos_write_fuzzer_list)
  endif()
endif()
