# Included from ext.cmake. Stable track ids: the per-input track registry,
# the wrapping demuxer "tolvandemux" (built in), the layer's track unit and
# the hook units for subtitles, source errors and statistics, with their
# tests.
set(_vur_tr_root ${CMAKE_CURRENT_LIST_DIR}/..)

get_target_property(_vur_tr_layer vur_layer SOURCES)
foreach(_src modules/track_registry/track_registry.cpp lib/tracks.cpp
             lib/subtitles.cpp lib/source_errors.cpp lib/statistics.cpp)
  if(NOT _src IN_LIST _vur_tr_layer AND NOT ${_vur_tr_root}/${_src} IN_LIST _vur_tr_layer)
    target_sources(vur_layer PRIVATE ${_vur_tr_root}/${_src})
  endif()
endforeach()
target_include_directories(vur_layer PRIVATE ${_vur_tr_root}/modules ${_vur_tr_root}/lib)

# The wrapping demuxer, built into TolvanPlayer (listed in builtin_modules.c).
target_sources(vur_builtin PRIVATE
  ${_vur_tr_root}/modules/wrapdemux/wrapdemux.cpp
  ${_vur_tr_root}/modules/wrapdemux/es_out_wrap.cpp
  ${_vur_tr_root}/modules/wrapdemux/rules.cpp
  ${_vur_tr_root}/modules/wrapdemux/subtitle_charset.cpp
  ${_vur_tr_root}/modules/track_load/track_load.cpp)
target_link_libraries(vur_builtin PUBLIC tolvanplatform)
target_include_directories(vur_builtin PRIVATE ${_vur_tr_root}/modules ${_vur_tr_root}/lib)
# Charset detection of subtitle files (uchardet).
pkg_check_modules(VUR_UCHARDET REQUIRED IMPORTED_TARGET GLOBAL uchardet)
target_link_libraries(vur_builtin PUBLIC PkgConfig::VUR_UCHARDET)
target_link_libraries(TolvanPlayer PRIVATE PkgConfig::VUR_UCHARDET)
set_source_files_properties(${_vur_tr_root}/modules/wrapdemux/wrapdemux.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvandemux;MODULE_STRING=\"tolvandemux\"")

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# The registry and the wrapper's es_out against a fake es_out, and the
# demuxer-choice rules: no playback.
tolvan_add_gtest(vur_registry_tests
  SOURCES
    ${_vur_tr_root}/modules/wrapdemux/tests/registry_test.cpp
    ${_vur_tr_root}/modules/track_registry/track_registry.cpp
    ${_vur_tr_root}/modules/wrapdemux/es_out_wrap.cpp
    ${_vur_tr_root}/modules/wrapdemux/rules.cpp
    ${_vur_tr_root}/modules/drop_feedback/demux_drop.cpp
    ${_vur_tr_root}/modules/drop_feedback/nal_reference.cpp
  LABELS engine
  LIBS vur_core_headers)
target_include_directories(vur_registry_tests PRIVATE ${_vur_tr_root}/modules ${_vur_tr_root}/include)

# Playback under the wrapping demuxer and tracks by track id. They use the
# generated media and the test plugins of vur/CMakeLists.txt, whose paths are
# set further down that file: registered once it has been read.
function(_vur_tracks_playback_tests)
  tolvan_add_gtest(vur_tracks_tests
    SOURCES
      ${_vur_tr_root}/lib/tests/wrapdemux_test.cpp
      ${_vur_tr_root}/lib/tests/tracks_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_tracks_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_tracks_tests PRIVATE ${_vur_tr_root}/lib ${_vur_tr_root}/modules)
  target_link_options(vur_tracks_tests PRIVATE -Wl,--no-as-needed)

  # Over HTTP, with the testbed server in a network namespace of its own.
  tolvan_add_gtest(vur_tracks_net_tests
    SOURCES
      ${_vur_tr_root}/lib/tests/wrapdemux_net_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer testbed_http
    NETNS
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_tracks_net_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_tracks_net_tests PRIVATE ${_vur_tr_root}/lib ${_vur_tr_root}/modules)
  target_link_options(vur_tracks_net_tests PRIVATE -Wl,--no-as-needed)

  # Adaptive streams over HTTP: the all-tracks-loaded notification and track
  # ids across a re-creation. Their HLS media come from a fixture of their own.
  set(_media ${CMAKE_BINARY_DIR}/vur/adaptive-media)
  add_test(NAME vur_make_adaptive_media
    COMMAND ${_vur_tr_root}/tests/fixtures/make-adaptive-media.sh ${_media})
  set_tests_properties(vur_make_adaptive_media PROPERTIES
    FIXTURES_SETUP vur_adaptive_media LABELS engine TIMEOUT 300)
  tolvan_add_gtest(vur_adaptive_net_tests
    SOURCES
      ${_vur_tr_root}/lib/tests/adaptive_net_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer testbed_http
    NETNS
    PROPERTIES FIXTURES_REQUIRED vur_adaptive_media)
  target_compile_definitions(vur_adaptive_net_tests PRIVATE ${VUR_TEST_DEFS}
    VUR_ADAPTIVE_MEDIA_DIR="${_media}")
  target_include_directories(vur_adaptive_net_tests PRIVATE ${_vur_tr_root}/lib ${_vur_tr_root}/modules)
  target_link_options(vur_adaptive_net_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_tracks_playback_tests)
