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
