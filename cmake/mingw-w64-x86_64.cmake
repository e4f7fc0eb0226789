# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour, which
# std::thread needs). Libraries are looked up only in the mingw sysroot and in the dependency
# prefix named by UPDATER_WIN_DEPS, never on the host, whose glibc headers would break libstdc++.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT UPDATER_WIN_DEPS AND DEFINED ENV{UPDATER_WIN_DEPS})
  set(UPDATER_WIN_DEPS $ENV{UPDATER_WIN_DEPS})
endif()
# try_compile projects get a fresh cache; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATER_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${UPDATER_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: libstdc++, libgcc and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest and gtest_discover_tests run the .exe files under Wine.
find_program(_wine NAMES wine wine64)
if(_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_wine})
endif()

# pkg-config (libdivsufsort) reads the prefix's .pc files only, never the host's.
if(UPDATER_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${UPDATER_WIN_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# wxWidgets describes itself through its wx-config script, which runs on the build machine.
if(UPDATER_WIN_DEPS)
  set(wxWidgets_CONFIG_EXECUTABLE ${UPDATER_WIN_DEPS}/bin/wx-config CACHE FILEPATH "")
  set(OPENSSL_ROOT_DIR ${UPDATER_WIN_DEPS} CACHE PATH "")
endif()
