#pragma once

// Wine runs the Windows build's tests. gRPC's Windows transport is patched for Wine's partial
// non-blocking sends (scripts/windows/patches/grpc-win-write-partial-send.patch), after which
// messages of some megabytes cross; one test's single message of a million list entries still
// breaks the TLS stream under Wine (not looked into further) and skips itself there.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>  // before windows.h, as gRPC includes it
#endif

#include <gtest/gtest.h>

namespace zelko::testing {

inline bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace zelko::testing

#define ZELKO_SKIP_LARGE_MESSAGES_UNDER_WINE()                                             \
  if (::zelko::testing::RunningUnderWine())                                                \
  GTEST_SKIP() << "a message of a million list entries breaks the stream under Wine (see " \
                  "tests/support/wine.h); runs on Linux and on Windows"
