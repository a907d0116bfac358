# Included from vur/CMakeLists.txt. The text renderer "tolvan_freetype"
# built into TolvanPlayer, the fonts folder placed beside the library (the
# bundled CJK font and fonts.conf), and the renderer's tests.
set(_vur_ft ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(VUR_FREETYPE REQUIRED IMPORTED_TARGET GLOBAL freetype2 harfbuzz fribidi fontconfig)

# Layout and drawing have no engine types: the mutation test feeds them alone.
add_library(vur_ft_text OBJECT
  ${_vur_ft}/layout.cpp
  ${_vur_ft}/raster.cpp
  ${_vur_ft}/fonts.cpp
  ${_vur_ft}/fontdefaultconfig.cpp)
target_include_directories(vur_ft_text PUBLIC ${_vur_ft})
target_link_libraries(vur_ft_text PUBLIC PkgConfig::VUR_FREETYPE)
set_target_properties(vur_ft_text PROPERTIES POSITION_INDEPENDENT_CODE ON)

target_sources(vur_builtin PRIVATE ${_vur_ft}/freetype.cpp)
target_include_directories(vur_builtin PRIVATE ${_vur_ft})
target_link_libraries(vur_builtin PUBLIC PkgConfig::VUR_FREETYPE)
set_source_files_properties(${_vur_ft}/freetype.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_freetype;MODULE_STRING=\"tolvan_freetype\"")
target_sources(TolvanPlayer PRIVATE $<TARGET_OBJECTS:vur_ft_text>)
target_link_libraries(TolvanPlayer PRIVATE PkgConfig::VUR_FREETYPE ${CMAKE_DL_LIBS})

# The fonts folder beside the library: fonts.conf and the bundle font, a
# link to Debian's fonts-noto-cjk file of the same name, with that package's
# copyright file (SIL Open Font License).
set(VUR_BUNDLE_FONT /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc)
add_custom_command(TARGET TolvanPlayer POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:TolvanPlayer>/fonts
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/fonts/fonts.conf
          $<TARGET_FILE_DIR:TolvanPlayer>/fonts/fonts.conf
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${VUR_BUNDLE_FONT}
          $<TARGET_FILE_DIR:TolvanPlayer>/fonts/NotoSansCJK-Regular.ttc
  COMMAND ${CMAKE_COMMAND} -E copy_if_different /usr/share/doc/fonts-noto-cjk/copyright
          $<TARGET_FILE_DIR:TolvanPlayer>/fonts/NotoSansCJK-Regular.copyright
  VERBATIM)

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# The renderer through the engine, under the test fontconfig.
function(_vur_freetype_tests)
  tolvan_add_gtest(vur_freetype_tests
    SOURCES
      ${_vur_ft}/tests/freetype_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer PkgConfig::VUR_FREETYPE
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_freetype_tests PRIVATE ${VUR_TEST_DEFS})
  target_include_directories(vur_freetype_tests PRIVATE ${_vur_ft}
    ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_freetype_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_freetype_tests)

# Charset units of the wrapper and the renderer's layout, engine-free
# (label parsers: also under ASan and UBSan), with the mutation loop.
tolvan_add_gtest(vur_subtitle_charset_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/modules/wrapdemux/tests/subtitle_charset_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/modules/wrapdemux/subtitle_charset.cpp
    ${_vur_ft}/layout.cpp
  LABELS parsers
  LIBS vur_core_headers PkgConfig::VUR_FREETYPE PkgConfig::VUR_UCHARDET
  TIMEOUT 60)
target_compile_definitions(vur_subtitle_charset_tests PRIVATE
  VUR_SUBTITLE_SOURCES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/subtitles")
target_include_directories(vur_subtitle_charset_tests PRIVATE ${_vur_ft} ${CMAKE_CURRENT_SOURCE_DIR}/modules)
