# Install rules and the package that C and C++ users find:
#   find_package(zelta_mifulc_ex)  ->  zelta_mifulc_ex::zelta_mifulc_ex, zelta_mifulc_ex::context,
#                                      zelta_mifulc_ex::zeltacore_ex (the stand-in driver, when built)
#   pkg-config zelta_mifulc_ex / zeltacore_ex
# and, on Linux, the ulc tool beside them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed tree can move as a whole: what needs our libraries finds them relative to its own
# folder ($ORIGIN), never through the prefix it was installed under. The library needs the driver
# beside it, the Python package's card-work facade both; ulc needs both from lib/.
if(NOT WIN32)
  file(RELATIVE_PATH _zelta_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  foreach(_zelta_lib zelta_mifulc_ex zelta_ulc_core)
    if(TARGET ${_zelta_lib})
      set_target_properties(${_zelta_lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endforeach()
  if(TARGET ulc)
    set_target_properties(ulc PROPERTIES INSTALL_RPATH "$ORIGIN/${_zelta_bin_to_lib}")
    install(TARGETS ulc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()

# ulc's manual page and its bash and zsh completion, written by the ulc just built from its own
# command line (tools/ulc/manual.h), so they say what `ulc --help` says. A cross build cannot run
# it, and Windows has neither man nor these shells.
if(TARGET ulc AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  set(_zelta_words_dir ${PROJECT_BINARY_DIR}/share)
  set(ZELTA_ULC_MAN ${_zelta_words_dir}/man/man1/ulc.1 CACHE INTERNAL "")
  set(ZELTA_ULC_BASH_COMPLETION ${_zelta_words_dir}/bash-completion/completions/ulc CACHE INTERNAL "")
  set(ZELTA_ULC_ZSH_COMPLETION ${_zelta_words_dir}/zsh/_ulc CACHE INTERNAL "")
  set(_zelta_words)
  foreach(_zelta_format man bash zsh)
    if(_zelta_format STREQUAL man)
      set(_zelta_file ${ZELTA_ULC_MAN})
    elseif(_zelta_format STREQUAL bash)
      set(_zelta_file ${ZELTA_ULC_BASH_COMPLETION})
    else()
      set(_zelta_file ${ZELTA_ULC_ZSH_COMPLETION})
    endif()
    get_filename_component(_zelta_file_dir ${_zelta_file} DIRECTORY)
    add_custom_command(OUTPUT ${_zelta_file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_zelta_file_dir}
      COMMAND ulc --generate-words ${_zelta_format} ${_zelta_file}
      DEPENDS ulc
      COMMENT "ulc: writing its ${_zelta_format} words"
      VERBATIM)
    list(APPEND _zelta_words ${_zelta_file})
  endforeach()
  add_custom_target(ulc_words ALL DEPENDS ${_zelta_words})
  install(FILES ${ZELTA_ULC_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Where each shell looks by default: bash-completion under the prefix's share/, zsh in Debian's
  # folder for packages under /usr and in its site folder elsewhere (/usr/local).
  install(FILES ${ZELTA_ULC_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_zelta_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  else()
    set(_zelta_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  endif()
  install(FILES ${ZELTA_ULC_ZSH_COMPLETION} DESTINATION ${_zelta_zsh_dir})
  if(ZELTA_BUILD_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME tool.words_match_help
             COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/tool/check_words.py $<TARGET_FILE:ulc>
                     ${ZELTA_ULC_MAN} ${ZELTA_ULC_BASH_COMPLETION} ${ZELTA_ULC_ZSH_COMPLETION})
  endif()
endif()

set(_zelta_pkg zelta_mifulc_ex)
set(_zelta_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${_zelta_pkg})

install(TARGETS zelta_mifulc_ex EXPORT zelta_mifulc_ex_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zelta_mifulc_ex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The context helper (prepares a UlcAuthContext for the two step functions).
set(_zelta_has_context OFF)
if(TARGET zelta_mifulc_ex_context)
  set(_zelta_has_context ON)
  set_target_properties(zelta_mifulc_ex_context PROPERTIES EXPORT_NAME context)
  install(TARGETS zelta_mifulc_ex_context EXPORT zelta_mifulc_ex_targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/zelta_mifulc_ex_context.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# The stand-in driver, so that a program can open "emu" and run for real (on Windows: the PC/SC
# readers through winscard.dll, no emulated card), with its import library on Windows.
set(_zelta_has_driver OFF)
if(TARGET zeltacore_ex)
  set(_zelta_has_driver ON)
  install(TARGETS zeltacore_ex EXPORT zelta_mifulc_ex_targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/driver/zeltacore_ex.h ${PROJECT_SOURCE_DIR}/driver/zeltacore_status.h
    ${PROJECT_SOURCE_DIR}/src/link/zeltacore_ops.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
if(WIN32)
  # The .def from which an application makes the import library of the reader maker's
  # zeltacore_ex.dll when it comes without one.
  install(FILES ${PROJECT_SOURCE_DIR}/driver/zeltacore_ex.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/implib/zelta_mifulc_ex.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT zelta_mifulc_ex_targets NAMESPACE ${_zelta_pkg}:: FILE ${_zelta_pkg}Targets.cmake
  DESTINATION ${_zelta_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelta_mifulc_exConfig.cmake.in
  ${PROJECT_BINARY_DIR}/${_zelta_pkg}Config.cmake INSTALL_DESTINATION ${_zelta_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${_zelta_pkg}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${_zelta_pkg}Config.cmake ${PROJECT_BINARY_DIR}/${_zelta_pkg}ConfigVersion.cmake
  DESTINATION ${_zelta_cmake_dir})

# pkg-config: paths relative to the .pc file's own place, so the installed tree can move.
file(RELATIVE_PATH _zelta_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
set(ZELTA_PC_PREFIX "\${pcfiledir}/${_zelta_pc_to_prefix}")
string(REGEX REPLACE "/$" "" ZELTA_PC_PREFIX "${ZELTA_PC_PREFIX}")
set(ZELTA_PC_CONTEXT_LIB "")
if(_zelta_has_context)
  get_property(_zelta_context_type TARGET zelta_mifulc_ex_context PROPERTY TYPE)
endif()
if(_zelta_has_context AND NOT _zelta_context_type STREQUAL "INTERFACE_LIBRARY")
  set(ZELTA_PC_CONTEXT_LIB " -l$<TARGET_FILE_BASE_NAME:zelta_mifulc_ex_context>")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelta_mifulc_ex.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/zelta_mifulc_ex.pc.tmp @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/zelta_mifulc_ex.pc
  INPUT ${PROJECT_BINARY_DIR}/pkgconfig/zelta_mifulc_ex.pc.tmp)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/zelta_mifulc_ex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(_zelta_has_driver)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zeltacore_ex.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/zeltacore_ex.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/zeltacore_ex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
