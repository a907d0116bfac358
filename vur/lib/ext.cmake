# Included from vur/CMakeLists.txt. Units of the layer for pictures and
# attachments, the duration probe, the added player controls and media
# event 7, with their tests.

# Each unit joins vur_layer unless vur/CMakeLists.txt already lists it in
# vur_layer or vur_builtin (a second copy would define its symbols twice).
get_target_property(_vur_ext_layer vur_layer SOURCES)
get_target_property(_vur_ext_builtin vur_builtin SOURCES)
foreach(_src lib/picture.cpp lib/media_duration.cpp lib/duration_probe.cpp lib/video_ext.cpp
             modules/attachment/attachment.cpp)
  if(NOT _src IN_LIST _vur_ext_layer AND NOT _src IN_LIST _vur_ext_builtin
     AND NOT ${CMAKE_CURRENT_SOURCE_DIR}/${_src} IN_LIST _vur_ext_layer)
    target_sources(vur_layer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${_src})
  endif()
endforeach()

# Track registry, wrapping demuxer, track unit and the layer's hook units.
include(${CMAKE_CURRENT_LIST_DIR}/tracks.cmake)
# Subtitle, source-error and statistics tests, the errsrc test access.
include(${CMAKE_CURRENT_LIST_DIR}/ext2.cmake)

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# Pictures and counted attachments: no engine instance, no playback.
tolvan_add_gtest(vur_picture_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/picture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/picture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../modules/attachment/attachment.cpp
  LABELS engine
  LIBS vur_core_headers testbed_support)
target_include_directories(vur_picture_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../include)


# Playback tests of the added controls, media event 7, cookies and the
# duration of parsed media. They use the generated media and test plugins of
# vur/CMakeLists.txt, whose paths are set further down that file: register
# them once it has been read.
function(_vur_ext_playback_tests)
  # The FFmpeg duration probe alone, against the generated media and the
  # testbed HTTP server (its own network namespace).
  tolvan_add_gtest(vur_duration_probe_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/duration_probe_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/lib/duration_probe.cpp
    LABELS engine
    LIBS vur_core_headers PkgConfig::VUR_AVFORMAT PkgConfig::VUR_AVUTIL testbed_http
    NETNS
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_duration_probe_tests PRIVATE VUR_MEDIA_DIR="${VUR_MEDIA_DIR}")

  tolvan_add_gtest(vur_ext_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/ext_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer testbed_support
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_ext_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_ext_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lib)
  target_link_options(vur_ext_tests PRIVATE -Wl,--no-as-needed)

  # With the testbed HTTP server, in a network namespace of their own.
  tolvan_add_gtest(vur_ext_net_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/ext_net_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer testbed_http
    NETNS
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_ext_net_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_ext_net_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugins)
  target_link_options(vur_ext_net_tests PRIVATE -Wl,--no-as-needed)
  add_dependencies(vur_ext_net_tests slowclose_plugin)

  vur_oracle_add_tests(${VUR_MEDIA_DIR})
endfunction()
cmake_language(DEFER CALL _vur_ext_playback_tests)

add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/oracle ${CMAKE_CURRENT_BINARY_DIR}/oracle)

# The stop benchmark uses the slow-closing test access and, by default, the
# generated clip (the media folder of vur/CMakeLists.txt).
set(ENGINE_STOP_MEDIA_DIR ${CMAKE_CURRENT_BINARY_DIR}/media)
add_subdirectory(${CMAKE_SOURCE_DIR}/bench/engine_stop ${CMAKE_BINARY_DIR}/bench/engine_stop)
