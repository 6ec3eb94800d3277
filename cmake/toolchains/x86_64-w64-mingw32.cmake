# Cross build for 64-bit Windows with Debian's g++-mingw-w64-x86-64. The posix flavour of the
# compiler, since the line monitor and the log writer use std::thread and std::mutex (the win32
# flavour of GCC 12 has neither). Linked statically, runtime and winpthreads included, so that
# the programs run on a bare Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The tests run under Wine, in the prefix that WINEPREFIX names (scripts/cross/windows makes one).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
