# Cross-build for 32-bit Windows with MinGW-w64: the DLL that 32-bit programs load.
set(ZELTA_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
