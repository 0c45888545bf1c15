#include "discovery/mdns_answer.h"

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text.h"

namespace zelko {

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
      LOG_ERROR("mDNS: invalid property pair {}:{}", key, value);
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
  for (const auto& text : strings) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    properties.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return properties;
}

bool PassesRequiredPrefix(std::string_view instance_name, std::string_view required_prefix) {
  if (required_prefix.empty() || StartsWithIgnoreCase(instance_name, required_prefix)) return true;
  LOG_WARN("mDNS: found service {} but unmatch the required prefix", instance_name,
           required_prefix);
  return false;
}

}  // namespace zelko
