# Included from bench/CMakeLists.txt: the log sink benchmark. The sink's
# classes are not exported, so its source is built in.
add_executable(log_sink_bench
  ${CMAKE_SOURCE_DIR}/bench/log_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/VURLogger.cpp)
target_link_libraries(log_sink_bench PRIVATE TolvanPlayer Threads::Threads)
target_include_directories(log_sink_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench)
