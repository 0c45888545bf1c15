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
