#pragma once

// A TCP relay on loopback that stands between two peers and breaks their connection on demand:
// it can stop relaying while keeping every connection open (a link that went half-open or
// drops every packet), cut every connection at once (a peer that vanished), or refuse new ones.
// Header-only; one thread relays every connection.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_socket.h"

#ifndef _WIN32
#include <sys/select.h>
#endif

namespace zelko::testing {

class FaultProxy {
 public:
  // Relays to 127.0.0.1:target_port from a free loopback port of its own.
  explicit FaultProxy(int target_port) : target_port_(target_port) {
    listener_ = BindLoopback(port_);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~FaultProxy() {
    stop_ = true;
    thread_.join();
    for (auto& [a, b] : pairs_) {
      CloseSocket(a);
      CloseSocket(b);
    }
    CloseSocket(listener_);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // While on, nothing is relayed either way; connections stay open and new ones are accepted,
  // so both ends see a link that carries nothing (their writes fill the buffers and stall).
  void Blackhole(bool on) { blackhole_ = on; }
  // Closes every open connection; later ones are relayed as before.
  void Cut() { cut_ = true; }
  // While on, new connections are closed at once (nobody listens any more).
  void Refuse(bool on) { refuse_ = on; }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return pairs_.size();
  }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void Run() {
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
      if (cut_.exchange(false)) CloseAll();
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      SocketHandle highest = listener_;
      if (!blackhole_) {
        std::lock_guard lock(mutex_);
        for (auto& [a, b] : pairs_) {
          FD_SET(a, &readable);
          FD_SET(b, &readable);
          highest = std::max({highest, a, b});
        }
      }
      timeval wait{0, 20 * 1000};
      if (::select(static_cast<int>(highest) + 1, &readable, nullptr, nullptr, &wait) <= 0) {
        continue;
      }
      if (FD_ISSET(listener_, &readable)) Accept();
      if (blackhole_) continue;
      std::lock_guard lock(mutex_);
      for (auto it = pairs_.begin(); it != pairs_.end();) {
        bool open = true;
        for (auto [from, to] : {std::pair{it->first, it->second}, {it->second, it->first}}) {
          if (!open || !FD_ISSET(from, &readable)) continue;
          int got =
              static_cast<int>(::recv(from, buffer.data(), static_cast<int>(buffer.size()), 0));
          open = got > 0 && SendAll(to, buffer.data(), got);
        }
        if (open) {
          ++it;
        } else {
          CloseSocket(it->first);
          CloseSocket(it->second);
          it = pairs_.erase(it);
        }
      }
    }
  }

  void Accept() {
    SocketHandle client = ::accept(listener_, nullptr, nullptr);
    if (!Valid(client)) return;
    ++accepted_;
    if (refuse_) {
      CloseSocket(client);
      return;
    }
    SocketHandle server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      CloseSocket(server);
      CloseSocket(client);
      return;
    }
    std::lock_guard lock(mutex_);
    pairs_.emplace_back(client, server);
  }

  static bool SendAll(SocketHandle to, const char* data, int size) {
    while (size > 0) {
      int sent = static_cast<int>(::send(to, data, size, 0));
      if (sent <= 0) return false;
      data += sent;
      size -= sent;
    }
    return true;
  }

  static bool Valid(SocketHandle s) {
#ifdef _WIN32
    return s != INVALID_SOCKET;
#else
    return s >= 0;
#endif
  }

  void CloseAll() {
    std::lock_guard lock(mutex_);
    for (auto& [a, b] : pairs_) {
      CloseSocket(a);
      CloseSocket(b);
    }
    pairs_.clear();
  }

  const int target_port_;
  int port_ = 0;
  SocketHandle listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> blackhole_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<SocketHandle, SocketHandle>> pairs_;
};

}  // namespace zelko::testing
