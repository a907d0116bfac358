# Included from vur/CMakeLists.txt. Built-in outputs and filters besides
# "apple": the silent audio output, the transform override and the memory
# output, with their tests.
set(_vur_outputs ${CMAKE_CURRENT_LIST_DIR})

target_sources(vur_builtin PRIVATE ${_vur_outputs}/silent/silent_aout.cpp)
set_source_files_properties(${_vur_outputs}/silent/silent_aout.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_silent;MODULE_STRING=\"tolvan_silent\"")

target_sources(vur_builtin PRIVATE ${_vur_outputs}/transform/transform_passthrough.cpp)
set_source_files_properties(${_vur_outputs}/transform/transform_passthrough.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_transform;MODULE_STRING=\"tolvan_transform\"")

target_sources(vur_builtin PRIVATE ${_vur_outputs}/vmem/vmem.cpp)
set_source_files_properties(${_vur_outputs}/vmem/vmem.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_vmem;MODULE_STRING=\"tolvan_vmem\"")

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

function(_vur_output_module_tests)
  tolvan_add_gtest(vur_output_module_tests
    SOURCES
      ${_vur_outputs}/silent/tests/silent_test.cpp
      ${_vur_outputs}/transform/tests/transform_test.cpp
      ${_vur_outputs}/vmem/tests/vmem_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_output_module_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_output_module_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_output_module_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_output_module_tests)
