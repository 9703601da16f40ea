# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
# Any target builds with it; programs come out statically linked, so they
# need no DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KAVELIN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KAVELIN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KAVELIN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KAVELIN_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KAVELIN_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
