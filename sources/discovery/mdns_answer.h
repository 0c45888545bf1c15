#pragma once

// The platform-neutral rules every DNS-SD adapter applies to names, properties and answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns_service.h"

namespace zelko {

// "{}._{}._{}.local": zelko-1f3a9c, grpc, tcp -> zelko-1f3a9c._grpc._tcp.local
std::string FormatInstanceName(std::string_view name, std::string_view service_type,
                               std::string_view protocol);
// "_{}._{}.local": grpc, tcp -> _grpc._tcp.local
std::string FormatBrowseName(std::string_view service_type, std::string_view protocol);
// "_{}._{}": the service type as DNS-SD libraries take it, without the domain.
std::string FormatServiceType(std::string_view service_type, std::string_view protocol);

// False (with the error line) when a key or value is empty: such a registration is refused.
bool ValidateProperties(const mDNSProperties& properties);
// "key=value" strings in order, ready for a TXT record.
std::vector<std::string> PropertiesToTxtStrings(const mDNSProperties& properties);
// One pair per TXT string holding "=" (split at the first), in order; others are skipped.
// Only the first kMaxTxtStrings strings are looked at, and a string longer than a TXT
// character-string can be is skipped.
mDNSProperties ParseTxtStrings(const std::vector<std::string>& strings);

// True when the instance name begins with the prefix, ASCII case-insensitive, or the prefix is
// empty; otherwise logs the warn line (at most a few a minute: any host can send such names)
// and returns false.
bool PassesRequiredPrefix(std::string_view instance_name, std::string_view required_prefix);

// True when the names fit a DNS name and the properties fit a TXT record (see
// discovery_limits.h); an answer beyond that did not come from DNS-SD software.
bool IsWithinAnswerBounds(const mDNSFoundService& answer);

// The addresses `has_route` accepts, in order; each other one is logged at warn level (an
// adapter's host lookup keeps only addresses this computer can reach).
std::vector<std::string> FilterRoutableIPv4(const std::vector<std::string>& addresses,
                                            std::string_view host,
                                            bool (*has_route)(const std::string& address));

// Dotted-decimal IPv4 text: four numbers of 1 to 3 digits, each at most 255.
bool IsDottedIPv4(std::string_view text);

// What the discovery service makes of one answer, before any host lookup.
enum class AnswerVerdict {
  Malformed,      // no host, no port, no instance name, or beyond the bounds
  WrongPrefix,    // the instance name does not begin with the prefix
  NoPeerId,       // no hexadecimal peer id after the prefix, or id 0, or one past 64 bits
  GroupMismatch,  // no `group_key` property (ASCII case-insensitive) whose value verifies
  Match,
};
struct AnswerCheck {
  AnswerVerdict verdict = AnswerVerdict::Malformed;
  std::uint64_t peer_id = 0;  // set from NoPeerId on (0 before)
};
// The peer id is the hexadecimal number right after the prefix, up to the first character
// that is not a digit (normally the "." before the service type). A group value passes when
// VerifyPinToken accepts it against `pin`; only values no longer than a token can be are
// tried.
AnswerCheck CheckDiscoveryAnswer(const mDNSFoundService& answer, std::string_view prefix,
                                 std::string_view group_key, std::string_view pin);

// True when the answer has a property `key` (ASCII case-insensitive) whose value is `value`.
bool HasDiscoveryProperty(const mDNSFoundService& answer, std::string_view key,
                          std::string_view value);

}  // namespace zelko
