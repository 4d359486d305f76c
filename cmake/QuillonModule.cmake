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

# quillon_tests(<name> SOURCES ... [DEPS ...] [SHARDS n])
#   One GoogleTest executable per module, <name>_tests, registered with CTest as `n` shards (default 1):
#   each shard is one run of the program over its share of the tests (GoogleTest's sharding). One
#   process per shard rather than per test: starting a process per test cost more than most tests
#   themselves, above all under the sanitizers. Programs whose tests mostly wait (processes, pipes,
#   timers) take more shards so that their waits overlap.
#   Tests find the shared fixtures through the QUILLON_SHARED_FIXTURES definition.
# With QUILLON_UNITY_BUILD, libraries and test programs compile their sources a few at a time in one
# translation unit, which halves a full build: file-local helpers of one target need different names.
# Test code itself compiles without optimisation in every build type (a third less compile time);
# the libraries under test keep the build type's flags.
function(quillon_tests name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  if(QUILLON_UNITY_BUILD)
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  endif()
  target_compile_options(${name}_tests PRIVATE -O0)
  if(QUILLON_SANITIZE)
    # UndefinedBehaviorSanitizer checks the libraries and programs under test; on the test sources
    # themselves (assertion macros, mocks) it doubled their compile time. AddressSanitizer stays on
    # for them: memory errors are caught wherever they happen.
    target_compile_options(${name}_tests PRIVATE -fno-sanitize=undefined)
  endif()
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    QUILLON_SHARED_FIXTURES="${QUILLON_SHARED_FIXTURES}"
    QUILLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  math(EXPR last_shard "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last_shard})
    set(test_name ${name}_tests)
    if(ARG_SHARDS GREATER 1)
      math(EXPR shard_number "${shard} + 1")
      set(test_name ${name}_tests.${shard_number}of${ARG_SHARDS})
    endif()
    # Death tests share their process with other tests, some of which leave threads behind: the
    # threadsafe style runs each in a fresh execution of the program instead of a bare fork.
    add_test(NAME ${test_name} COMMAND ${name}_tests --gtest_brief=1 --gtest_death_test_style=threadsafe)
    set_tests_properties(${test_name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}"
      TIMEOUT 300 LABELS ${name})
  endforeach()
endfunction()

# quillon_benchmark(<name> SOURCES ... [DEPS ...])
function(quillon_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
