# tandrel_library(name SOURCES ... DEPS ...): one static library per component; headers sit
# beside their sources and are included as "<component-relative path>".
function(tandrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Test code (not the libraries it tests) is compiled for debugging rather than speed: -Og
# compiles the gtest- and coroutine-heavy test files in about two thirds of the -O2 time.
set(TANDREL_TEST_COMPILE_OPTIONS -Og)

# tandrel_tests(name SOURCES ... DEPS ...): one GoogleTest binary per library, registered with CTest.
function(tandrel_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TANDREL_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/main/helper_signals.cpp)
  target_compile_options(${name} PRIVATE ${TANDREL_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

include(GoogleTest)
