# Included from vur/CMakeLists.txt. The "apple" video output: its view (no
# engine: the CPU GPU stand-ins only), the module built into TolvanPlayer,
# and their tests.
set(_vur_apple ${CMAKE_CURRENT_LIST_DIR})

add_library(vur_apple_view OBJECT
  ${_vur_apple}/VURAppleMetalVideoView.cpp
  ${_vur_apple}/shaders.cpp)
target_include_directories(vur_apple_view PUBLIC ${_vur_apple} ${_vur_apple}/../../include)
target_link_libraries(vur_apple_view PUBLIC tolvanplatform)
set_target_properties(vur_apple_view PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

target_sources(vur_builtin PRIVATE
  ${_vur_apple}/apple.cpp
  ${_vur_apple}/display_settings.cpp)
target_link_libraries(vur_builtin PUBLIC tolvanplatform)
target_include_directories(vur_builtin PRIVATE ${_vur_apple})
set_source_files_properties(${_vur_apple}/apple.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=apple;MODULE_STRING=\"apple\"")
target_sources(TolvanPlayer PRIVATE $<TARGET_OBJECTS:vur_apple_view>)

# swscale: the oracle of the tests and the reference of the benchmark.
pkg_check_modules(VUR_SWSCALE REQUIRED IMPORTED_TARGET GLOBAL libswscale)

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# The view alone: layer states, shaders against hand tables and swscale,
# geometry, callback buffer. Links no engine, so it also runs under TSan.
tolvan_add_gtest(vur_apple_view_tests
  SOURCES
    ${_vur_apple}/tests/view_test.cpp
    ${_vur_apple}/tests/row_path_test.cpp
    ${_vur_apple}/VURAppleMetalVideoView.cpp
    ${_vur_apple}/shaders.cpp
  LABELS concurrency
  LIBS tolvanplatform PkgConfig::VUR_SWSCALE PkgConfig::VUR_AVUTIL)
target_include_directories(vur_apple_view_tests PRIVATE ${_vur_apple} ${_vur_apple}/../../include
  ${_vur_apple}/../../lib/tests)

# The output in real playback, with the generated media; registered once
# vur/CMakeLists.txt has set the media and plugin folders.
function(_vur_apple_playback_tests)
  tolvan_add_gtest(vur_apple_playback_tests
    SOURCES
      ${_vur_apple}/tests/playback_test.cpp
      ${_vur_apple}/tests/harness_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer PkgConfig::VUR_SWSCALE PkgConfig::VUR_AVUTIL
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_apple_playback_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_apple_playback_tests PRIVATE ${_vur_apple} ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_apple_playback_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_apple_playback_tests)
