# Included from ext.cmake. Stable track ids: the per-input track registry,
# the wrapping demuxer "tolvandemux" (built in), the layer's track unit and
# the hook units for subtitles, source errors and statistics, with their
# tests.
set(_vur_tr_root ${CMAKE_CURRENT_LIST_DIR}/..)

get_target_property(_vur_tr_layer vur_layer SOURCES)
foreach(_src src/track_registry/track_registry.cpp lib/tracks.cpp
             lib/subtitles.cpp lib/source_errors.cpp lib/statistics.cpp)
  if(NOT _src IN_LIST _vur_tr_layer AND NOT ${_vur_tr_root}/${_src} IN_LIST _vur_tr_layer)
    target_sources(vur_layer PRIVATE ${_vur_tr_root}/${_src})
  endif()
endforeach()
target_include_directories(vur_layer PRIVATE ${_vur_tr_root}/src ${_vur_tr_root}/lib)

# The wrapping demuxer, built into TolvanPlayer (listed in builtin_modules.c).
target_sources(vur_builtin PRIVATE
  ${_vur_tr_root}/src/wrapdemux/wrapdemux.cpp
  ${_vur_tr_root}/src/wrapdemux/es_out_wrap.cpp
  ${_vur_tr_root}/src/wrapdemux/rules.cpp)
target_include_directories(vur_builtin PRIVATE ${_vur_tr_root}/src ${_vur_tr_root}/lib)
set_source_files_properties(${_vur_tr_root}/src/wrapdemux/wrapdemux.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvandemux;MODULE_STRING=\"tolvandemux\"")
