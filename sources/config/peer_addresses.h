#pragma once

// The "peers" setting: host names or IPv4 addresses of peers that discovery cannot reach
// (networks that drop multicast), each optionally followed by ":port".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// A LAN has a handful of peers; the list is probed continuously, so it stays short.
inline constexpr std::size_t kMaxPeerAddresses = 32;
// The longest DNS name in text form, in bytes.
inline constexpr std::size_t kMaxPeerHostBytes = 253;

// One entry of the list, as the user wrote it (trimmed), split into host and port. `port` is 0
// when the entry names a port that is not a number from 1 to 65535: it cannot be reached.
struct PeerAddress {
  std::string text;
  std::string host;
  int port = 0;
};

// Splits the text at commas, trims spaces and tabs, drops empty entries, entries whose host is
// longer than kMaxPeerHostBytes and repeats (host names compare without case), and keeps the
// first kMaxPeerAddresses. `default_port` applies to entries without ":port".
std::vector<PeerAddress> ParsePeerAddresses(std::string_view text, int default_port);

// The entries joined with ", ": the form the setting is stored and shown in.
std::string JoinPeerAddresses(const std::vector<PeerAddress>& entries);

}  // namespace zelko
