# syswatch_python_tests(<prefix> <file> [ENVIRONMENT <var=value;...>] [LABELS <label>...])
#
# One ctest <prefix>.<method> (the method's name without "test_") for each
# unittest method of <file>, listed when CMake configures; a change to the
# file configures again, so that a new method runs without a CMake edit.
# The tests import what they share from tests/ (PYTHONPATH). They carry the
# label "cli" (they run syswatch-host as a user does) and the LABELS given.
function(syswatch_python_tests prefix file)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT;LABELS" ${ARGN})
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/python_test_cases.py ${file}
    OUTPUT_VARIABLE cases RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the tests of ${file}: ${error}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  string(REGEX REPLACE "\n$" "" cases "${cases}")
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(case IN LISTS cases)
    string(REGEX REPLACE "^.*\\.(test_)?" "" name ${case})
    add_test(NAME ${prefix}.${name} COMMAND Python3::Interpreter ${file} ${case})
    set_tests_properties(${prefix}.${name} PROPERTIES ENVIRONMENT
      "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests;${arg_ENVIRONMENT}" LABELS "cli;${arg_LABELS}")
  endforeach()
endfunction()

# syswatch_unit_tests(<target> [<gtest_discover_tests options>...])
#
# One ctest per GoogleTest case of <target>, labelled "unit": none waits for
# real time beyond a fraction of a second, so `ctest -L unit` is the quick run.
# Parameter values stay out of test names: some are raw bytes.
function(syswatch_unit_tests target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${ARGN}
    PROPERTIES LABELS unit)
endfunction()
