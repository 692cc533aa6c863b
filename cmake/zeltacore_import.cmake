# zelta_mifulc_ex.dll imports the two driver operations by name from zeltacore_ex.dll. The import
# library is made from driver/zeltacore_ex.def rather than taken from a driver build, so that any
# zeltacore_ex.dll with those exports can stand in: the reader maker's, or our scripted test driver.
if(TARGET zeltacore_ex_import)
  return()
endif()
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool dlltool REQUIRED)
endif()
set(_zelta_def ${PROJECT_SOURCE_DIR}/driver/zeltacore_ex.def)
set(_zelta_implib ${PROJECT_BINARY_DIR}/implib/libzeltacore_ex.dll.a)
add_custom_command(
  OUTPUT ${_zelta_implib}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/implib
  COMMAND ${CMAKE_DLLTOOL} -d ${_zelta_def} -D zeltacore_ex.dll -l ${_zelta_implib}
  DEPENDS ${_zelta_def}
  COMMENT "Import library of zeltacore_ex.dll from its .def"
  VERBATIM)
add_custom_target(zeltacore_ex_implib DEPENDS ${_zelta_implib})
add_library(zeltacore_ex_import STATIC IMPORTED GLOBAL)
set_target_properties(zeltacore_ex_import PROPERTIES IMPORTED_LOCATION ${_zelta_implib})
add_dependencies(zeltacore_ex_import zeltacore_ex_implib)
