# QUIRN_TESTS, when set, names the only test executables a tree defines: the
# ThreadSanitizer tree builds and runs just the packages with threads of
# their own, and CTest there sees no other.
set(QUIRN_TESTS "" CACHE STRING "Test executables to define (every one when empty)")

# Options for the tests' own translation units. The sanitizer trees build
# them without optimisation: they are half the compile time, and their code
# is set-up and assertions, while the code under test keeps its flags. The
# ci tree also leaves out UBSan's vptr, alignment and null checks there,
# which cost about 40% of a test file's compile time; the libraries keep
# every check and AddressSanitizer stays on everywhere.
set(QUIRN_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test executables")

# Sets <out> to whether the test executable <target> is defined in this tree.
function(quirn_test_wanted target out)
  if(NOT QUIRN_BUILD_TESTS)
    set(${out} FALSE PARENT_SCOPE)
  elseif(NOT QUIRN_TESTS OR target IN_LIST QUIRN_TESTS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# quirn_add_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_DATA])
#
# One static library per package folder: every *.cpp of the calling folder
# except *_test.cpp goes into quirn_<name>; the *_test.cpp files form the
# test executable quirn_<name>_test, discovered by CTest.
function(quirn_add_package name)
  quirn_add_prefixed_package(quirn ${name} ${ARGN})
endfunction()

# The same with another target prefix: <prefix>_<name> and <prefix>_<name>_test.
function(quirn_add_prefixed_package prefix name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources ${ARG_EXTRA_SOURCES})
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(target ${prefix}_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    quirn_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  quirn_test_wanted(${target}_test wanted)
  if(wanted AND test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE
      QUIRN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata"
      QUIRN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    quirn_warnings(${target}_test)
    target_compile_options(${target}_test PRIVATE ${QUIRN_TEST_COMPILE_OPTIONS})
    # TEST_TIMEOUT bounds each test case of a package whose tests run whole programs.
    if(ARG_TEST_TIMEOUT)
      gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT})
    else()
      gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()

function(quirn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
