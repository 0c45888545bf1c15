#pragma once

// Wine runs the Windows build's tests. Its sockets differ from Windows' in one way that matters
// here: a non-blocking WSASend of a large buffer can send part of it and still report success,
// which gRPC's Windows transport (built for Windows, where that send is all or nothing) takes as
// the whole write. The TLS stream then breaks ("decryption failed or bad record mac") as soon as
// a message of some megabytes crosses it. Tests that send such messages skip themselves there.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // before windows.h, as gRPC includes it
#include <windows.h>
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

#define ZELKO_SKIP_LARGE_MESSAGES_UNDER_WINE()                                     \
  if (::zelko::testing::RunningUnderWine())                                        \
  GTEST_SKIP() << "Wine's WSASend may report a partial large write as whole (see " \
                  "tests/support/wine.h); runs on Linux and on Windows"
