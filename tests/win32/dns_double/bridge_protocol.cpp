/*
 * Turns lines from the bridge into typed events, and names handed to the double into their DNS-SD
 * parts, refusing whatever breaks a limit. ParseBridgeLine splits a line at spaces, picks a branch
 * by its first field, then percent-decodes each argument and checks the decoded bytes, so an
 * escape cannot slip past a check. EncodeField is the inverse of DecodeField, for writing fields.
 * Nothing here keeps state between calls; a refusal is an empty optional, with no hint of the
 * reason.
 */
#include "bridge_protocol.h"

#include <charconv>

namespace zelko::dns_double {

namespace {

// Shared by EncodeField and DecodeField: the bytes one leaves bare are exactly those the other
// accepts bare. Changing the set changes both directions at once.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Never returns an empty vector: an empty line yields one empty field, so fields[0] can be read
// unchecked. Two spaces in a row yield an empty field, which DecodeField refuses.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Runs until there is one field more than the limit, 73 for 72, so that the caller can tell a
  // line with too many fields from a full one without splitting all of it.
  while (fields.size() <= kMaxFieldsPerLine) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return fields;
}

// _name._tcp or _name._udp: what the DNS-SD service types of this program look like.
bool IsServiceType(std::string_view type) {
  const std::size_t dot = type.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view service = type.substr(0, dot);
  const std::string_view proto = type.substr(dot + 1);
  // The extra byte is the underscore: up to 63 bytes may follow it, and at least one must.
  if (service.size() < 2 || service.size() > kMaxLabelBytes + 1 || service[0] != '_') return false;
  for (const char c : service.substr(1)) {
    if (!IsUnreserved(static_cast<unsigned char>(c)) || c == '.' || c == '~') return false;
  }
  return EqualsIgnoreCase(proto, "_tcp") || EqualsIgnoreCase(proto, "_udp");
}

bool IsLocalDomain(std::string_view domain) { return EqualsIgnoreCase(domain, "local"); }

bool IsLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelBytes && IsCleanUtf8(label);
}

bool IsHostName(std::string_view host) {
  return !host.empty() && host.size() <= kMaxNameBytes && IsCleanUtf8(host) &&
         host.find(' ') == std::string_view::npos;
}

// At most 10 digits always fit in 64 bits, so the range is checked before narrowing: as a port,
// 65536 is refused instead of wrapping to 0. A sign, a space or trailing text fails because
// from_chars must consume everything. Leading zeros pass here; ParseIPv4 refuses them itself.
template <class Number>
std::optional<Number> ParseDecimal(std::string_view text, Number low, Number high) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return static_cast<Number>(value);
}

}  // namespace

