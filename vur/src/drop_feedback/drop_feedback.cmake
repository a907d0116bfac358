# Included from vur/CMakeLists.txt. The frame-drop feedback: the engine-free
# detector and NAL reference test, the output's and the demuxer's halves
# (built into TolvanPlayer), and their tests.
set(_vur_df ${CMAKE_CURRENT_LIST_DIR})

target_sources(vur_builtin PRIVATE
  ${_vur_df}/drop_detector.cpp
  ${_vur_df}/nal_reference.cpp
  ${_vur_df}/vout_drop.cpp
  ${_vur_df}/demux_drop.cpp)
target_include_directories(vur_builtin PRIVATE ${_vur_df}/..)

if(NOT TOLVAN_BUILD_TESTS)
  return()
endif()

# The rule and the classifier as tables, without an engine.
tolvan_add_gtest(vur_drop_feedback_tests
  SOURCES
    ${_vur_df}/../tests/drop_feedback_test.cpp
    ${_vur_df}/drop_detector.cpp
    ${_vur_df}/nal_reference.cpp
  LABELS engine)
target_include_directories(vur_drop_feedback_tests PRIVATE ${_vur_df}/..)
