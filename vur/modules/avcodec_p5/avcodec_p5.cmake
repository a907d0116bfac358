# Included from vur/CMakeLists.txt. The profile 5 video decoder
# "tolvan_p5dec", built into TolvanPlayer, with the conversion on libplacebo
# and Vulkan, and its tests.
set(_vur_p5 ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(VUR_AVCODEC REQUIRED IMPORTED_TARGET libavcodec)
pkg_check_modules(VUR_P5_SWSCALE REQUIRED IMPORTED_TARGET libswscale)
pkg_check_modules(VUR_PLACEBO REQUIRED IMPORTED_TARGET libplacebo)

# The conversion and the size rule, engine-free.
add_library(vur_p5_convert OBJECT
  ${_vur_p5}/pixelbuffer.cpp
  ${_vur_p5}/placebo_av.c
  ${_vur_p5}/p5_size.cpp)
target_include_directories(vur_p5_convert PUBLIC ${_vur_p5} ${_vur_p5}/../../include)
target_link_libraries(vur_p5_convert PUBLIC tolvanplatform PkgConfig::VUR_PLACEBO PkgConfig::VUR_AVUTIL)
set_target_properties(vur_p5_convert PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

target_sources(vur_builtin PRIVATE ${_vur_p5}/video_p5.cpp)
target_include_directories(vur_builtin PRIVATE ${_vur_p5})
target_link_libraries(vur_builtin PUBLIC PkgConfig::VUR_AVCODEC PkgConfig::VUR_P5_SWSCALE PkgConfig::VUR_PLACEBO)
set_source_files_properties(${_vur_p5}/video_p5.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_p5dec;MODULE_STRING=\"tolvan_p5dec\"")
target_sources(TolvanPlayer PRIVATE $<TARGET_OBJECTS:vur_p5_convert>)
target_link_libraries(TolvanPlayer PRIVATE
  PkgConfig::VUR_AVCODEC PkgConfig::VUR_P5_SWSCALE PkgConfig::VUR_PLACEBO)

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# The size rule and the conversion on lavapipe, in their own program: the
# conversion state lives until the process ends.
tolvan_add_gtest(vur_p5_convert_tests
  SOURCES
    ${_vur_p5}/tests/p5_size_test.cpp
    ${_vur_p5}/tests/convert_test.cpp
  LABELS engine
  LIBS vur_p5_convert PkgConfig::VUR_AVCODEC)

# The decoder in real playback, with the generated media.
function(_vur_p5_playback_tests)
  tolvan_add_gtest(vur_p5_playback_tests
    SOURCES
      ${_vur_p5}/tests/decoder_playback_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer PkgConfig::VUR_AVUTIL testbed_support
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_p5_playback_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_p5_playback_tests PRIVATE
    ${_vur_p5} ${CMAKE_CURRENT_SOURCE_DIR}/modules/apple ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_p5_playback_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_p5_playback_tests)
