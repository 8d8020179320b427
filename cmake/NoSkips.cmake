# A run in which a skip is a failure (COS_TESTS_NO_SKIPS, set by CI through
# scripts/test.sh --no-skips): a CI machine that lacks what the suite needs
# (root, the right to make device nodes, mount namespaces, umockdev, the
# framework's packages) must not show green with tests left out.
#
# At configure time, every optional package that decides whether tests are
# registered at all must be found (cos_require_for_tests). Once every test is
# registered, cos_tests_no_skips() takes every skip away from them:
#   - no test keeps a SKIP_RETURN_CODE (the shell tests' 77) or a
#     SKIP_REGULAR_EXPRESSION (tests/harness/RigChecks.h's closing line), so
#     the exit status or the output that skipped now fails;
#   - a GoogleTest program in which any test skipped (GTEST_SKIP, with or
#     without the rigs' "ABSENT: " reason) fails on gtest's own
#     "[  SKIPPED ]" line, even when its exit status is 0; the output CTest
#     shows on failure names the test and the reason it skipped;
#   - a test marked DISABLED stops the configure.

# cos_require_for_tests(<found> <what is missing>)
function(cos_require_for_tests found what)
  if(COS_TESTS_NO_SKIPS AND NOT found)
    message(FATAL_ERROR "COS_TESTS_NO_SKIPS: ${what} is missing, and the tests that need it would not be "
                        "registered (bash scripts/setup.sh installs it)")
  endif()
endfunction()

# Every fragment is include()d into the top directory, so its tests are all
# the tests there are; a subdirectory's tests would need CMake 3.28's
# DIRECTORY option here, and the configure stops rather than miss them.
function(cos_tests_no_skips)
  if(NOT COS_TESTS_NO_SKIPS)
    return()
  endif()
  get_property(subdirs DIRECTORY PROPERTY SUBDIRECTORIES)
  if(subdirs)
    message(FATAL_ERROR "COS_TESTS_NO_SKIPS: tests in subdirectories (${subdirs}) are not covered")
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t ${tests})
    get_test_property(${t} DISABLED disabled)
    if(disabled)
      message(FATAL_ERROR "COS_TESTS_NO_SKIPS: test ${t} is DISABLED")
    endif()
    # No value given: the property is removed (an empty SKIP_RETURN_CODE
    # would read as 0, every pass a skip).
    set_property(TEST ${t} PROPERTY SKIP_RETURN_CODE)
    set_property(TEST ${t} PROPERTY SKIP_REGULAR_EXPRESSION)
    set_property(TEST ${t} APPEND PROPERTY FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endforeach()
endfunction()
