/*
 * Looks up a host name through the system resolver and returns its IPv4 addresses as dotted text,
 * in the resolver's order and without repeats. An empty name or a failed lookup gives an empty
 * list.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "platform/network.h"

namespace zelko {

std::vector<std::string> ResolveIPv4(std::string_view host) {
  std::vector<std::string> out;
  // getaddrinfo reads up to the first zero byte: a name holding one is not the name asked for.
  if (host.empty() || host.find('\0') != std::string_view::npos) return out;
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo lists an address once for each type; the search in the loop
  // drops any repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace zelko
