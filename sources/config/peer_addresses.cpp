/*
 * Turns a comma-separated list of peers into host and port entries, and back into text. Parsing
 * trims an entry, splits off a port, and drops entries that are blank, overlong or repeated.
 * Joining writes the trimmed text as it was typed, so a default port is not added to the stored
 * form.
 */
#include "config/peer_addresses.h"

#include <algorithm>
#include <charconv>

namespace zelko {

namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  return out;
}

// "host" or "host:port". Only IPv4 and names are meant: a second colon makes the whole entry
// a host, which then does not resolve.
PeerAddress Split(std::string_view entry, int default_port) {
  PeerAddress out{std::string(entry), std::string(entry), default_port};
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return out;
  out.host = std::string(Trim(entry.substr(0, colon)));
  const std::string_view digits = Trim(entry.substr(colon + 1));
  int port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Requires the whole text after the colon to be a number from 1 to 65535: "80x" stops early and
  // fails. A bad port becomes 0 and the entry is kept.
  const bool valid = error == std::errc{} && end == digits.data() + digits.size() &&
                     !digits.empty() && port >= 1 && port <= 65535;
  out.port = valid ? port : 0;
  return out;
}

}  // namespace

std::vector<PeerAddress> ParsePeerAddresses(std::string_view text, int default_port) {
  std::vector<PeerAddress> out;
  std::vector<std::string> seen;
  // The limit counts accepted entries, so blanks and repeats use up none of it.
  while (out.size() < kMaxPeerAddresses && !text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    PeerAddress address = Split(entry, default_port);
    // An entry such as ":80" passes the blank check above but has no host.
    if (address.host.empty() || address.host.size() > kMaxPeerHostBytes) continue;
    // Host names compare without case and with the default port filled in: for a default of 80,
    // "Host, host:80" gives the key host:80 twice and the first spelling stays.
    std::string key = Lower(address.host) + ":" + std::to_string(address.port);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(address));
  }
  return out;
}

std::string JoinPeerAddresses(const std::vector<PeerAddress>& entries) {
  std::string out;
  for (const PeerAddress& entry : entries) {
    if (!out.empty()) out += ", ";
    out += entry.text;
  }
  return out;
}

}  // namespace zelko
