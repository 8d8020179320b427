# Hardening of the shipped code (the driver and the device library), as a
# distribution builds its packages:
#   -fstack-protector-strong         stack canaries in functions with arrays
#                                    or address-taken locals;
#   -D_FORTIFY_SOURCE=2              checked string and memory functions
#                                    (__memcpy_chk, ...) and warnings on
#                                    ignored results; only in an optimised
#                                    build (glibc needs -O1 or more), never
#                                    under a sanitizer (which replaces those
#                                    functions itself) and never when the
#                                    caller's flags set _FORTIFY_SOURCE
#                                    already (e.g. Debian's =3);
#   -Wl,-z,relro,-z,now              relocations resolved at load time and
#                                    made read-only (linked libraries only);
#   -ffile-prefix-map=<dir>/=        __FILE__, assertions and debug paths
#                                    relative to the source tree (generated
#                                    sources relative to the build tree), and
#   -fdebug-prefix-map=<build dir>=. the compiler's working directory in the
#                                    debug information as ".", so that the
#                                    library carries no build path and two
#                                    build trees of the same sources, wherever
#                                    they lie, make the same library (the
#                                    debug information, stripped on install,
#                                    still goes into the build id).
# The caller's CMAKE_C_FLAGS / CMAKE_CXX_FLAGS stay in force: these options
# come after them only where the caller has said nothing of the kind.
#
#   cos_harden(<target>...)   applies them to the targets (OBJECT, STATIC or
#                             SHARED libraries); a no-op with COS_HARDENING=OFF.
option(COS_HARDENING "Build the driver and the device library with the hardening options" ON)

# Does the build type's flags optimise? The last -O option counts; none at
# all is -O0.
function(_cos_flags_optimise out flags)
  separate_arguments(words UNIX_COMMAND "${flags}")
  set(level "")
  foreach(w IN LISTS words)
    if(w MATCHES "^-O")
      set(level "${w}")
    endif()
  endforeach()
  if(level STREQUAL "" OR level STREQUAL "-O0")
    set(${out} FALSE PARENT_SCOPE)
  else()
    # -O, -O1..3, -Os, -Oz, -Ofast, -Og: all define __OPTIMIZE__.
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The compile options for every configuration this generator builds: a list
# with generator expressions selecting by configuration.
function(_cos_hardening_compile_options out)
  # The compiler takes the map given last first: a build tree inside the
  # source tree is mapped as a build tree.
  set(opts -fstack-protector-strong "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}/="
      "-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.")

  set(sanitized FALSE)
  if(COS_SANITIZE OR COS_SANITIZE_THREAD OR COS_BUILD_FUZZ)
    set(sanitized TRUE)
  endif()
  set(caller_fortify FALSE)
  foreach(lang C CXX)
    if(CMAKE_${lang}_FLAGS MATCHES "-fsanitize=")
      set(sanitized TRUE)
    endif()
    if(CMAKE_${lang}_FLAGS MATCHES "_FORTIFY_SOURCE")
      set(caller_fortify TRUE)
    endif()
  endforeach()

  if(NOT sanitized AND NOT caller_fortify)
    get_property(multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    if(multi)
      set(configs ${CMAKE_CONFIGURATION_TYPES})
    else()
      set(configs "${CMAKE_BUILD_TYPE}")
    endif()
    foreach(cfg IN LISTS configs)
      string(TOUPPER "${cfg}" ucfg)
      # Both languages are compiled with the same optimisation in this
      # project; C++ decides (almost every source is C++).
      set(flags "${CMAKE_CXX_FLAGS}")
      if(NOT ucfg STREQUAL "")
        string(APPEND flags " ${CMAKE_CXX_FLAGS_${ucfg}}")
      endif()
      if(CMAKE_CXX_FLAGS_${ucfg} MATCHES "_FORTIFY_SOURCE")
        continue()
      endif()
      _cos_flags_optimise(optimised "${flags}")
      if(optimised)
        if(multi)
          list(APPEND opts "$<$<CONFIG:${cfg}>:-D_FORTIFY_SOURCE=2>")
        else()
          list(APPEND opts -D_FORTIFY_SOURCE=2)
        endif()
      endif()
    endforeach()
  endif()
  set(${out} "${opts}" PARENT_SCOPE)
endfunction()

function(cos_harden)
  if(NOT COS_HARDENING)
    return()
  endif()
  _cos_hardening_compile_options(opts)
  foreach(t IN LISTS ARGN)
    target_compile_options(${t} PRIVATE ${opts})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "EXECUTABLE")
      target_link_options(${t} PRIVATE -Wl,-z,relro,-z,now)
    endif()
  endforeach()
endfunction()
