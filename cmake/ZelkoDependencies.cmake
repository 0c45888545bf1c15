# Libraries of the core, then those of the chosen backend. On Linux they are Debian's packages;
# for Windows, the prefix that scripts/windows/build-deps.sh cross-builds from Debian's source
# packages (the toolchain file puts it on the search paths).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(ZELKO_PLATFORM STREQUAL "win32")
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)

# Code generators always run on the build machine.
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(Protobuf REQUIRED)
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(zelko_grpcpp INTERFACE)
  target_link_libraries(zelko_grpcpp INTERFACE PkgConfig::GRPCPP)
  add_library(zelko_httplib INTERFACE)
  target_link_libraries(zelko_httplib INTERFACE PkgConfig::CPP_HTTPLIB)
  set(ZELKO_STB_INCLUDE_DIR /usr/include/stb)
  set(ZELKO_RAPIDXML_INCLUDE_DIR "")  # on the compiler's own path
else()
  # The cross-built libraries are static; their CMake packages carry their own dependencies.
  find_package(Protobuf CONFIG REQUIRED)
  find_program(ZELKO_HOST_PROTOC protoc REQUIRED)
  add_executable(protobuf::protoc IMPORTED GLOBAL)
  set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${ZELKO_HOST_PROTOC})
  # gRPC is installed without its CMake package (only grpc++ is built): its static link line
  # comes from pkg-config. abseil's .pc files wrap some libraries in --push-state/--pop-state
  # pairs that pkg-config's de-duplication breaks apart, so those flags are dropped; the
  # libraries refer to each other in cycles, hence the group.
  pkg_check_modules(GRPCPP REQUIRED grpc++)
  set(_zelko_grpc_libs)
  foreach(flag IN LISTS GRPCPP_STATIC_LDFLAGS)
    if(NOT flag MATCHES "^-Wl,--(push|pop)-state$" AND NOT flag MATCHES "^-Wl,--(no-)?as-needed$")
      list(APPEND _zelko_grpc_libs ${flag})
    endif()
  endforeach()
  add_library(zelko_grpcpp INTERFACE)
  target_include_directories(zelko_grpcpp SYSTEM INTERFACE ${GRPCPP_STATIC_INCLUDE_DIRS})
  target_compile_options(zelko_grpcpp INTERFACE ${GRPCPP_STATIC_CFLAGS_OTHER})
  target_link_libraries(zelko_grpcpp INTERFACE
    -Wl,--start-group ${_zelko_grpc_libs} -Wl,--end-group
    OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
    ws2_32 iphlpapi crypt32 bcrypt dbghelp advapi32 userenv)
  unset(_zelko_grpc_libs)
  # Header-only libraries copied into the prefix.
  find_path(ZELKO_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  add_library(zelko_httplib INTERFACE)
  target_include_directories(zelko_httplib SYSTEM INTERFACE ${ZELKO_HTTPLIB_INCLUDE_DIR})
  target_compile_definitions(zelko_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
  target_link_libraries(zelko_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32)
  find_path(ZELKO_STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
  find_path(ZELKO_RAPIDXML_INCLUDE_DIR rapidxml/rapidxml.hpp REQUIRED)
endif()

if(ZELKO_PLATFORM STREQUAL "linux")
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)
  pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
  pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
endif()
