#pragma once

#include <chrono>
#include <thread>

namespace zelko::testing {

// Waits until `ready` holds, polling; false after `timeout`.
template <typename F>
bool Eventually(F ready, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

}  // namespace zelko::testing
