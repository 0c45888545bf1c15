#pragma once

// What the Windows DNS API hands back for DNS-SD (browse answers, registered instances, host
// lookups), read into plain values. Every record list comes from the network through the
// system's DNS client: counts, names and strings are bounded here before anything is kept.

// clang-format off
#include <windows.h>
#include <windns.h>
// clang-format on

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns_service.h"

namespace zelko {

// What DnsServiceRegister and DnsServiceBrowse return when the request was accepted and its
// completion will follow (winerror.h of the Windows SDK; MinGW's headers lack the name).
inline constexpr DNS_STATUS kDnsRequestPending = 9506;

// A browse answer is a handful of records (PTR, SRV, TXT, A, AAAA); a list far longer than
// that did not come from one announcement and is only looked at up to here.
inline constexpr std::size_t kMaxBrowseRecords = 64;
// One host with more addresses than this is not a computer we link to; the rest are ignored.
inline constexpr std::size_t kMaxAddressRecords = 16;

// The records of one browse answer, as collected from the list.
struct mDNSBrowseAnswer {
  std::string instance_name;  // PTR target (the last PTR record wins)
  std::string host_name;      // SRV target
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::vector<std::string> txt_strings;  // in record order, at most kMaxTxtStrings
  // A name longer than a DNS name can be: the answer is not used at all.
  bool oversized = false;
};

// The UTF-8 form of a wide string from the DNS API, or nothing when it is null or longer than
// `max_chars` UTF-16 units (it is never read past max_chars + 1 units).
std::optional<std::string> BoundedWideToUtf8(const wchar_t* text, std::size_t max_chars);

// Walks the list once (at most kMaxBrowseRecords records): PTR, SRV and TXT records are
// collected, other types skipped. TXT strings beyond kMaxTxtStrings, or longer than a TXT
// character-string can be, are left out.
mDNSBrowseAnswer CollectBrowseAnswer(const DNS_RECORDW* records);

// What goes on to the browse's found callable, or nothing when the answer is dropped: no
// instance, host or port; beyond the bounds; the instance name lacks `required_prefix`
// (warn line, budgeted); or the answer is this computer's own announcement, whose SRV target
// is "<computer name>.local" (the first label compared ASCII case-insensitively, as DNS
// names are).
std::optional<mDNSFoundService> FilterBrowseAnswer(std::int32_t request_id,
                                                   const mDNSBrowseAnswer& answer,
                                                   std::string_view required_prefix,
                                                   std::string_view computer_name);

// True when the answer names an instance but lacks its host or port: the usual first answer
// of a browse while the instance's SRV and TXT records are not cached yet. Such an instance is
// resolved (DnsServiceResolve) before it can be used.
bool NeedsResolve(const mDNSBrowseAnswer& answer);

// What a finished resolve hands back (host, port, properties), read as a browse answer with the
// same bounds: at most kMaxTxtStrings properties, each "key=value" no longer than a TXT
// character-string. The instance name is the caller's (the one it asked for).
mDNSBrowseAnswer AnswerFromResolvedInstance(const DNS_SERVICE_INSTANCE& instance);

// True when `host_name` names this computer: its first label is the computer name.
bool IsOwnHostName(std::string_view host_name, std::string_view computer_name);

// The instance name of a finished registration (empty when there is none or it is oversized).
std::string RegisteredInstanceName(const DNS_SERVICE_INSTANCE* instance);

// Dotted-decimal texts of the A records of a lookup, in list order (at most
// kMaxAddressRecords; other record types are skipped).
std::vector<std::string> CollectIPv4Addresses(const DNS_RECORDA* records);

// Dotted-decimal text of an address as DNS records hold it (network byte order).
std::string IPv4ToText(IP4_ADDRESS address);

}  // namespace zelko
