#pragma once

// The lines the dnsapi.dll test double and dns_bridge.py exchange (dns_bridge.py describes the
// protocol). Everything the bridge sends is checked here against the limits of DNS-SD before
// the double builds a record from it: the bridge is test code, but the double treats it as it
// would a network peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::dns_double {

// One line, without its end of line.
constexpr std::size_t kMaxLineBytes = 16384;
constexpr std::size_t kMaxFieldsPerLine = 72;
// A DNS label, and a whole name.
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxNameBytes = 253;
// TXT: one character-string, their number, and all of them together (an mDNS packet's worth).
constexpr std::size_t kMaxTxtStringBytes = 255;
constexpr std::size_t kMaxTxtStrings = 64;
constexpr std::size_t kMaxTxtTotalBytes = 8192;

// Bytes outside A-Z a-z 0-9 - . _ ~ as %XX; the empty string as a lone "%".
std::string EncodeField(std::string_view bytes);
// The bytes of one field; nullopt when it is not percent-encoding or longer than max_bytes.
std::optional<std::string> DecodeField(std::string_view field, std::size_t max_bytes);

// True when text is well-formed UTF-8 holding no control character (U+0000-U+001F, U+007F).
bool IsCleanUtf8(std::string_view text);

struct BridgeEvent {
  enum class Kind { kAdd, kResolved, kRemove, kRegistered, kWithdrawn, kAddress, kEnd, kFailed };
  Kind kind = Kind::kEnd;
  std::string instance;    // the instance label alone
  std::string type;        // _grpc._tcp
  std::string domain;      // local
  std::string host;        // SRV target
  std::uint32_t ipv4 = 0;  // network byte order, as IP4_ADDRESS holds it
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::uint32_t status = 0;  // FAILED: a Windows status code
};

// One line from the bridge; nullopt when it breaks the protocol or a limit above.
std::optional<BridgeEvent> ParseBridgeLine(std::string_view line);

// Dotted-decimal IPv4 text in network byte order; nullopt unless exactly four numbers 0-255
// without leading zeros.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);

// A service instance's full name split as DNS-SD writes it: label._service._proto.domain.
struct InstanceName {
  std::string label;
  std::string type;    // _service._proto
  std::string domain;  // local
};
// nullopt unless the name ends in "._x._tcp.local" or "._x._udp.local" (any case, an optional
// final dot) after a label of 1 to 63 bytes.
std::optional<InstanceName> SplitInstanceName(std::string_view full_name);
// A browse's query name, _service._proto.local: the type and the domain.
std::optional<InstanceName> SplitServiceType(std::string_view query_name);

}  // namespace zelko::dns_double
