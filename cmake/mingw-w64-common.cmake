# Shared part of the mingw-w64 toolchain files; MV_MINGW_TRIPLE is set by the caller.
set(CMAKE_C_COMPILER ${MV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MV_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MV_MINGW_TRIPLE})
# A Windows Qt outside the sysroot (scripts/build-windows-qt) is named with
# CMAKE_PREFIX_PATH: packages are looked for only under the roots, so it is
# one of them. Its moc, rcc and uic are the build machine's own Qt tools.
if(CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
  set(QT_HOST_PATH /usr CACHE PATH "The build machine's Qt")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "The build machine's Qt packages")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs carry their runtime (libstdc++, winpthread) inside, so they run
# from any folder and under wine without DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests run the programs through wine.
find_program(MV_WINE NAMES wine64 wine)
if(MV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MV_WINE})
endif()
