# Included from vur/CMakeLists.txt. The subtitle compositor of the project's
# displays: its engine-free arithmetic and scaler, the compositor built into
# TolvanPlayer, and their tests.
set(_vur_spu ${CMAKE_CURRENT_LIST_DIR})

add_library(vur_spu_placement OBJECT
  ${_vur_spu}/placement.cpp
  ${_vur_spu}/rgba_scale.cpp)
target_include_directories(vur_spu_placement PUBLIC ${_vur_spu})
set_target_properties(vur_spu_placement PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

target_sources(vur_builtin PRIVATE ${_vur_spu}/spu_compose.cpp)
target_include_directories(vur_builtin PRIVATE ${_vur_spu})
target_sources(TolvanPlayer PRIVATE $<TARGET_OBJECTS:vur_spu_placement>)

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# The arithmetic and the scaler alone (label parsers: also under ASan/UBSan).
tolvan_add_gtest(vur_spu_placement_tests
  SOURCES
    ${_vur_spu}/tests/placement_test.cpp
    ${_vur_spu}/tests/rgba_scale_test.cpp
    $<TARGET_OBJECTS:vur_spu_placement>
  LABELS parsers)
target_include_directories(vur_spu_placement_tests PRIVATE ${_vur_spu})

# The compositor on synthetic regions, with the engine's blend filter.
function(_vur_spu_compose_tests)
  tolvan_add_gtest(vur_spu_compose_tests
    SOURCES
      ${_vur_spu}/tests/compose_test.cpp
      ${_vur_spu}/spu_compose.cpp
      $<TARGET_OBJECTS:vur_spu_placement>
    LABELS engine
    LIBS vur_test_support TolvanPlayer
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_spu_compose_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_spu_compose_tests PRIVATE ${_vur_spu}
    ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_spu_compose_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_spu_compose_tests)

# Subtitles in real playback (memory output), with the subtitle media.
function(_vur_subtitle_render_tests)
  set(media ${CMAKE_CURRENT_BINARY_DIR}/subtitle-media)
  add_test(NAME vur_make_subtitles
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/make-subtitles.sh ${media})
  set_tests_properties(vur_make_subtitles PROPERTIES FIXTURES_SETUP vur_subtitles LABELS engine TIMEOUT 120)
  tolvan_add_gtest(vur_subtitle_render_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/subtitle_render_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer
    PROPERTIES FIXTURES_REQUIRED vur_subtitles)
  target_compile_definitions(vur_subtitle_render_tests PRIVATE ${VUR_TEST_DEFS}
    VUR_SUBTITLE_MEDIA_DIR="${media}")
  target_include_directories(vur_subtitle_render_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_subtitle_render_tests PRIVATE -Wl,--no-as-needed)

  # Legacy charsets in playback, with the test text recorder.
  add_library(textrec_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugins/textrec/textrec.c)
  target_include_directories(textrec_plugin SYSTEM PRIVATE ${VUR_VLCCORE_INCLUDE_DIRS})
  target_compile_options(textrec_plugin PRIVATE ${VUR_VLCCORE_CFLAGS_OTHER})
  target_compile_definitions(textrec_plugin PRIVATE MODULE_STRING="textrec")
  target_link_libraries(textrec_plugin PRIVATE vlccore)
  set_target_properties(textrec_plugin PROPERTIES
    PREFIX "lib" OUTPUT_NAME textrec_plugin
    LIBRARY_OUTPUT_DIRECTORY ${VUR_TEST_PLUGIN_DIR})
  tolvan_add_gtest(vur_subtitle_charset_playback_tests
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests/subtitle_charset_playback_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer
    PROPERTIES FIXTURES_REQUIRED vur_subtitles)
  target_compile_definitions(vur_subtitle_charset_playback_tests PRIVATE ${VUR_TEST_DEFS}
    VUR_SUBTITLE_MEDIA_DIR="${media}"
    VUR_SUBTITLE_SOURCES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/subtitles")
  target_include_directories(vur_subtitle_charset_playback_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_subtitle_charset_playback_tests PRIVATE -Wl,--no-as-needed)
  add_dependencies(vur_subtitle_charset_playback_tests textrec_plugin)

  # The same cue through "apple" and its frame callback.
  tolvan_add_gtest(vur_apple_subtitle_tests
    SOURCES
      ${_vur_spu}/tests/apple_subtitle_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer
    PROPERTIES FIXTURES_REQUIRED "vur_subtitles;vur_media")
  target_compile_definitions(vur_apple_subtitle_tests PRIVATE ${VUR_TEST_DEFS}
    VUR_SUBTITLE_MEDIA_DIR="${media}")
  target_include_directories(vur_apple_subtitle_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/modules/apple
    ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_apple_subtitle_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_subtitle_render_tests)
