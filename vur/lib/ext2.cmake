# Included from ext.cmake. Tests of the subtitle, source-error and statistics
# units of the layer, their generated media and the test access "errsrc".
set(_VUR_EXT2_DIR ${CMAKE_CURRENT_LIST_DIR})

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# Strict JSON parsing in the tests only (Debian's nlohmann-json3-dev).
find_package(nlohmann_json 3 REQUIRED)

# Registered once vur/CMakeLists.txt has set the media and plugin folders.
function(_vur_ext2_tests)
  set(lib ${_VUR_EXT2_DIR})
  set(media2 ${CMAKE_CURRENT_BINARY_DIR}/media-layer2)

  add_test(NAME vur_make_layer2_media
    COMMAND ${lib}/tests/fixtures/make-layer2-media.sh ${media2})
  # Requiring the stock media here brings their fixture along as well.
  set_tests_properties(vur_make_layer2_media PROPERTIES
    FIXTURES_SETUP vur_layer2_media FIXTURES_REQUIRED vur_media LABELS engine TIMEOUT 300)

  # Writes source errors, fails opens and seeks, ends early (test only).
  add_library(errsrc_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugins/errsrc/errsrc.c)
  target_include_directories(errsrc_plugin SYSTEM PRIVATE ${VUR_VLCCORE_INCLUDE_DIRS})
  target_compile_options(errsrc_plugin PRIVATE ${VUR_VLCCORE_CFLAGS_OTHER})
  target_compile_definitions(errsrc_plugin PRIVATE MODULE_STRING="errsrc")
  target_link_libraries(errsrc_plugin PRIVATE vlccore)
  set_target_properties(errsrc_plugin PROPERTIES
    PREFIX "lib" OUTPUT_NAME errsrc_plugin
    LIBRARY_OUTPUT_DIRECTORY ${VUR_TEST_PLUGIN_DIR})

  foreach(unit subtitles source_errors statistics)
    set(target vur_${unit}_tests)
    tolvan_add_gtest(${target}
      SOURCES
        ${lib}/tests/${unit}_test.cpp
      LABELS engine
      LIBS vur_test_support TolvanPlayer testbed_http nlohmann_json::nlohmann_json
      NETNS
      PROPERTIES FIXTURES_REQUIRED vur_layer2_media)
    target_compile_definitions(${target} PRIVATE ${VUR_TEST_DEFS}
      VUR_LAYER2_MEDIA_DIR="${media2}")
    target_include_directories(${target} PRIVATE ${lib} ${lib}/../modules ${lib}/../tests/plugins)
    target_link_options(${target} PRIVATE -Wl,--no-as-needed)
    add_dependencies(${target} errsrc_plugin slowclose_plugin)
  endforeach()
endfunction()
cmake_language(DEFER CALL _vur_ext2_tests)
