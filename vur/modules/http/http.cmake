# Included from vur/CMakeLists.txt. The network input modules built into
# TolvanPlayer: the HTTP(S) access "tolvan_http", the prefetch filter
# "tolvan_prefetch" and the avio access "tolvan_avio", with the engine-free
# units of the access and their tests.
set(_vur_http_dir ${CMAKE_CURRENT_LIST_DIR})
set(_vur_modules_dir ${CMAKE_CURRENT_LIST_DIR}/..)

# JSON error documents are checked with nlohmann::json (header-only).
find_package(nlohmann_json 3 REQUIRED)

# Engine-free units: response parser, chunk decoder, JSON check, origins.
add_library(vur_http_parsers OBJECT
  ${_vur_http_dir}/response.cpp
  ${_vur_http_dir}/chunked.cpp
  ${_vur_http_dir}/json_error.cpp
  ${_vur_http_dir}/origin.cpp)
target_include_directories(vur_http_parsers PUBLIC ${_vur_http_dir})
target_link_libraries(vur_http_parsers PRIVATE nlohmann_json::nlohmann_json)

# The modules, built into TolvanPlayer (listed in vur/modules/builtin_modules.c),
# and the one writer of source errors that they share.
add_library(vur_net_modules OBJECT
  ${_vur_http_dir}/access.cpp
  ${_vur_http_dir}/connection.cpp
  ${_vur_http_dir}/resource.cpp
  ${_vur_http_dir}/stream_answers.cpp
  ${_vur_modules_dir}/prefetch/prefetch.cpp
  ${_vur_modules_dir}/avio/avio.cpp
  ${_vur_modules_dir}/source_error/source_error.cpp
  ${_vur_modules_dir}/wrapdemux/ffmpeg_mode.cpp)
target_include_directories(vur_net_modules PRIVATE
  ${_vur_http_dir} ${_vur_modules_dir} ${_vur_modules_dir}/../include)
target_link_libraries(vur_net_modules PUBLIC vur_core_headers
  PRIVATE PkgConfig::VUR_AVFORMAT PkgConfig::VUR_AVUTIL nlohmann_json::nlohmann_json)
set_source_files_properties(${_vur_http_dir}/access.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_http;MODULE_STRING=\"tolvan_http\"")
set_source_files_properties(${_vur_modules_dir}/avio/avio.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_avio;MODULE_STRING=\"tolvan_avio\"")
set_source_files_properties(${_vur_modules_dir}/prefetch/prefetch.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_prefetch;MODULE_STRING=\"tolvan_prefetch\"")

# The benchmark against Debian's engine and curl.
add_subdirectory(${CMAKE_SOURCE_DIR}/bench/http_access ${CMAKE_BINARY_DIR}/bench/http_access)

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# The parsers alone (label parsers: also run under ASan and UBSan).
tolvan_add_gtest(vur_http_parser_tests
  SOURCES
    ${_vur_http_dir}/tests/parsers_test.cpp
    ${_vur_http_dir}/tests/differential_test.cpp
    ${_vur_http_dir}/tests/mutation_test.cpp
  LABELS parsers
  LIBS vur_http_parsers http_parser)
target_include_directories(vur_http_parser_tests PRIVATE ${_vur_http_dir})

# The access against the HTTPS testbed, each test in its own namespace. It
# uses the generated media of vur/CMakeLists.txt, whose paths are set further
# down that file: registered once it has been read.
function(_vur_http_engine_tests)
  tolvan_add_gtest(vur_http_access_tests
    SOURCES
      ${_vur_http_dir}/tests/access_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer testbed_https
    NETNS
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_http_access_tests PRIVATE ${VUR_TEST_DEFS}
    VUR_LAYER2_MEDIA_DIR="${VUR_MEDIA_DIR}")
  target_include_directories(vur_http_access_tests PRIVATE
    ${_vur_http_dir} ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests)
  target_link_options(vur_http_access_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_http_engine_tests)

# The wrapping demuxer's FFmpeg mode in real playback (the HLS case against
# the testbed, hence NETNS).
function(_vur_ffmpeg_mode_tests)
  tolvan_add_gtest(vur_ffmpeg_mode_tests
    SOURCES
      ${_vur_modules_dir}/wrapdemux/tests/ffmpeg_mode_test.cpp
    LABELS engine
    LIBS vur_test_support TolvanPlayer testbed_https PkgConfig::VUR_AVFORMAT PkgConfig::VUR_AVUTIL
    NETNS
    PROPERTIES FIXTURES_REQUIRED vur_media)
  target_compile_definitions(vur_ffmpeg_mode_tests PRIVATE ${VUR_TEST_DEFS}
    VUR_LAYER2_MEDIA_DIR="${VUR_MEDIA_DIR}")
  target_include_directories(vur_ffmpeg_mode_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR}/lib/tests ${_vur_modules_dir})
  target_link_options(vur_ffmpeg_mode_tests PRIVATE -Wl,--no-as-needed)
endfunction()
cmake_language(DEFER CALL _vur_ffmpeg_mode_tests)