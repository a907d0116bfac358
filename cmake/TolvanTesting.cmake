# tolvan_add_gtest(<target> SOURCES <src>... [LABELS <label>...] [LIBS <lib>...] [NETNS] [TIMEOUT <s>]
#                  [PROPERTIES <name> <value>...])
#
# PROPERTIES are further CTest properties of every test case (for example
# FIXTURES_REQUIRED).
#
# Builds a GoogleTest program and registers each of its test cases with CTest.
# Labels: daemon (subsystems 5-9, also run under ASan/UBSan), netns (runs in its
# own network namespace), concurrency (also run under TSan), soak (long runs),
# natlab (NAT lab programs: they make their own namespaces, need root).
# The sanitizer trees build only the programs of the labels they run: the
# custom targets tolvan_tests_<label> depend on exactly those programs.

if(TOLVAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

set(TOLVAN_IN_NETNS ${CMAKE_CURRENT_LIST_DIR}/../scripts/in-netns.sh)

# One precompiled header for every GoogleTest program: parsing gtest.h alone
# costs more than compiling a typical test case. It lives in a program built
# like the tests (position-independent executable, -Werror), so the compiler
# accepts it for them; where a program's flags differ in a way that matters,
# the compiler reads the headers as usual.
#
# GCC 12 reports -Warray-bounds, -Wstringop-overflow and (at -O3)
# -Wstringop-overread on std::string and std::vector copies inside
# libstdc++'s own inlined code (GCC bugs 105329 and 105651): false positives
# it shows in test sources once the standard headers come from the
# precompiled header, and at -O3 in the release tree even without it. Test
# programs are built without those three warnings on GCC 12.
set(TOLVAN_TEST_WARNING_GUARD
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_GREATER_EQUAL:$<CXX_COMPILER_VERSION>,12>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-array-bounds$<SEMICOLON>-Wno-stringop-overflow$<SEMICOLON>-Wno-stringop-overread>)
separate_arguments(TOLVAN_TEST_OPTIONS UNIX_COMMAND "${TOLVAN_TEST_FLAGS}")
if(TOLVAN_BUILD_TESTS)
  add_executable(tolvan_gtest_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/../tests/support/gtest_pch.cpp)
  target_link_libraries(tolvan_gtest_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(tolvan_gtest_pch PRIVATE -Werror ${TOLVAN_TEST_WARNING_GUARD} ${TOLVAN_TEST_OPTIONS})
  target_precompile_headers(tolvan_gtest_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
    <functional> <map> <memory> <mutex> <set> <string> <thread> <vector>)
endif()
set_property(GLOBAL PROPERTY TOLVAN_TEST_LABELS "")

function(tolvan_add_gtest target)
  if(NOT TOLVAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCES;LABELS;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "tolvan_add_gtest(${target}): no SOURCES")
  endif()
  set(labels ${ARG_LABELS})
  if(ARG_NETNS)
    list(APPEND labels netns)
  endif()
  list(REMOVE_DUPLICATES labels)
  # A NAT-lab program of the daemon, in a tree built without them: the target
  # exists (its folder's further settings apply to it) but is neither built
  # nor registered.
  set(left_out)
  if(NOT TOLVAN_NATLAB_TESTS AND "daemon" IN_LIST labels AND "natlab" IN_LIST labels
     AND NOT "soak" IN_LIST labels)
    set(left_out EXCLUDE_FROM_ALL)
  endif()

  add_executable(${target} ${left_out} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${target} PRIVATE -Werror ${TOLVAN_TEST_WARNING_GUARD} ${TOLVAN_TEST_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM tolvan_gtest_pch)
  foreach(src ${ARG_SOURCES})
    if(src MATCHES "\\.c$")  # the header is C++: C sources of a test go without it
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(ARG_NETNS)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${TOLVAN_IN_NETNS})
  endif()

  if(left_out)
    return()
  endif()

  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  elseif("soak" IN_LIST labels)
    set(timeout 300)
  else()
    set(timeout 120)
  endif()

  set(env "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:print_stacktrace=1"
          "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
          "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  # gtest_discover_tests splits list values given in PROPERTIES, so the labels
  # and the environment are applied by a script that ctest includes after the
  # discovery script has defined the list of test names.
  # NO_PRETTY_VALUES: a parameter printed as bytes carries addresses that change
  # from build to build, and ctest could never match such a name with its
  # recorded cost (scripts/ctest-costs.txt); the row's own name is kept.
  gtest_discover_tests(${target}
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_TESTS
    PROPERTIES TIMEOUT ${timeout})
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${target}_props.cmake")
  string(JOIN " " extra_props ${ARG_PROPERTIES})
  file(WRITE "${props}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS [==[${labels}]==] ENVIRONMENT [==[${env}]==] ${extra_props})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")

  get_property(known GLOBAL PROPERTY TOLVAN_TEST_LABELS)
  foreach(label ${labels})
    set_property(GLOBAL APPEND PROPERTY TOLVAN_TESTS_${label} ${target})
    list(APPEND known ${label})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TOLVAN_TESTS_all ${target})
  list(APPEND known all)
  list(REMOVE_DUPLICATES known)
  set_property(GLOBAL PROPERTY TOLVAN_TEST_LABELS "${known}")
endfunction()

# One custom target per label, building the programs that carry it
# (tolvan_tests_daemon, tolvan_tests_concurrency, ..., tolvan_tests_all).
function(tolvan_finish_test_groups)
  foreach(label daemon concurrency netns soak natlab parsers all)
    get_property(targets GLOBAL PROPERTY TOLVAN_TESTS_${label})
    add_custom_target(tolvan_tests_${label})
    if(targets)
      add_dependencies(tolvan_tests_${label} ${targets})
    endif()
  endforeach()
endfunction()

# Fuzz targets: tolvan_add_fuzzer (mutation-loop tests here, libFuzzer in build/fuzz).
include(${CMAKE_CURRENT_LIST_DIR}/TolvanFuzz.cmake)
