# syswatch_python_tests(<prefix> <file> [ENVIRONMENT <var=value;...>])
#
# One ctest <prefix>.<method> (the method's name without "test_") for each
# unittest method of <file>, listed when CMake configures; a change to the
# file configures again, so that a new method runs without a CMake edit.
# The tests import what they share from tests/ (PYTHONPATH).
function(syswatch_python_tests prefix file)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT" ${ARGN})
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
      "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests;${arg_ENVIRONMENT}")
  endforeach()
endfunction()
