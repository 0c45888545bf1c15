#include "win32/os_access_win32/win32_mdns_records.h"

#include <fmt/format.h>

#include <cwchar>

#include "common/text.h"
#include "discovery/discovery_limits.h"
#include "discovery/mdns_answer.h"
#include "win32/os_access_win32/wide_text.h"

namespace zelko {

std::optional<std::string> BoundedWideToUtf8(const wchar_t* text, std::size_t max_chars) {
  if (text == nullptr) return std::nullopt;
  const std::size_t length = ::wcsnlen(text, max_chars + 1);
  if (length > max_chars) return std::nullopt;
  return WideToUtf8(std::wstring_view(text, length));
}

mDNSBrowseAnswer CollectBrowseAnswer(const DNS_RECORDW* records) {
  mDNSBrowseAnswer answer;
  std::size_t walked = 0;
  for (const DNS_RECORDW* record = records; record != nullptr && walked < kMaxBrowseRecords;
       record = record->pNext, ++walked) {
    switch (record->wType) {
      case DNS_TYPE_PTR: {
        std::optional<std::string> name =
            BoundedWideToUtf8(record->Data.PTR.pNameHost, kMaxDnsNameBytes);
        if (name) {
          answer.instance_name = std::move(*name);
        } else if (record->Data.PTR.pNameHost != nullptr) {
          answer.oversized = true;
        }
        break;
      }
      case DNS_TYPE_SRV: {
        std::optional<std::string> target =
            BoundedWideToUtf8(record->Data.SRV.pNameTarget, kMaxDnsNameBytes);
        if (target) {
          answer.host_name = std::move(*target);
        } else if (record->Data.SRV.pNameTarget != nullptr) {
          answer.oversized = true;
        }
        answer.port = record->Data.SRV.wPort;
        answer.priority = record->Data.SRV.wPriority;
        answer.weight = record->Data.SRV.wWeight;
        break;
      }
      case DNS_TYPE_TEXT: {
        // The count is the peer's: a record claiming thousands is read only up to the cap.
        const DWORD count = record->Data.TXT.dwStringCount;
        for (DWORD i = 0; i < count && answer.txt_strings.size() < kMaxTxtStrings; ++i) {
          std::optional<std::string> text =
              BoundedWideToUtf8(record->Data.TXT.pStringArray[i], kMaxTxtStringBytes);
          // A string past a TXT character-string's 255 bytes (after conversion too) yields no
          // property: ParseTxtStrings would skip it anyway.
          if (text && text->size() <= kMaxTxtStringBytes) answer.txt_strings.push_back(*text);
        }
        break;
      }
      default:
        break;  // A and AAAA come with the answer; the host is looked up when it is used
    }
  }
  return answer;
}

bool NeedsResolve(const mDNSBrowseAnswer& answer) {
  return !answer.oversized && !answer.instance_name.empty() &&
         (answer.host_name.empty() || answer.port == 0);
}

mDNSBrowseAnswer AnswerFromResolvedInstance(const DNS_SERVICE_INSTANCE& instance) {
  mDNSBrowseAnswer answer;
  std::optional<std::string> host = BoundedWideToUtf8(instance.pszHostName, kMaxDnsNameBytes);
  if (host) {
    answer.host_name = std::move(*host);
  } else if (instance.pszHostName != nullptr) {
    answer.oversized = true;
  }
  answer.port = instance.wPort;
  answer.priority = instance.wPriority;
  answer.weight = instance.wWeight;
  if (instance.keys == nullptr || instance.values == nullptr) return answer;
  const DWORD count = instance.dwPropertyCount;  // the announcer's: read only up to the cap
  for (DWORD i = 0; i < count && answer.txt_strings.size() < kMaxTxtStrings; ++i) {
    std::optional<std::string> key = BoundedWideToUtf8(instance.keys[i], kMaxTxtStringBytes);
    std::optional<std::string> value = BoundedWideToUtf8(instance.values[i], kMaxTxtStringBytes);
    if (!key || !value || key->empty()) continue;
    std::string text = *key + "=" + *value;
    if (text.size() <= kMaxTxtStringBytes) answer.txt_strings.push_back(std::move(text));
  }
  return answer;
}

bool IsOwnHostName(std::string_view host_name, std::string_view computer_name) {
  const std::string_view first_label = host_name.substr(0, host_name.find('.'));
  return EqualsIgnoreCase(first_label, computer_name);
}

std::optional<mDNSFoundService> FilterBrowseAnswer(std::int32_t request_id,
                                                   const mDNSBrowseAnswer& answer,
                                                   std::string_view required_prefix,
                                                   std::string_view computer_name) {
  if (answer.oversized || answer.instance_name.empty() || answer.host_name.empty() ||
      answer.port == 0) {
    return std::nullopt;
  }
  if (!PassesRequiredPrefix(answer.instance_name, required_prefix)) return std::nullopt;
  if (IsOwnHostName(answer.host_name, computer_name)) return std::nullopt;
  mDNSFoundService found;
  found.request_id = request_id;
  found.instance_name = answer.instance_name;
  found.host_name = answer.host_name;
  found.port = answer.port;
  found.priority = answer.priority;
  found.weight = answer.weight;
  found.properties = ParseTxtStrings(answer.txt_strings);
  if (!IsWithinAnswerBounds(found)) return std::nullopt;
  return found;
}

std::string RegisteredInstanceName(const DNS_SERVICE_INSTANCE* instance) {
  if (instance == nullptr) return {};
  return BoundedWideToUtf8(instance->pszInstanceName, kMaxDnsNameBytes).value_or(std::string());
}

std::string IPv4ToText(IP4_ADDRESS address) {
  // Network byte order: the first byte in memory is the first number.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::vector<std::string> CollectIPv4Addresses(const DNS_RECORDA* records) {
  std::vector<std::string> addresses;
  std::size_t walked = 0;
  for (const DNS_RECORDA* record = records;
       record != nullptr && walked < kMaxBrowseRecords && addresses.size() < kMaxAddressRecords;
       record = record->pNext, ++walked) {
    if (record->wType == DNS_TYPE_A) addresses.push_back(IPv4ToText(record->Data.A.IpAddress));
  }
  return addresses;
}

}  // namespace zelko
