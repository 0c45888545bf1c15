/*
 * Turns an appcast feed into items and picks the one to offer to the running version. ParseAppcast
 * measures the nesting with ScanElementDepth, lets RapidXML build the tree and copies the fields
 * into items that no longer depend on the parser's buffer. SortItemsNewestFirst must then order
 * the items, because ChooseItem stops at the first one that is not newer than the running version.
 * Both rely on CompareVersions, while tag, attribute, system and channel names are matched without
 * regard to ASCII case.
 */
#include "update/appcast.h"

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sparkle {

namespace {

using Tables = rapidxml::internal::lookup_tables<0>;
using XmlNode = rapidxml::xml_node<char>;
using XmlAttribute = rapidxml::xml_attribute<char>;

// These helpers read RapidXML's own character tables, so ScanElementDepth splits markup just where
// the parser does. The cast keeps bytes above 127 from becoming negative indexes.
bool IsXmlSpace(char c) { return Tables::lookup_whitespace[static_cast<unsigned char>(c)] != 0; }
bool IsNodeNameChar(char c) { return Tables::lookup_node_name[static_cast<unsigned char>(c)] != 0; }
bool IsAttributeNameChar(char c) {
  return Tables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0;
}

// Changes A to Z alone and ignores the locale, so UTF-8 bytes pass through unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// This is a view into the parse buffer and must not outlive it; ValueOf copies, so its result may
// be stored in an item.
std::string_view NameOf(const rapidxml::xml_base<char>* node) {
  return {node->name(), node->name_size()};
}
std::string ValueOf(const rapidxml::xml_base<char>* node) {
  return {node->value(), node->value_size()};
}

// The prefix is compared as plain text, not resolved as an XML namespace: a feed that binds
// another prefix to the Sparkle namespace does not match "sparkle:version".
bool NameIs(const rapidxml::xml_base<char>* node, std::string_view name) {
  return EqualsIgnoringCase(NameOf(node), name);
}

// The first element child; RapidXML also lists data, CDATA and comment nodes as children.
const XmlNode* FirstElement(const XmlNode* parent) {
  for (const XmlNode* n = parent->first_node(); n; n = n->next_sibling()) {
    if (n->type() == rapidxml::node_element) return n;
  }
  return nullptr;
}
const XmlNode* NextElement(const XmlNode* node) {
  for (const XmlNode* n = node->next_sibling(); n; n = n->next_sibling()) {
    if (n->type() == rapidxml::node_element) return n;
  }
  return nullptr;
}

const XmlAttribute* FindAttribute(const XmlNode* node, std::string_view name) {
  for (const XmlAttribute* a = node->first_attribute(); a; a = a->next_attribute()) {
    if (NameIs(a, name)) return a;
  }
  return nullptr;
}

// "description" and "sparkle:releaseNotesLink": keyed by xml:lang, text from the value or, when
// that is empty, from the first child (the CDATA section that feeds usually carry).
void ParseLocalized(const XmlNode* node, LocalizedText& texts) {
  LanguageKey key = kNoLanguage;
  if (const XmlAttribute* lang = FindAttribute(node, "xml:lang")) {
    key = MakeLanguageKey(ValueOf(lang));
  }
  std::string text = ValueOf(node);
  if (text.empty()) {
    if (const XmlNode* child = node->first_node()) text = ValueOf(child);
  }
  // A later element with the same key replaces the earlier text. Codes that are not two characters
  // long, such as "en-US", share the single kBadLanguage entry.
  texts[key] = std::move(text);
}

std::optional<AppcastEnclosure> ParseEnclosure(const XmlNode* node) {
  AppcastEnclosure enclosure;
  for (const XmlAttribute* a = node->first_attribute(); a; a = a->next_attribute()) {
    if (NameIs(a, "url")) {
      enclosure.url = ValueOf(a);
    } else if (NameIs(a, "sparkle:edSignature")) {
      // The kind is set together with the value, so the two stay matched when an enclosure carries
      // both signature attributes; the later one in the tag is kept.
      enclosure.signature = ValueOf(a);
      enclosure.signature_kind = SignatureKind::EdDsa;
    } else if (NameIs(a, "sparkle:dsaSignature")) {
      enclosure.signature = ValueOf(a);
      enclosure.signature_kind = SignatureKind::Dsa;
    } else if (NameIs(a, "length")) {
      enclosure.length = ParseUnsigned32(ValueOf(a));
    } else if (NameIs(a, "type")) {
      enclosure.type = ValueOf(a);
    } else if (NameIs(a, "sparkle:os")) {
      enclosure.os = ValueOf(a);
    } else if (NameIs(a, "sparkle:installerArguments")) {
      enclosure.installer_arguments = ValueOf(a);
    } else {
      // One unknown attribute rejects this enclosure, but ParseItem then goes on with the item's
      // other elements.
      return std::nullopt;
    }
  }
  // A length that does not start with a number parses as 0, so it is refused here along with a
  // missing one.
  if (enclosure.url.empty() || enclosure.length == 0) return std::nullopt;
  return enclosure;
}

std::optional<AppcastItem> ParseItem(const XmlNode* node) {
  AppcastItem item;
  for (const XmlNode* c = FirstElement(node); c; c = NextElement(c)) {
    if (NameIs(c, "title")) {
      item.title = ValueOf(c);
    } else if (NameIs(c, "pubDate")) {
      item.publication_date = ValueOf(c);
    } else if (NameIs(c, "description")) {
      ParseLocalized(c, item.description);
    } else if (NameIs(c, "link")) {
      item.link = ValueOf(c);
    } else if (NameIs(c, "sparkle:version")) {
      item.version = ValueOf(c);
    } else if (NameIs(c, "sparkle:shortVersionString")) {
      item.short_version = ValueOf(c);
    } else if (NameIs(c, "sparkle:releaseNotesLink")) {
      ParseLocalized(c, item.release_notes_link);
    } else if (NameIs(c, "sparkle:channel")) {
      item.channel = ValueOf(c);
    } else if (NameIs(c, "sparkle:minimumSystemVersion")) {
      item.minimum_system_version = ValueOf(c);
    } else if (NameIs(c, "sparkle:minimumAutoupdateVersion")) {
      item.minimum_autoupdate_version = ValueOf(c);
    } else if (NameIs(c, "sparkle:criticalUpdate")) {
      if (const XmlAttribute* v = FindAttribute(c, "sparkle:version")) {
        item.critical_version = ValueOf(v);
      }
    } else if (NameIs(c, "sparkle:informationalUpdate")) {
      for (const XmlNode* v = FirstElement(c); v; v = NextElement(v)) {
        // Any other child element here rejects the whole item, not just this list.
        if (!NameIs(v, "sparkle:version")) return std::nullopt;
        item.informational_versions.push_back(ValueOf(v));
      }
    } else if (NameIs(c, "sparkle:phasedRolloutInterval")) {
      item.phased_rollout_interval = ParseUnsigned32(ValueOf(c));
    } else if (NameIs(c, "enclosure")) {
      if (auto enclosure = ParseEnclosure(c)) item.enclosures.push_back(std::move(*enclosure));
    } else {
      // An unknown element drops the whole item, so a new feed element must be added to this chain
      // before feeds use it.
      return std::nullopt;
    }
  }
  if (item.version.empty()) return std::nullopt;
  // A link alone is enough to keep an item whose enclosures were absent or refused.
  if (item.link.empty() && item.enclosures.empty()) return std::nullopt;
  return item;
}

// Returns the text up to the next dot and moves pos past it: "1.12" gives "1" with pos 2, then
// "12" with pos 5. An empty result means the end, and an empty part, as in "1..2", looks the same
// to the caller.
std::string_view NextComponent(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return {};
  std::size_t dot = text.find('.', pos);
  if (dot == std::string_view::npos) dot = text.size();
  std::string_view component = text.substr(pos, dot - pos);
  pos = dot + 1;
  return component;
}

// True for empty text as well; CompareVersions has already dealt with empty components before it
// asks.
bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// nullopt when the number does not fit a signed 64-bit value.
std::optional<std::int64_t> DigitsToInt64(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580,
    // a next digit of 7 gives exactly the largest value and passes, while 8 lowers the limit to
    // 922337203685477579 and returns nullopt.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Exact order of two digit strings of any length.
int CompareDigitStrings(std::string_view a, std::string_view b) {
  // For a string of zeros the search returns npos, and min turns that into removing the whole
  // string. Once leading zeros are gone, the longer number is the larger: "007" against "12"
  // becomes "7" against "12" and gives -1. At equal length, text order is numeric order.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

// Packs the lower-cased first letter into the low byte and the second into the next, so "en" and
// "EN" both give 0x6E65. The unsigned casts stop a byte above 127 from spreading its sign into the
// other bits.
LanguageKey MakeLanguageKey(std::string_view code) {
  if (code.size() != 2) return kBadLanguage;
  return static_cast<LanguageKey>(static_cast<unsigned char>(LowerAscii(code[0])) |
                                  (static_cast<unsigned char>(LowerAscii(code[1])) << 8));
}

// Tries the exact language, then the text without a language. A code of another length gets an
// empty string even if such a text exists, which also keeps it from finding the kBadLanguage
// entry.
std::string LookupLocalized(const LocalizedText& texts, std::string_view language) {
  if (texts.empty() || language.size() != 2) return {};
  if (auto it = texts.find(MakeLanguageKey(language)); it != texts.end()) return it->second;
  if (auto it = texts.find(kNoLanguage); it != texts.end()) return it->second;
  return {};
}

// Walks the text with one pointer and a counter instead of recursion, so deep nesting costs no
// stack here. "<a><b/></a>" counts 1 at a, 2 at b, then falls back to 0, and the result is 2.
// Malformed markup or the end of the text ends the loop with the deepest level reached so far.
std::size_t ScanElementDepth(std::string_view document) {
  // Mirrors the XML parser's own scanning of markup, so the count matches the nesting it would
  // recurse into before it accepts the document or gives up on it.
  std::string buffer(document);
  buffer.append(8, '\0');
  const char* t = buffer.c_str();
  // A UTF-8 byte order mark has to be stepped over: at depth 0 anything but white space or '<'
  // ends the scan, and the result would be 0.
  if (t[0] == '\xEF' && t[1] == '\xBB' && t[2] == '\xBF') t += 3;
  std::size_t depth = 0;
  std::size_t deepest = 0;
  auto skip_past = [&t](const char* end_mark) {
    const char* found = std::strstr(t, end_mark);
    if (!found) return false;
    t = found + std::strlen(end_mark);
    return true;
  };
  while (true) {
    if (depth == 0) {
      while (IsXmlSpace(*t)) ++t;
      if (*t != '<') break;
    } else {
      while (*t && *t != '<') ++t;
      if (!*t) break;
    }
    // The closing name is not compared with the opening one, as RapidXML does so only when asked
    // by a flag that parse<0> leaves off.
    if (depth > 0 && t[1] == '/') {
      t += 2;
      while (IsNodeNameChar(*t)) ++t;
      while (IsXmlSpace(*t)) ++t;
      if (*t != '>') break;
      ++t;
      --depth;
      continue;
    }
    ++t;
    if (*t == '?') {
      ++t;
      if (!skip_past("?>")) break;
      continue;
    }
    if (*t == '!') {
      if (t[1] == '-' && t[2] == '-') {
        t += 3;
        if (!skip_past("-->")) break;
        continue;
      }
      if (std::strncmp(t + 1, "[CDATA[", 7) == 0) {
        // Jumps over the whole section, because HTML tags inside CDATA are text and must not count
        // as nesting.
        t += 8;
        if (!skip_past("]]>")) break;
        continue;
      }
      if (std::strncmp(t + 1, "DOCTYPE", 7) == 0 && IsXmlSpace(t[8])) {
        t += 9;
        bool ok = true;
        while (ok && *t != '>') {
          if (*t == '[') {
            ++t;
            // The bracketed part of a DOCTYPE may itself hold '>' characters, so the scan leaves
            // it only when the brackets balance. A zero byte inside means the declaration never
            // ended.
            for (int brackets = 1; brackets > 0; ++t) {
              if (*t == '[') ++brackets;
              if (*t == ']') --brackets;
              if (!*t) {
                ok = false;
                break;
              }
            }
          } else if (!*t) {
            ok = false;
          } else {
            ++t;
          }
        }
        if (!ok) break;
        ++t;
        continue;
      }
      ++t;
      while (*t && *t != '>') ++t;
      if (!*t) break;
      ++t;
      continue;
    }
    const char* name = t;
    while (IsNodeNameChar(*t)) ++t;
    if (t == name) break;
    // Counted at the opening name, before the end of the tag is known, so an empty element such as
    // <b/> still adds its level to deepest.
    deepest = std::max(deepest, ++depth);
    while (IsXmlSpace(*t)) ++t;
    bool ok = true;
    while (ok && IsAttributeNameChar(*t)) {
      while (IsAttributeNameChar(*t)) ++t;
      while (IsXmlSpace(*t)) ++t;
      if (*t != '=') {
        ok = false;
        break;
      }
      ++t;
      while (IsXmlSpace(*t)) ++t;
      // The value is skipped up to the same quote that opened it, so a '>' or "/>" inside an
      // attribute does not end the tag.
      const char quote = *t;
      if (quote != '"' && quote != '\'') {
        ok = false;
        break;
      }
      ++t;
      while (*t && *t != quote) ++t;
      if (*t != quote) {
        ok = false;
        break;
      }
      ++t;
      while (IsXmlSpace(*t)) ++t;
    }
    if (!ok) break;
    if (*t == '>') {
      ++t;
    } else if (t[0] == '/' && t[1] == '>') {
      t += 2;
      --depth;
    } else {
      break;
    }
  }
  return deepest;
}

bool ParseAppcast(std::string_view document, AppcastChannel& channel) {
  // Must run before the parse: RapidXML recurses once for each nested element, and a stack
  // overflow could not be caught by the handler below.
  if (ScanElementDepth(document) > kMaxAppcastDepth) return false;
  // The parser works in place on a zero-terminated buffer; the extra zeros keep its look-ahead
  // of a few characters inside the buffer.
  std::vector<char> buffer(document.begin(), document.end());
  buffer.insert(buffer.end(), 8, '\0');
  // The tree's names and values point into buffer, which is declared first and so is destroyed
  // after it.
  rapidxml::xml_document<char> xml;
  try {
    xml.parse<0>(buffer.data());
  } catch (...) {  // rapidxml::parse_error, or std::bad_alloc from its node pool
    return false;
  }
  const XmlNode* rss = nullptr;
  for (const XmlNode* n = FirstElement(&xml); n; n = NextElement(n)) {
    // The rss and channel names must match in exact case, unlike the names below them.
    if (NameOf(n) == "rss") {
      rss = n;
      break;
    }
  }
  if (!rss) return false;
  const XmlNode* feed = nullptr;
  for (const XmlNode* n = FirstElement(rss); n; n = NextElement(n)) {
    if (NameOf(n) == "channel") {
      feed = n;
      break;
    }
  }
  if (!feed) return false;
  AppcastChannel result;
  for (const XmlNode* c = FirstElement(feed); c; c = NextElement(c)) {
    if (NameIs(c, "item")) {
      // A rejected item is left out without failing the feed, so a feed with no usable item still
      // returns true with an empty list.
      if (auto item = ParseItem(c)) result.items.push_back(std::move(*item));
    } else if (NameIs(c, "title")) {
      result.title = ValueOf(c);
    } else if (NameIs(c, "description")) {
      result.description = ValueOf(c);
    } else if (NameIs(c, "link")) {
      result.link = ValueOf(c);
    } else if (NameIs(c, "language")) {
      result.language = ValueOf(c);
    }
  }
  // Assigned only at the end, so the caller's channel is untouched when parsing returns false.
  channel = std::move(result);
  return true;
}

std::uint32_t ParseUnsigned32(std::string_view text) {
  const std::string copy(text);  // stops at an embedded zero, as a C string would
  const char* p = copy.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Insists on a digit after the one sign handled above, since strtoull would accept white space
  // or a second sign here.
  if (*p < '0' || *p > '9') return 0;
  errno = 0;
  // Base 0 also reads prefixes: "0x10" is 16 and "010" is 8. Text after the number is ignored.
  // errno is cleared first because strtoull sets it only on failure.
  unsigned long long value = std::strtoull(p, nullptr, 0);
  if (errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  auto result = static_cast<std::uint32_t>(value);
  // A minus sign wraps around as in unsigned arithmetic, so "-1" gives 4294967295.
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

// Only the sign of the result has meaning: it may be a byte difference. When one text begins with
// the other, the shorter comes first.
int CompareIgnoringCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(LowerAscii(a[i]));
    int cb = static_cast<unsigned char>(LowerAscii(b[i]));
    if (ca != cb) return ca - cb;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareIgnoringCase(a, b) == 0;
}

// Compares dot by dot: "1.10" against "1.9" ties on 1, then 10 beats 9 and the result is 1. The
// side that runs out first is older, so "1.0" ranks above "1".
int CompareVersions(std::string_view a, std::string_view b) {
  std::size_t pa = 0;
  std::size_t pb = 0;
  while (true) {
    std::string_view ca = NextComponent(a, pa);
    std::string_view cb = NextComponent(b, pb);
    if (ca.empty() && cb.empty()) return 0;
    if (ca.empty()) return -1;
    if (cb.empty()) return 1;
    if (AllDigits(ca) && AllDigits(cb)) {
      auto na = DigitsToInt64(ca);
      auto nb = DigitsToInt64(cb);
      if (na && nb) {
        if (*na != *nb) return *na > *nb ? 1 : -1;
      } else if (na || nb) {
        return na ? 1 : -1;  // an oversized number ranks below every real one
      } else if (int c = CompareDigitStrings(ca, cb)) {
        return c;
      }
    } else if (int c = CompareIgnoringCase(ca, cb)) {
      return Sign(c);
    }
  }
}

void SortItemsNewestFirst(std::vector<AppcastItem>& items) {
  // The stable sort keeps items of equal version in feed order, so ChooseItem tries the one listed
  // first before the others.
  std::stable_sort(items.begin(), items.end(), [](const AppcastItem& a, const AppcastItem& b) {
    return CompareVersions(a.version, b.version) > 0;
  });
}

SystemVersion ParseSystemVersion(std::string_view text) {
  const std::string copy(text);
  const char* p = copy.c_str();
  SystemVersion version;
  unsigned long numbers[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // Parsing stops at the first part that does not fit and leaves the rest 0: "6.1" gives 6, 1,
      // 0 and "10.x" gives 10, 0, 0.
      if (*p != '.') break;
      ++p;
    }
    // %lu: leading white space and a sign are allowed, then decimal digits.
    const char* q = p;
    while (std::isspace(static_cast<unsigned char>(*q))) ++q;
    if (*q == '+' || *q == '-') ++q;
    if (*q < '0' || *q > '9') break;
    char* end = nullptr;
    // Starts from p, not q, because strtoul skips the white space and sign itself; q only made
    // sure a digit follows.
    numbers[i] = std::strtoul(p, &end, 10);
    p = end;
  }
  version.major = numbers[0];
  version.minor = numbers[1];
  version.patch = static_cast<unsigned short>(numbers[2]);
  return version;
}

bool MeetsMinimumSystemVersion(std::string_view minimum, const SystemVersion& current) {
  // An omitted part counts as 0, so a minimum of "10" is met by 10.0.0 and later.
  const SystemVersion needed = ParseSystemVersion(minimum);
  if (current.major != needed.major) return current.major > needed.major;
  if (current.minor != needed.minor) return current.minor > needed.minor;
  return current.patch >= needed.patch;
}

std::optional<Choice> ChooseItem(const std::vector<AppcastItem>& sorted_items,
                                 const ChoiceContext& context) {
  for (const AppcastItem& item : sorted_items) {
    // With the newest first, no later item can be newer than this one, so the search ends here
    // instead of going on.
    if (CompareVersions(item.version, context.running_version) <= 0) return std::nullopt;
    const AppcastEnclosure* enclosure = nullptr;
    for (const AppcastEnclosure& e : item.enclosures) {
      // The first pass looks for an enclosure made for this system; one without a system name is a
      // fallback for the second pass. If both find nothing, the loop moves on to the next older
      // item.
      if (e.os.empty()) continue;
      if (std::any_of(context.os_names.begin(), context.os_names.end(),
                      [&](const std::string& os) { return EqualsIgnoringCase(e.os, os); })) {
        enclosure = &e;
        break;
      }
    }
    if (!enclosure) {
      for (const AppcastEnclosure& e : item.enclosures) {
        if (e.os.empty()) {
          enclosure = &e;
          break;
        }
      }
    }
    if (!enclosure) continue;
    if (!item.minimum_system_version.empty() &&
        !MeetsMinimumSystemVersion(item.minimum_system_version, context.system)) {
      continue;
    }
    // An item without a channel is open to everyone; a named channel must be among the allowed
    // ones.
    if (!item.channel.empty() &&
        std::none_of(context.allowed_channels.begin(), context.allowed_channels.end(),
                     [&](const std::string& c) { return EqualsIgnoringCase(item.channel, c); })) {
      continue;
    }
    Choice choice;
    // Both pointers refer into sorted_items, so the caller must keep that vector alive and
    // unchanged while it uses the choice.
    choice.item = &item;
    choice.enclosure = enclosure;
    // Matches the version as text, ignoring case, so a listed "1.0" does not cover a running
    // "1.0.0".
    choice.informational = std::any_of(
        item.informational_versions.begin(), item.informational_versions.end(),
        [&](const std::string& v) { return EqualsIgnoringCase(v, context.running_version); });
    choice.critical = !item.critical_version.empty() &&
                      CompareIgnoringCase(item.critical_version, context.running_version) > 0;
    return choice;
  }
  return std::nullopt;
}

}  // namespace sparkle
