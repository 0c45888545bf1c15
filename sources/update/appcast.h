#pragma once

// The appcast model (RSS 2.0 with the sparkle extension elements), its parser, version ordering
// and the choice of the item this computer may install. Pure logic: no network, no files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sparkle {

// Signature kinds of an enclosure, and of the configured key.
enum class SignatureKind : std::int32_t { None = 0, Dsa = 1, EdDsa = 2 };

// Two-letter language code: first letter (lower-cased) in the low byte, second in the high byte.
using LanguageKey = std::uint16_t;
constexpr LanguageKey kNoLanguage = 0;
constexpr LanguageKey kBadLanguage = 0xFFFF;
// Key of an "xml:lang" value: its two letters, or kBadLanguage for any other length.
LanguageKey MakeLanguageKey(std::string_view code);
using LocalizedText = std::map<LanguageKey, std::string>;
// The text for a two-letter language, else the text without language, else empty.
std::string LookupLocalized(const LocalizedText& texts, std::string_view language);

struct AppcastEnclosure {
  std::string url;
  SignatureKind signature_kind = SignatureKind::None;
  std::string signature;  // Base64
  std::uint64_t length = 0;
  std::string type;
  std::string installer_arguments;
  std::string os;
};

struct AppcastItem {
  std::string channel;
  std::string version;
  std::string short_version;
  std::string publication_date;
  std::string title;
  LocalizedText description;
  std::string link;
  LocalizedText release_notes_link;
  std::string minimum_system_version;
  std::vector<AppcastEnclosure> enclosures;
  std::string critical_version;
  std::string minimum_autoupdate_version;
  std::vector<std::string> informational_versions;
  std::uint32_t phased_rollout_interval = 0;
};

struct AppcastChannel {
  std::string title;
  std::string link;
  std::string description;
  std::string language;
  std::vector<AppcastItem> items;
};

// Deepest element nesting the parser accepts. Appcasts nest five levels; the XML parser recurses
// once per level, so an unbounded depth would let a small document overflow the stack.
constexpr std::size_t kMaxAppcastDepth = 64;

// Parses a whole appcast document. False when it is not XML with an "rss" element holding a
// "channel", or nests deeper than kMaxAppcastDepth. Never throws.
bool ParseAppcast(std::string_view document, AppcastChannel& channel);

// The deepest element nesting the XML parser would reach on this document (up to the point where
// it would give up). Exposed for the fuzz target, which checks it against real parses.
std::size_t ScanElementDepth(std::string_view document);

// Numbers read like strtoul with base 0 into an unsigned 32-bit value (too large: 0xFFFFFFFF).
std::uint32_t ParseUnsigned32(std::string_view text);

// Negative, zero or positive. Components separated by "."; all-digit components compare as
// numbers, others as text ignoring case. A digit component too large for 64 bits ranks below
// every number, so it never makes a version newer.
int CompareVersions(std::string_view a, std::string_view b);
// Byte-wise comparison with ASCII letters folded to lower case; negative, zero or positive.
int CompareIgnoringCase(std::string_view a, std::string_view b);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Newest first. Stable, and safe with the non-transitive order that mixed numeric and text
// components can form (an introsort may run off the range with such an order).
void SortItemsNewestFirst(std::vector<AppcastItem>& items);

// Major, minor and the third number of the operating system's version.
struct SystemVersion {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned short patch = 0;
};
// Reads "%lu.%lu.%hu" (missing numbers are 0).
SystemVersion ParseSystemVersion(std::string_view text);
// True when `current` is at least the minimum (compared major, then minor, then patch).
bool MeetsMinimumSystemVersion(std::string_view minimum, const SystemVersion& current);

struct ChoiceContext {
  std::string_view running_version;
  SystemVersion system;
  std::vector<std::string> allowed_channels;
  std::vector<std::string> os_names;  // enclosure "sparkle:os" values meant for this platform
};

struct Choice {
  const AppcastItem* item = nullptr;
  const AppcastEnclosure* enclosure = nullptr;
  bool informational = false;
  bool critical = false;
};

// Walks items sorted newest first and picks the first one newer than the running version with a
// usable enclosure, a met minimum system version and an allowed channel.
std::optional<Choice> ChooseItem(const std::vector<AppcastItem>& sorted_items,
                                 const ChoiceContext& context);

}  // namespace sparkle
