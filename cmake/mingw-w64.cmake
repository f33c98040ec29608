# Cross-building for 64-bit Windows with Debian's mingw-w64 (GCC, posix threads); tests run under Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DZUNT_WIN_DEPS=<folder>
#
# ZUNT_WIN_DEPS is the folder that scripts/setup --windows prints: the libraries cross-built from
# Debian's source packages (SQLite, libcurl, GoogleTest) and a folder of the header-only libraries
# alone (headers/: boost, fmt, nlohmann), so that the host's /usr/include never reaches the compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZUNT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZUNT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUNT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZUNT_MINGW_TRIPLE}-windres)

# Try-compiles read this file again: hand them the dependency folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUNT_WIN_DEPS)
if(NOT ZUNT_WIN_DEPS AND DEFINED ENV{ZUNT_WIN_DEPS})
  set(ZUNT_WIN_DEPS $ENV{ZUNT_WIN_DEPS})
endif()

# Libraries, headers and package files only from the mingw-w64 tree and the cross-built dependencies;
# programs (the code generators among them) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZUNT_MINGW_TRIPLE} ${ZUNT_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest (and GoogleTest's test discovery) run the .exe files through Wine. scripts/test --windows
# prepares a scratch prefix and keeps its server running meanwhile.
find_program(ZUNT_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZUNT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUNT_WINE})
endif()

# Static libraries where both kinds exist (mingw-w64's zlib), so the programs need no DLL beside them.
set(ZLIB_USE_STATIC_LIBS ON)
