# Shared by the MinGW-w64 toolchain files: the file that includes this sets ZELTA_MINGW_ARCH
# (x86_64 or i686). The posix thread flavour is used: GCC 12's win32 flavour has no std::mutex
# or std::thread. Programs run under Wine through the emulator wrapper.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZELTA_MINGW_ARCH})

set(_zelta_mingw ${ZELTA_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_zelta_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zelta_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_zelta_mingw}-windres)
set(CMAKE_DLLTOOL ${_zelta_mingw}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${_zelta_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the DLL and the programs then need nothing but KERNEL32, msvcrt and our own DLLs
# (-static-libgcc -static-libstdc++ alone still leave libwinpthread-1.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Only a default: a value given on the command line or in a preset wins. The wrapper picks the
# Wine prefix of the architecture.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${ZELTA_MINGW_ARCH})
endif()
