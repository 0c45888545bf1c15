#include "bridge_link.h"

#include <algorithm>

#include "bridge_protocol.h"

namespace zelko::dns_double {

namespace {

// How often a waiting reader looks at Stop: a cancel never waits on the bridge for longer.
constexpr DWORD kStopPollMs = 50;
constexpr std::size_t kReceiveChunkBytes = 4096;

bool StartWinsock() {
  // Once per process and never undone: requests may run until the process ends.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

std::unique_ptr<BridgeLink> BridgeLink::Connect(std::uint16_t port) {
  if (!StartWinsock()) return nullptr;
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::closesocket(socket);
    return nullptr;
  }
  return std::unique_ptr<BridgeLink>(new BridgeLink(socket));
}

BridgeLink::~BridgeLink() { ::closesocket(socket_); }

bool BridgeLink::SendLine(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int result = ::send(socket_, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (result <= 0) return false;
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

void BridgeLink::Stop() {
  stopped_ = true;
  // Tells the bridge at once (its avahi-utils process ends); the reader sees the flag.
  ::shutdown(socket_, SD_BOTH);
}

BridgeLink::Read BridgeLink::ReadLine(std::string& line, DWORD timeout_ms) {
  const ULONGLONG deadline = timeout_ms == INFINITE ? 0 : ::GetTickCount64() + timeout_ms;
  for (;;) {
    if (stopped_) return Read::kStopped;
    // A complete line already received?
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      const bool skip = discarding_ || end > kMaxLineBytes;
      if (!skip) line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      discarding_ = false;
      if (!skip) return Read::kLine;
      ++skipped_lines_;
      continue;
    }
    if (pending_.size() > kMaxLineBytes) {
      // No end in sight: what came so far is dropped, the rest up to the end of line too.
      pending_.clear();
      discarding_ = true;
    }
    DWORD wait_ms = kStopPollMs;
    if (deadline != 0) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return Read::kTimedOut;
      wait_ms = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kStopPollMs));
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval wait{};
    wait.tv_sec = 0;
    wait.tv_usec = static_cast<long>(wait_ms) * 1000;
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready < 0) return stopped_ ? Read::kStopped : Read::kClosed;
    if (ready == 0) continue;
    char chunk[kReceiveChunkBytes];
    const int received = ::recv(socket_, chunk, sizeof(chunk), 0);
    if (received <= 0) return stopped_ ? Read::kStopped : Read::kClosed;
    pending_.append(chunk, static_cast<std::size_t>(received));
  }
}

}  // namespace zelko::dns_double
