# quillon_module(<name> SOURCES ... [DEPS ...])
#   One static library per module: target quillon_<name>, alias quillon::<name>.
#   Headers are included by module path from the repository root: #include "support/error.h".
function(quillon_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quillon_${name} STATIC ${ARG_SOURCES})
  if(QUILLON_UNITY_BUILD)
    set_target_properties(quillon_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  add_library(quillon::${name} ALIAS quillon_${name})
  target_include_directories(quillon_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quillon_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# quillon_tests(<name> SOURCES ... [DEPS ...])
#   One GoogleTest executable per module, <name>_tests, each test registered with CTest.
#   Tests find the shared fixtures through the QUILLON_SHARED_FIXTURES definition.
# With QUILLON_UNITY_BUILD, libraries and test programs compile their sources a few at a time in one
# translation unit, which halves a full build: file-local helpers of one target need different names.
function(quillon_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  if(QUILLON_UNITY_BUILD)
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    QUILLON_SHARED_FIXTURES="${QUILLON_SHARED_FIXTURES}"
    QUILLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()

# quillon_benchmark(<name> SOURCES ... [DEPS ...])
function(quillon_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
