#pragma once

// One connection of the double to dns_bridge.py on 127.0.0.1: one request each.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zelko::dns_double {

class BridgeLink {
 public:
  // Connected, or null (nothing listens on the port, or Winsock is unusable).
  static std::unique_ptr<BridgeLink> Connect(std::uint16_t port);
  ~BridgeLink();
  BridgeLink(const BridgeLink&) = delete;
  BridgeLink& operator=(const BridgeLink&) = delete;

  bool SendLine(const std::string& line);

  enum class Read { kLine, kClosed, kTimedOut, kStopped };
  // The next line without its end of line. A line longer than kMaxLineBytes is skipped whole
  // (and counted); waits at most timeout_ms (INFINITE: no limit) and returns kStopped soon
  // after Stop.
  Read ReadLine(std::string& line, DWORD timeout_ms);
  // From any thread: a ReadLine under way returns kStopped, and so do later ones.
  void Stop();
  std::size_t skipped_lines() const { return skipped_lines_; }

 private:
  explicit BridgeLink(SOCKET socket) : socket_(socket) {}

  SOCKET socket_;
  std::string pending_;
  bool discarding_ = false;  // inside an overlong line, up to its end
  std::size_t skipped_lines_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace zelko::dns_double
