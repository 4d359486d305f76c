# Fuzz targets: one program per parser, each a LLVMFuzzerTestOneInput in <module>/fuzz/ with its
# seed corpus (and the regression inputs of past findings) in <module>/fuzz/corpus/<target>/.
#
# With QUILLON_FUZZ and a compiler that has libFuzzer, every library of the build is compiled with the
# fuzzer's coverage instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer, and each target
# is a libFuzzer program (scripts/fuzz.sh builds and runs them). Otherwise each target is linked with a
# small replay driver (support/fuzz/replay_main.cpp) and registered as a test that replays its corpus
# and a fixed number of random mutations of it, so the ordinary build checks every input ever found.
option(QUILLON_FUZZ "Build the fuzz targets as libFuzzer programs when the compiler supports it" OFF)

set(QUILLON_LIBFUZZER OFF)
if(QUILLON_FUZZ)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  check_cxx_source_compiles("
    #include <cstddef>
    #include <cstdint>
    extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }"
    QUILLON_COMPILER_HAS_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  if(QUILLON_COMPILER_HAS_LIBFUZZER)
    set(QUILLON_LIBFUZZER ON)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_compile_options(-Wno-unknown-warning-option)  # the project's g++-only warning options
  else()
    message(STATUS "QUILLON_FUZZ: ${CMAKE_CXX_COMPILER_ID} has no -fsanitize=fuzzer; building corpus replay programs")
  endif()
endif()

# quillon_fuzz_target(<name> SOURCES ... DEPS ... [SEEDS path...] [MUTATIONS n])
#   The program <name>_fuzz. Its corpus is corpus/<name>/ beside the calling CMakeLists.txt (seeds of
#   our own and the inputs of past findings); SEEDS adds test inputs kept elsewhere (files or
#   folders). A <name>.dict there (libFuzzer's dictionary format) gives the mutations tokens to insert.
#   The replay test FuzzCorpusReplay.<name> runs every input and `n` mutations (default 5000).
#   fuzz-targets/<name>.target in the build folder tells scripts/fuzz.sh the program, its corpus and
#   seeds and its dictionary, one "<kind> <path>" a line.
function(quillon_fuzz_target name)
  if(WIN32)
    return()  # the targets and their replays run on the build machine (scratch files, stand-ins)
  endif()
  cmake_parse_arguments(ARG "" "MUTATIONS" "SOURCES;DEPS;SEEDS" ${ARGN})
  if(NOT ARG_MUTATIONS)
    set(ARG_MUTATIONS 5000)
  endif()
  add_executable(${name}_fuzz ${ARG_SOURCES})
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})

  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(dictionary ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
  set(description "program $<TARGET_FILE:${name}_fuzz>\ncorpus ${corpus}\n")
  foreach(seed IN LISTS ARG_SEEDS)
    string(APPEND description "seed ${seed}\n")
  endforeach()
  if(EXISTS ${dictionary})
    string(APPEND description "dict ${dictionary}\n")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}.target CONTENT "${description}")

  if(QUILLON_LIBFUZZER)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  target_sources(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/support/fuzz/replay_main.cpp)
  set(arguments ${corpus} ${ARG_SEEDS} --mutate ${ARG_MUTATIONS})
  if(EXISTS ${dictionary})
    list(APPEND arguments --dict ${dictionary})
  endif()
  add_test(NAME FuzzCorpusReplay.${name} COMMAND ${name}_fuzz ${arguments})
  set_tests_properties(FuzzCorpusReplay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