std::string EncodeField(std::string_view bytes) {
  if (bytes.empty()) return "%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would give a negative index
    // into kHex. It comes out as "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> DecodeField(std::string_view field, std::size_t max_bytes) {
  if (field.empty()) return std::nullopt;
  // Must come before the loop, where a lone "%" would fail as a cut-off escape.
  if (field == "%") return std::string();
  std::string out;
  for (std::size_t i = 0; i < field.size();) {
    // Tested before each byte is added, so exactly max_bytes decoded bytes pass and one more
    // fails. The limit counts decoded bytes: "%41" counts as one, 4 * 16 + 1 = 65, "A".
    if (out.size() >= max_bytes) return std::nullopt;
    const auto c = static_cast<unsigned char>(field[i]);
    if (c == '%') {
      if (field.size() - i < 3) return std::nullopt;
      const int high = HexValue(field[i + 1]);
      const int low = HexValue(field[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool IsCleanUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    // C0 and C1 could only start overlong two-byte forms, so two-byte sequences need no check
    // further down. 80 to BF cannot lead, and F5 upwards would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 9C 93 goes 0x2, 0x9C, 0x2713.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.', start);
    const bool last = part == 3;
    // A dot must follow each of the first three numbers and none the fourth, which refuses both
    // "1.2.3" and "1.2.3.4.5".
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view number = text.substr(start, last ? std::string_view::npos : dot - start);
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0')) {
      return std::nullopt;
    }
    const auto value = ParseDecimal<std::uint32_t>(number, 0, 255);
    if (!value) return std::nullopt;
    // The first number is the first byte in memory.
    address |= *value << (8 * part);
    // After the fourth number dot is npos and this wraps to 0, but the loop ends before start is
    // used again.
    start = dot + 1;
  }
  return address;
}

// Leaves label empty. A full instance name fails here: with "x._grpc._tcp.local" the type would
// start with "x" instead of an underscore.
std::optional<InstanceName> SplitServiceType(std::string_view query_name) {
  if (!query_name.empty() && query_name.back() == '.') query_name.remove_suffix(1);
  const std::size_t last_dot = query_name.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  InstanceName name;
  name.type = std::string(query_name.substr(0, last_dot));
  name.domain = std::string(query_name.substr(last_dot + 1));
  if (!IsServiceType(name.type) || !IsLocalDomain(name.domain)) return std::nullopt;
  return name;
}

// Searches from the right because only the label may hold extra dots: "My.Box._grpc._tcp.local"
// has its cuts at 17, 12 and 6, giving "My.Box", "_grpc._tcp" and "local". Letter case is kept as
// received.
std::optional<InstanceName> SplitInstanceName(std::string_view full_name) {
  if (!full_name.empty() && full_name.back() == '.') full_name.remove_suffix(1);
  if (full_name.size() > kMaxNameBytes) return std::nullopt;
  // The type is the two labels before the domain; the label is everything before them (it may
  // hold dots of its own).
  const std::size_t domain_dot = full_name.rfind('.');
  // A dot at 0 is refused because the next search starts one before it, and 0 - 1 would wrap to
  // npos and search the whole name again.
  if (domain_dot == std::string_view::npos || domain_dot == 0) return std::nullopt;
  const std::size_t proto_dot = full_name.rfind('.', domain_dot - 1);
  if (proto_dot == std::string_view::npos || proto_dot == 0) return std::nullopt;
  const std::size_t service_dot = full_name.rfind('.', proto_dot - 1);
  if (service_dot == std::string_view::npos) return std::nullopt;
  InstanceName name;
  name.label = std::string(full_name.substr(0, service_dot));
  name.type = std::string(full_name.substr(service_dot + 1, domain_dot - service_dot - 1));
  name.domain = std::string(full_name.substr(domain_dot + 1));
  if (!IsLabel(name.label) || !IsServiceType(name.type) || !IsLocalDomain(name.domain)) {
    return std::nullopt;
  }
  return name;
}

std::optional<BridgeEvent> ParseBridgeLine(std::string_view line) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  const std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() > kMaxFieldsPerLine) return std::nullopt;
  const std::string_view verb = fields[0];
  const std::size_t arguments = fields.size() - 1;
  BridgeEvent event;
  // Does not check index: each branch must test the argument count before calling this or
  // read_instance.
  auto field = [&](std::size_t index, std::size_t max_bytes) {
    return DecodeField(fields[index], max_bytes);
  };
  // ADD, REMOVE and the head of RESOLVED: <instance> <type> <domain>.
  auto read_instance = [&]() {
    auto label = field(1, kMaxLabelBytes);
    auto type = field(2, kMaxLabelBytes * 2 + 1);
    auto domain = field(3, kMaxLabelBytes);
    if (!label || !type || !domain || !IsLabel(*label) || !IsServiceType(*type) ||
        !IsLocalDomain(*domain)) {
      return false;
    }
    // Moved into the event only once all three parts have passed.
    event.instance = std::move(*label);
    event.type = std::move(*type);
    event.domain = std::move(*domain);
    return true;
  };

  if (verb == "ADD" || verb == "REMOVE") {
    if (arguments != 3 || !read_instance()) return std::nullopt;
    event.kind = verb == "ADD" ? BridgeEvent::Kind::kAdd : BridgeEvent::Kind::kRemove;
    return event;
  }
  if (verb == "RESOLVED") {
    // The lower bound comes first, or arguments - 6 would wrap. The largest valid line has 1 + 6 +
    // 64 = 71 fields, within kMaxFieldsPerLine.
    if (arguments < 6 || arguments - 6 > kMaxTxtStrings || !read_instance()) return std::nullopt;
    auto host = field(4, kMaxNameBytes);
    auto address = field(5, 15);
    auto port = field(6, 5);
    if (!host || !IsHostName(*host) || !address || !port) return std::nullopt;
    const auto ipv4 = ParseIPv4(*address);
    const auto port_number = ParseDecimal<std::uint16_t>(*port, 1, 65535);
    if (!ipv4 || !port_number) return std::nullopt;
    std::size_t total = 0;
    for (std::size_t i = 7; i < fields.size(); ++i) {
      auto text = field(i, kMaxTxtStringBytes);
      // TXT strings reach the program as wide strings: no NUL (nor other control characters,
      // which DNS-SD keys and this program's values never hold).
      if (!text || !IsCleanUtf8(*text)) return std::nullopt;
      // The extra byte is the length byte that precedes each string in TXT data. 32 strings of 255
      // bytes make exactly 8192 and pass; one more string fails, though 64 are allowed by number.
      total += text->size() + 1;
      if (total > kMaxTxtTotalBytes) return std::nullopt;
      event.txt.push_back(std::move(*text));
    }
    event.kind = BridgeEvent::Kind::kResolved;
    event.host = std::move(*host);
    event.ipv4 = *ipv4;
    event.port = *port_number;
    return event;
  }
  if (verb == "REGISTERED") {
    auto label = arguments == 1 ? field(1, kMaxLabelBytes) : std::nullopt;
    if (!label || !IsLabel(*label)) return std::nullopt;
    event.kind = BridgeEvent::Kind::kRegistered;
    event.instance = std::move(*label);
    return event;
  }
  if (verb == "A") {
    auto address = arguments == 1 ? field(1, 15) : std::nullopt;
    const auto ipv4 = address ? ParseIPv4(*address) : std::nullopt;
    if (!ipv4) return std::nullopt;
    event.kind = BridgeEvent::Kind::kAddress;
    event.ipv4 = *ipv4;
    return event;
  }
  if (verb == "FAILED") {
    auto status = arguments == 1 ? field(1, 10) : std::nullopt;
    // Zero is refused, as it is the Windows code for success.
    const auto code = status ? ParseDecimal<std::uint32_t>(*status, 1, 0xFFFFFFFFu) : std::nullopt;
    if (!code) return std::nullopt;
    event.kind = BridgeEvent::Kind::kFailed;
    event.status = *code;
    return event;
  }
  if ((verb == "END" || verb == "WITHDRAWN") && arguments == 0) {
    event.kind = verb == "END" ? BridgeEvent::Kind::kEnd : BridgeEvent::Kind::kWithdrawn;
    return event;
  }
  // Reached by unknown verbs, including ones in another letter case, and by END or WITHDRAWN with
  // arguments.
  return std::nullopt;
}

}  // namespace zelko::dns_double
