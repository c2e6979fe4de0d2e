# Cross-building the Windows executables on Debian with mingw-w64. The -posix
# compilers carry the winpthreads-based std::thread. The header-only libraries
# (nlohmann-json, CLI11) come from the build machine: a folder in the build
# tree links to just their headers, so the rest of /usr/include (glibc's)
# stays out of the Windows build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEFFRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEFFRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEFFRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEFFRA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEFFRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ZEFFRA_HOST_HEADER_LIBRARIES nlohmann CLI)
