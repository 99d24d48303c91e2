# Builds the game for 64-bit Windows with Debian's mingw-w64 cross
# compilers (g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake
# The posix thread model's compiler, for std::thread and std::mutex; the
# win32 one has neither in g++ 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PEXALIN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PEXALIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PEXALIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PEXALIN_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PEXALIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests built for Windows run under Wine.
find_program(PEXALIN_WINE wine)
if(PEXALIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PEXALIN_WINE})
endif()
