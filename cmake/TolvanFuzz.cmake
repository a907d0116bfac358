# tolvan_add_fuzzer(<name> SOURCES <src>... [LIBS <lib>...] [INCLUDES <dir>...] CORPUS <dir>
#                   [MAX_INPUTS <n>])
#
# Declares one fuzz target: SOURCES define LLVMFuzzerTestOneInput (and may define
# LLVMFuzzerInitialize); CORPUS is the folder of checked-in seed inputs.
#
# Normal trees (TOLVAN_FUZZ off) build <name>_mutate: the target plus
# tests/support/mutate_main.cpp, a seeded mutation loop over the corpus. It is a
# CTest test labelled daemon, bounded to 50,000 inputs (MAX_INPUTS) or 20 s,
# whichever comes first, so build/asan runs it under ASan and UBSan.
#
# The fuzzing tree (scripts/fuzz.sh: clang-14, -DTOLVAN_FUZZ=ON) builds
# <name>_fuzz with -fsanitize=fuzzer,address,undefined into <build>/fuzzers and
# lists "<name> <program> <corpus>" in <build>/tolvan_fuzzers.txt; the custom
# target tolvan_fuzzers builds them all. Every other target of that tree is
# compiled with coverage instrumentation and the same sanitizers.
include_guard(GLOBAL)

option(TOLVAN_FUZZ "Build the libFuzzer programs (needs clang)" OFF)

set(TOLVAN_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/tolvan_fuzzers.txt)
set(TOLVAN_MUTATE_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/support/mutate_main.cpp)
set(TOLVAN_MUTATE_MAX_INPUTS 50000)
set(TOLVAN_MUTATE_MAX_SECONDS 20)

if(TOLVAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLVAN_FUZZ needs clang (scripts/fuzz.sh configures clang-14)")
  endif()
  if(NOT TOLVAN_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TOLVAN_FUZZ brings its own sanitizers; leave TOLVAN_SANITIZE empty")
  endif()
  # Coverage for libFuzzer and the sanitizers in every library a fuzzer links.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  file(WRITE ${TOLVAN_FUZZ_MANIFEST} "")
  add_custom_target(tolvan_fuzzers)
endif()

function(tolvan_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;MAX_INPUTS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT ARG_MAX_INPUTS)
    set(ARG_MAX_INPUTS ${TOLVAN_MUTATE_MAX_INPUTS})
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "tolvan_add_fuzzer(${name}): no SOURCES")
  endif()
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "tolvan_add_fuzzer(${name}): no CORPUS")
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "tolvan_add_fuzzer(${name}): corpus ${corpus} is not a folder")
  endif()

  if(TOLVAN_FUZZ)
    set(target ${name}_fuzz)
    add_executable(${target} ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    add_dependencies(tolvan_fuzzers ${target})
    file(APPEND ${TOLVAN_FUZZ_MANIFEST} "${name} ${CMAKE_BINARY_DIR}/fuzzers/${target} ${corpus}\n")
  elseif(TOLVAN_BUILD_TESTS)
    set(target ${name}_mutate)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE tolvan_mutate_main)
    add_test(NAME ${target}
             COMMAND ${target} ${corpus} --max-inputs ${ARG_MAX_INPUTS}
                     --max-seconds ${TOLVAN_MUTATE_MAX_SECONDS})
    set_tests_properties(${target} PROPERTIES
      LABELS daemon
      TIMEOUT 120
      ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:print_stacktrace=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
    # Join the per-label build targets of cmake/TolvanTesting.cmake.
    set_property(GLOBAL APPEND PROPERTY TOLVAN_TESTS_daemon ${target})
    set_property(GLOBAL APPEND PROPERTY TOLVAN_TESTS_all ${target})
  else()
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  if(ARG_INCLUDES)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  endif()
endfunction()

# The mutation loop (main), compiled once for every <name>_mutate program.
if(NOT TOLVAN_FUZZ AND TOLVAN_BUILD_TESTS)
  add_library(tolvan_mutate_main STATIC ${TOLVAN_MUTATE_MAIN})
endif()

# Self-check of the mutation loop: its target fails at exit unless the loop fed
# it the seeds and inputs made by each kind of mutation.
if(NOT TOLVAN_FUZZ AND TOLVAN_BUILD_TESTS)
  tolvan_add_fuzzer(tolvan_mutate_selfcheck
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/support/mutate_selfcheck.cpp
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/../tests/support/mutate_selfcheck_corpus)
endif()
