#pragma once

// Plain TCP sockets on 127.0.0.1 for tests that need a port in a given state. The two socket
// APIs differ only in names here.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zelko::testing {

#ifdef _WIN32
using SocketHandle = SOCKET;
using SocketLength = int;
inline void CloseSocket(SocketHandle s) { ::closesocket(s); }
inline void StartSockets() {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);  // counted: each start has its own cleanup, never needed
}
#else
using SocketHandle = int;
using SocketLength = socklen_t;
inline void CloseSocket(SocketHandle s) { ::close(s); }
inline void StartSockets() {}
#endif

// A socket bound to a free loopback port; `port` receives the port.
inline SocketHandle BindLoopback(int& port) {
  StartSockets();
  SocketHandle s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  SocketLength len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

}  // namespace zelko::testing
