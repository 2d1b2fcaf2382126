# One helper registers every test executable, so each test case shows in CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

# Every test program loads the encoder's set of media libraries from the system before its first
# test (tests/common/LoadMediaLibraries.cpp), and links the thread-sanitizer suppressions.
set(FF_TEST_COMMON_SOURCES ${PROJECT_SOURCE_DIR}/tests/common/SanitizerDefaults.cpp
                           ${PROJECT_SOURCE_DIR}/tests/common/LoadMediaLibraries.cpp)

# ff_add_test(name SOURCES ... LIBS ... [OWN_MAIN])
function(ff_add_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${FF_TEST_COMMON_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ffcomponents GTest::gtest)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# ff_add_qtest(name SOURCES ... LIBS ...): a QtTest program, one CTest entry labelled "app".
function(ff_add_qtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${FF_TEST_COMMON_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ffcomponents Qt6::Test)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  # CTest's time-out is the bound (raised per test where needed); QtTest's own per-function
  # watchdog (5 minutes) would fail a test that a loaded machine only makes slower.
  set_tests_properties(${name} PROPERTIES LABELS app TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=86400000")
endfunction()
