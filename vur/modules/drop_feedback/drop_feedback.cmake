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
    ${_vur_df}/tests/drop_feedback_test.cpp
    ${_vur_df}/drop_detector.cpp
    ${_vur_df}/nal_reference.cpp
  LABELS engine)
target_include_directories(vur_drop_feedback_tests PRIVATE ${_vur_df}/..)

# Real playback of a generated 1080p60 clip at twice the speed on two cores,
# with and without the feedback. The player runs in a helper process that the
# test pins to two cores; the clip is made by ffmpeg at test time.
add_executable(vur_drop_feedback_player ${_vur_df}/tests/drop_feedback_player.cpp)
target_link_libraries(vur_drop_feedback_player PRIVATE TolvanPlayer Threads::Threads)
target_include_directories(vur_drop_feedback_player PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lib)
target_compile_options(vur_drop_feedback_player PRIVATE -Werror)

tolvan_add_gtest(vur_drop_feedback_playback_tests
  SOURCES ${_vur_df}/tests/drop_feedback_playback_test.cpp
  LABELS engine long
  TIMEOUT 300
  # Its comparison of throughput wants the two cores it pins to without other tests.
  PROPERTIES RUN_SERIAL TRUE)
target_compile_definitions(vur_drop_feedback_playback_tests PRIVATE
  VUR_DROP_FEEDBACK_PLAYER="$<TARGET_FILE:vur_drop_feedback_player>")
add_dependencies(vur_drop_feedback_playback_tests vur_drop_feedback_player)
