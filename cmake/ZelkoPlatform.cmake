# One backend per build, chosen by the target system. The folder sources/<ZELKO_PLATFORM>
# implements the headers of sources/platform/ in its library `zelko_backend`, builds the
# program, and has its tests under tests/<ZELKO_PLATFORM>.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(ZELKO_PLATFORM linux)
elseif(WIN32)
  set(ZELKO_PLATFORM win32)
else()
  message(FATAL_ERROR "Zelko has no backend for ${CMAKE_SYSTEM_NAME}: add sources/<platform>/ "
                      "implementing sources/platform/, and choose it in cmake/ZelkoPlatform.cmake")
endif()
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/sources/${ZELKO_PLATFORM}/CMakeLists.txt)
  message(FATAL_ERROR "The ${ZELKO_PLATFORM} backend (sources/${ZELKO_PLATFORM}/) is missing")
endif()

if(ZELKO_PLATFORM STREQUAL "win32" AND CMAKE_CROSSCOMPILING)
  # The libraries come from Debian's source packages, cross-built once into a cache; the script
  # returns at once when the cache matches its inputs. Off for a prefix made another way.
  option(ZELKO_BUILD_WINDOWS_LIBRARIES
         "Build the cross libraries with scripts/windows/build-deps.sh at configure time" ON)
  if(ZELKO_BUILD_WINDOWS_LIBRARIES AND ZELKO_WINDOWS_PREFIX STREQUAL ZELKO_WINDOWS_DEFAULT_PREFIX)
    message(STATUS "Cross libraries: scripts/windows/build-deps.sh (the first run takes long)")
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows/build-deps.sh
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  # Built from a Linux tree and run under Wine: each test program in a Wine prefix of this
  # build's own. Wine shows the build machine's root as drive Z:, where the source tree's
  # deployment files are found.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/harness/wine.sh
                                    ${CMAKE_BINARY_DIR}/wine/prefix)
endif()
