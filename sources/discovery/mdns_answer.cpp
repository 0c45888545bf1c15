/*
 * Builds the DNS names and TXT strings that DNS-SD uses, reads TXT strings back, and judges
 * answers from the network before they are used. CheckDiscoveryAnswer goes from cheap to costly:
 * presence and bounds, then the prefix, then the peer id, and the group value last, so an answer
 * that fails early never reaches VerifyPinToken. Between calls the code keeps no state except the
 * log budget in PassesRequiredPrefix, which its callers share.
 */
#include "discovery/mdns_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/logging.h"
#include "common/text.h"
#include "discovery/discovery_limits.h"
#include "discovery/pin_token.h"

namespace zelko {

namespace {

// A discovery token has a salt of at most 7 characters, a "." and 40 digits; call tokens (the
// longest kind) have salts of at most 15. Longer values are not hashed at all.
constexpr std::size_t kMaxGroupValueBytes = 64;

// Lines that any host on the LAN can trigger once per announcement.
constexpr std::size_t kForeignLineBurst = 10;
constexpr auto kForeignLineWindow = std::chrono::minutes(1);

// Requires prefix_size to be at most the name's length, since substr throws beyond it. For
// "zelko-1f._grpc" and a prefix of 6 characters, parsing starts at "1f", stops at the dot and
// gives 31. A missing hexadecimal digit or a number past 64 bits sets `error` and gives 0.
std::uint64_t ParsePeerIdAfter(std::string_view instance_name, std::size_t prefix_size) {
  const std::string_view rest = instance_name.substr(prefix_size);
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id, 16);
  (void)end;
  return error == std::errc() ? id : 0;
}

}  // namespace

std::string FormatInstanceName(std::string_view name, std::string_view service_type,
                               std::string_view protocol) {
  return fmt::format("{}._{}._{}.local", name, service_type, protocol);
}

std::string FormatBrowseName(std::string_view service_type, std::string_view protocol) {
  return fmt::format("_{}._{}.local", service_type, protocol);
}

std::string FormatServiceType(std::string_view service_type, std::string_view protocol) {
  return fmt::format("_{}._{}", service_type, protocol);
}

bool ValidateProperties(const mDNSProperties& properties) {
  for (const auto& [key, value] : properties) {
    if (key.empty() || value.empty()) {
      LOG_ERROR("mDNS: invalid property pair {}:{}", key, value);  // our own properties
      return false;
    }
  }
  return true;
}

std::vector<std::string> PropertiesToTxtStrings(const mDNSProperties& properties) {
  std::vector<std::string> strings;
  strings.reserve(properties.size());
  for (const auto& [key, value] : properties) {
    std::string text = key;
    text += '=';
    text += value;
    strings.push_back(std::move(text));
  }
  return strings;
}

mDNSProperties ParseTxtStrings(const std::vector<std::string>& strings) {
  mDNSProperties properties;
  const std::size_t count = std::min(strings.size(), kMaxTxtStrings);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& text = strings[i];
    if (text.size() > kMaxTxtStringBytes) continue;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    // "k=" yields an empty value, "=v" an empty key and "a=b=c" the pair a, b=c; repeated keys are
    // all kept.
    properties.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return properties;
}

bool PassesRequiredPrefix(std::string_view instance_name, std::string_view required_prefix) {
  if (required_prefix.empty() || StartsWithIgnoreCase(instance_name, required_prefix)) return true;
  // One budget for the whole process, built at the first rejected name; once it is used up,
  // rejected names go to debug level.
  static LogBudget budget(kForeignLineBurst, kForeignLineWindow);
  const LogBudget::Grant grant = budget.Take();
  if (!grant.log) {
    LOG_DEBUG("mDNS: found service {:?} but unmatch the required prefix", instance_name);
    return false;
  }
  if (grant.suppressed > 0) {
    LOG_WARN("mDNS: {} more services without the required prefix were not logged",
             grant.suppressed);
  }
  LOG_WARN("mDNS: found service {:?} but unmatch the required prefix", instance_name);
  return false;
}

bool IsWithinAnswerBounds(const mDNSFoundService& answer) {
  if (answer.instance_name.size() > kMaxDnsNameBytes) return false;
  if (answer.host_name.size() > kMaxDnsNameBytes) return false;
  if (answer.properties.size() > kMaxTxtStrings) return false;
  for (const auto& [key, value] : answer.properties) {
    // key "=" value is one TXT string
    if (key.size() + 1 + value.size() > kMaxTxtStringBytes) return false;
  }
  return true;
}

std::vector<std::string> FilterRoutableIPv4(const std::vector<std::string>& addresses,
                                            std::string_view host,
                                            bool (*has_route)(const std::string& address)) {
  std::vector<std::string> usable;
  for (const auto& address : addresses) {
    if (has_route(address)) {
      usable.push_back(address);
    } else {
      LOG_WARN("mDNS: found ip {:?} for {:?}, but not compatible", address, host);
    }
  }
  return usable;
}

bool IsDottedIPv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Reads up to four digits so that "1234" leaves digits at 4 and fails below; value therefore
    // stays at 9999 or less and cannot overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

AnswerCheck CheckDiscoveryAnswer(const mDNSFoundService& answer, std::string_view prefix,
                                 std::string_view group_key, std::string_view pin) {
  AnswerCheck check;
  if (answer.host_name.empty() || answer.port == 0 || answer.instance_name.empty() ||
      !IsWithinAnswerBounds(answer)) {
    return check;
  }
  if (!StartsWithIgnoreCase(answer.instance_name, prefix)) {
    check.verdict = AnswerVerdict::WrongPrefix;
    return check;
  }
  // Must come after the prefix test, which proves the name is at least prefix.size() long.
  check.peer_id = ParsePeerIdAfter(answer.instance_name, prefix.size());
  if (check.peer_id == 0) {
    check.verdict = AnswerVerdict::NoPeerId;
    return check;
  }
  // Holds unless a value verifies below; peer_id stays set either way.
  check.verdict = AnswerVerdict::GroupMismatch;
  for (const auto& [key, value] : answer.properties) {
    // Size and key are tested first, so VerifyPinToken runs only on plausible values. A value that
    // fails does not end the search: a later property under the same key can still match.
    if (value.size() <= kMaxGroupValueBytes && EqualsIgnoreCase(key, group_key) &&
        VerifyPinToken(pin, value)) {
      check.verdict = AnswerVerdict::Match;
      break;
    }
  }
  return check;
}

bool HasDiscoveryProperty(const mDNSFoundService& answer, std::string_view key,
                          std::string_view value) {
  // The value must match byte for byte, unlike the key; when a key is repeated, a match on one of
  // its values is enough.
  for (const auto& [name, text] : answer.properties) {
    if (EqualsIgnoreCase(name, key) && text == value) return true;
  }
  return false;
}

}  // namespace zelko
