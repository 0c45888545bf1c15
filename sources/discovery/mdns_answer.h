#pragma once

// The platform-neutral rules every DNS-SD adapter applies to names, properties and answers.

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
mDNSProperties ParseTxtStrings(const std::vector<std::string>& strings);

// True when the instance name begins with the prefix, ASCII case-insensitive, or the prefix is
// empty; otherwise logs the warn line and returns false.
bool PassesRequiredPrefix(std::string_view instance_name, std::string_view required_prefix);

}  // namespace zelko
