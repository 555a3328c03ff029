# CMake toolchain file: cross-compile for 64-bit Windows with Debian's
# MinGW-w64 compilers.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The *posix* compiler variants are used on purpose: with GCC 12 only they
# provide std::thread, std::mutex and std::condition_variable (through
# winpthreads), which asio and the service code rely on; the win32-threads
# variants lack them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QZ_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${QZ_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QZ_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${QZ_MINGW_TRIPLET}-windres)
# binutils are shared by both thread models. Naming them keeps CMake from
# falling back to the host's ar/ranlib for the archives.
find_program(CMAKE_AR     NAMES ${QZ_MINGW_TRIPLET}-ar     REQUIRED)
find_program(CMAKE_RANLIB NAMES ${QZ_MINGW_TRIPLET}-ranlib REQUIRED)

# Libraries, headers and CMake packages are looked up only in the MinGW
# tree, so nothing built for Linux (e.g. /usr/include/openssl or the host's
# libz) can leak into a Windows binary. Programs (python, pkg-config, ...)
# run on the build machine, so they come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QZ_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config bypasses the root-path rules above and would happily hand out
# -I/usr/include from the host's .pc files; point it at the MinGW tree only
# (absent on a stock Debian system, so every pkg-config lookup reports "not
# found" instead of a Linux library).
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QZ_MINGW_TRIPLET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Windows programs built here (the unit tests) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/wine-run)
