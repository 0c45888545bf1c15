# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers.
#
#   cmake --preset windows        (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake)
#
# ZELKO_WINDOWS_PREFIX is the prefix of the cross-built libraries; by default the one
# scripts/windows/build-deps.sh builds, ${XDG_CACHE_HOME:-~/.cache}/zelko-windows/prefix.
#
# The posix thread model is used: std::thread and std::mutex go through winpthreads (the win32
# model's libstdc++ has neither). Code generators (protoc, grpc_cpp_plugin) are the build
# machine's own, so programs are looked up on the host only, while libraries, headers and CMake
# packages come only from the MinGW sysroot and the cross-built prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELKO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELKO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELKO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELKO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZELKO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZELKO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_zelko_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_zelko_cache "$ENV{HOME}/.cache")
endif()
set(ZELKO_WINDOWS_DEFAULT_PREFIX "${_zelko_cache}/zelko-windows/prefix")
unset(_zelko_cache)
set(ZELKO_WINDOWS_PREFIX "${ZELKO_WINDOWS_DEFAULT_PREFIX}" CACHE PATH
    "Prefix of the libraries cross-built for Windows")
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELKO_WINDOWS_PREFIX)

set(ZELKO_MINGW_SYSROOT /usr/${ZELKO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${ZELKO_MINGW_SYSROOT})
if(ZELKO_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZELKO_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows .pc files only, never the build machine's.
set(_zelko_pc_dirs ${ZELKO_MINGW_SYSROOT}/lib/pkgconfig)
if(ZELKO_WINDOWS_PREFIX)
  list(PREPEND _zelko_pc_dirs ${ZELKO_WINDOWS_PREFIX}/lib/pkgconfig)
endif()
string(REPLACE ";" ":" _zelko_pc_dirs "${_zelko_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_zelko_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
unset(_zelko_pc_dirs)

# ctest and add_custom_command run the .exe files through Wine. Debian installs the 64-bit
# loader outside PATH.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
else()
  find_program(ZELKO_WINE64 NAMES wine64 wine)
  if(ZELKO_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELKO_WINE64})
  endif()
endif()
