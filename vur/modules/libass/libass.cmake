# Included from vur/CMakeLists.txt. The ASS/SSA subtitle decoder
# "tolvan_libass" built into TolvanPlayer, and its tests.
set(_vur_ass ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(VUR_LIBASS REQUIRED IMPORTED_TARGET GLOBAL libass)

target_sources(vur_builtin PRIVATE ${_vur_ass}/libass.cpp)
target_link_libraries(vur_builtin PUBLIC PkgConfig::VUR_LIBASS)
set_source_files_properties(${_vur_ass}/libass.cpp PROPERTIES
  COMPILE_DEFINITIONS "MODULE_NAME=tolvan_libass;MODULE_STRING=\"tolvan_libass\"")
target_link_libraries(TolvanPlayer PRIVATE PkgConfig::VUR_LIBASS)
