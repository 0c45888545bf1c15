// Appcast parsing, item choice and version order, driven by small feeds.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "update/appcast.h"
#include "update/sparkle.h"

namespace sparkle {
namespace {

// Binary mode keeps a byte order mark and the line ends as they are in the file. A missing fixture
// reads as an empty string, which fails the test through the parser and not here.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(ZELKO_UPDATE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The sparkle prefix is used in the items without a namespace declaration, so the parser has to
// accept such names as they are written.
std::string Feed(const std::string& items) {
  return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>t</title>" + items +
         "</channel></rss>";
}

// A valid item for Linux with an Ed25519-signed package, with extra children spliced in.
std::string Item(const std::string& version, const std::string& extra = "",
                 const std::string& enclosure_attributes = "sparkle:os=\"linux\"") {
  return "<item><title>v" + version + "</title><sparkle:version>" + version + "</sparkle:version>" +
         extra + "<enclosure url=\"https://u/" + version +
         "\" length=\"10\" sparkle:edSignature=\"c2ln\" " + enclosure_attributes + "/></item>";
}

// The baseline for the choice tests: only versions above 1.0.2 count as updates, and a minimum
// system version is measured against 6.1.0. No channel is allowed, so an item that names one is
// passed over unless a test adds it, as AllowedChannelIsChosen does.
ChoiceContext LinuxContext() {
  ChoiceContext context;
  context.running_version = "1.0.2";
  context.system = SystemVersion{6, 1, 0};
  context.os_names = {"linux", "linux-x64"};
  return context;
}

// The constructor lets a row leave out the version and the URL, which have no meaning when no
// update is expected.
struct ChoiceCase {
  ChoiceCase(const char* name, std::string document, SparkleError result, std::string version = {},
             std::string url = {})
      : name(name),
        document(std::move(document)),
        result(result),
        version(std::move(version)),
        url(std::move(url)) {}
  const char* name;
  std::string document;
  SparkleError result;
  std::string version;  // of the chosen item, when Ok
  std::string url;      // of the chosen enclosure, when not empty
};

// GoogleTest finds this function by argument lookup and prints the case name. Without it, a
// failure would show the raw bytes of the object.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class AppcastChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(AppcastChoice, GivesResultAndChoice) {
  const ChoiceCase& c = GetParam();
  EvaluatedUpdate update;
  EXPECT_EQ(EvaluateAppcast(c.document, LinuxContext(), SignatureKind::EdDsa, update), c.result);
  // The chosen item is looked at only on success; for other results this test promises nothing
  // about the contents of update.
  if (c.result == SparkleError::Ok) {
    EXPECT_EQ(update.item.version, c.version);
    if (!c.url.empty()) {
      EXPECT_EQ(update.enclosure.url, c.url);
    }
  }
}

// 200000 unclosed tags, 600000 characters in all. The parser has to answer with ParseFailed and
// must not run out of stack, so a change to recursive parsing needs a depth limit.
const std::string kDeep = [] {
  std::string s;
  for (int i = 0; i < 200000; ++i) s += "<a>";
  return Feed(s);
}();

// ParseFailed means the document itself is unusable; NoUpdate means it was read but no item fits.
// An invalid item is dropped alone: in unknown_child_drops_item, 1.0.5 goes and 1.0.4 is chosen.
// In minimum_system_skips_newest, 1.0.10 ranks first but needs 99.0 on a 6.1.0 system, so the
// next, 1.0.9, wins over 1.0.3. An enclosure that names the system beats a generic one even when
// it comes later. A fitting item without an EdDSA signature gives SignatureKindMismatch, not
// NoUpdate. The row names become test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Feeds, AppcastChoice,
    ::testing::Values(
        ChoiceCase{"newer_item", Feed(Item("1.0.3")), SparkleError::Ok, "1.0.3"},
        ChoiceCase{"full_fixture", ReadFixture("appcast_full.xml"), SparkleError::Ok, "1.0.3",
                   "https://updates.zelko.invalid/zelko-1.0.3.run"},
        ChoiceCase{"bom_and_capital_item", ReadFixture("appcast_bom.xml"), SparkleError::Ok, "2.0"},
        ChoiceCase{"root_in_capitals", "<RSS><channel>" + Item("1.0.3") + "</channel></RSS>",
                   SparkleError::ParseFailed},
        ChoiceCase{"rss_without_channel", "<rss><Channel/></rss>", SparkleError::ParseFailed},
        ChoiceCase{"channel_in_second_rss", "<rss/><rss><channel/></rss>",
                   SparkleError::ParseFailed},
        ChoiceCase{"no_items", Feed(""), SparkleError::NoUpdate},
        ChoiceCase{"unknown_child_drops_item",
                   Feed(Item("1.0.5", "<guid>x</guid>") + Item("1.0.4")), SparkleError::Ok,
                   "1.0.4"},
        ChoiceCase{"zero_length_and_no_link",
                   Feed("<item><sparkle:version>1.0.3</sparkle:version><enclosure url=\"u\" "
                        "length=\"0\" sparkle:edSignature=\"c2ln\"/></item>"),
                   SparkleError::NoUpdate},
        ChoiceCase{"unknown_enclosure_attribute",
                   Feed(Item("1.0.3", "<link>l</link>", "sparkle:os=\"linux\" foo=\"1\"")),
                   SparkleError::NoUpdate},
        ChoiceCase{"minimum_system_skips_newest",
                   Feed(Item("1.0.3") +
                        Item("1.0.10",
                             "<sparkle:minimumSystemVersion>99.0</"
                             "sparkle:minimumSystemVersion>") +
                        Item("1.0.9")),
                   SparkleError::Ok, "1.0.9"},
        ChoiceCase{"equal_version_ends_search", Feed(Item("1.0.2") + Item("1.0.1")),
                   SparkleError::NoUpdate},
        ChoiceCase{"windows_only", Feed(Item("1.0.3", "", "sparkle:os=\"windows-x64\"")),
                   SparkleError::NoUpdate},
        ChoiceCase{"other_arch_then_generic",
                   Feed("<item><sparkle:version>1.0.3</sparkle:version>"
                        "<enclosure url=\"arm\" length=\"1\" sparkle:os=\"linux-arm64\" "
                        "sparkle:edSignature=\"s\"/><enclosure url=\"any\" length=\"1\" "
                        "sparkle:edSignature=\"s\"/></item>"),
                   SparkleError::Ok, "1.0.3", "any"},
        ChoiceCase{"named_os_beats_earlier_generic",
                   Feed("<item><sparkle:version>1.0.3</sparkle:version>"
                        "<enclosure url=\"any\" length=\"1\" sparkle:edSignature=\"s\"/>"
                        "<enclosure url=\"x64\" length=\"1\" sparkle:os=\"LINUX-X64\" "
                        "sparkle:edSignature=\"s\"/></item>"),
                   SparkleError::Ok, "1.0.3", "x64"},
        ChoiceCase{"dsa_only",
                   Feed(Item("1.0.3", "",
                             "sparkle:os=\"linux\" "
                             "sparkle:dsaSignature=\"c2ln\"")),
                   SparkleError::SignatureKindMismatch},
        ChoiceCase{"unsigned",
                   Feed("<item><sparkle:version>1.0.3</sparkle:version><enclosure "
                        "url=\"u\" length=\"1\"/></item>"),
                   SparkleError::SignatureKindMismatch},
        ChoiceCase{"channel_not_allowed",
                   Feed(Item("1.0.3", "<sparkle:channel>beta</sparkle:channel>")),
                   SparkleError::NoUpdate},
        ChoiceCase{"oversized_component_not_newer",
                   Feed(Item("1.0.999999999999999999999999999999")), SparkleError::NoUpdate},
        ChoiceCase{"text_before_root", "junk" + Feed(Item("1.0.3")), SparkleError::ParseFailed},
        ChoiceCase{"unterminated", Feed(Item("1.0.3")).substr(0, 60), SparkleError::ParseFailed},
        ChoiceCase{"unterminated_comment", "<rss><channel><!-- x", SparkleError::ParseFailed},
        ChoiceCase{"bad_numeric_entity", Feed(Item("1.0.&#xZZ3")), SparkleError::ParseFailed},
        ChoiceCase{"entity_out_of_range", Feed(Item("1.0.&#99999999;")), SparkleError::ParseFailed},
        ChoiceCase{"deep_nesting", kDeep, SparkleError::ParseFailed},
        ChoiceCase{"empty_document", "", SparkleError::ParseFailed}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// Parsing alone, with no choice made. Versions and dates stay as the text in the feed, to be
// interpreted when they are compared, while the rollout interval and the length are already
// numbers.
TEST(AppcastParse, ReadsFieldsAsWritten) {
  AppcastChannel channel;
  ASSERT_TRUE(ParseAppcast(ReadFixture("appcast_full.xml"), channel));
  EXPECT_EQ(channel.title, "Zelko updates");
  EXPECT_EQ(channel.language, "en");
  // Stops the test here if the count is wrong, because items[0] is read next; the enclosures below
  // are guarded in the same way.
  ASSERT_EQ(channel.items.size(), 2u);
  const AppcastItem& item = channel.items[0];
  EXPECT_EQ(item.title, "Version 1.0.3");
  EXPECT_EQ(item.publication_date, "Tue, 08 Jul 2025 10:00:00 +0000");
  EXPECT_EQ(item.critical_version, "1.0.2.5");
  EXPECT_EQ(item.informational_versions, std::vector<std::string>{"1.0.1"});
  EXPECT_EQ(item.phased_rollout_interval, 86400u);
  EXPECT_EQ(item.minimum_system_version, "4.19");
  ASSERT_EQ(item.enclosures.size(), 2u);
  EXPECT_EQ(item.enclosures[1].length, 2048u);
  EXPECT_EQ(item.enclosures[1].signature_kind, SignatureKind::EdDsa);
  EXPECT_EQ(item.enclosures[1].installer_arguments,
            "--quiet --pid {{pid}} --replace \"{{pfile}}\"");
  // CDATA text and entity translation, language keys folded to lower case.
  EXPECT_EQ(LookupLocalized(item.description, "en"), "<p>Faster file transfers &amp; fixes.</p>");
  EXPECT_EQ(LookupLocalized(item.description, "de"), "Schnellere Dateiübertragung");
  EXPECT_EQ(LookupLocalized(item.release_notes_link, "DE"),
            "https://updates.zelko.invalid/notes/1.0.3.de.html");
  // A language the item does not have gives empty text; it neither falls back to another language
  // nor matches "de" by resemblance.
  EXPECT_EQ(LookupLocalized(item.description, "german"), "");
}

TEST(AppcastParse, LocalizedTextRules) {
  AppcastChannel channel;
  ASSERT_TRUE(ParseAppcast(
      Feed(Item("1.0.3",
                "<description xml:lang=\"EN\">english</description>"
                "<description xml:lang=\"en-US\">american</description>"
                "<description xml:lang=\"fr\">un</description>"
                "<description xml:lang=\"fr\">deux</description>"
                "<sparkle:releaseNotesLink> spaced &lt;x&gt; </sparkle:releaseNotesLink>")),
      channel));
  const AppcastItem& item = channel.items.at(0);
  // "en-US" comes later in the feed but is filed under kBadLanguage, so it does not replace the
  // text for "en".
  EXPECT_EQ(LookupLocalized(item.description, "en"), "english");
  EXPECT_EQ(LookupLocalized(item.description, "fr"), "deux");  // later text wins
  EXPECT_EQ(LookupLocalized(item.description, "it"), "");      // no text without language
  EXPECT_EQ(item.description.count(kBadLanguage), 1u);         // en-US stored, never used
  // The link carries no xml:lang, so it answers for a language that has no text of its own. The
  // descriptions above are all tagged, which is why "it" finds nothing there.
  EXPECT_EQ(LookupLocalized(item.release_notes_link, "it"), " spaced <x> ");  // nothing trimmed
}

// The base follows the prefix: 0x1F is 16 + 15 = 31, and 017 is octal, 8 + 7 = 15. Leading spaces
// and one sign are accepted, and reading stops at the first character that does not fit, so "
// 42abc" gives 42 and "--5" gives 0. Values beyond 32 bits stop at the maximum: 4294967296 gives
// 4294967295 where a plain cast would wrap to 0. "-1" also ends at the maximum.
TEST(AppcastParse, NumbersReadLikeStrtoul) {
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {{"10", 10},
               {"0x1F", 31},
               {"017", 15},
               {"  42abc", 42},
               {"abc", 0},
               {"", 0},
               {"4294967295", 4294967295u},
               {"4294967296", 4294967295u},
               {"99999999999999999999999", 4294967295u},
               {"-1", 4294967295u},
               {"+7", 7},
               {"--5", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseUnsigned32(c.text), c.value) << c.text;
}

TEST(AppcastChoiceFlags, InformationalAndCritical) {
  struct Case {
    std::string extra;
    bool informational;
    bool critical;
  } cases[] = {
      {"", false, false},
      {"<sparkle:informationalUpdate><sparkle:version>1.0.2</sparkle:version>"
       "</sparkle:informationalUpdate>",
       true, false},
      {"<sparkle:informationalUpdate><sparkle:version>1.0.1</sparkle:version>"
       "</sparkle:informationalUpdate>",
       false, false},
      {"<sparkle:criticalUpdate sparkle:version=\"1.0.3\"/>", false, true},
      // Compared as text, not as versions: "1.0.10" sorts below "1.0.2".
      {"<sparkle:criticalUpdate sparkle:version=\"1.0.10\"/>", false, false},
      {"<sparkle:criticalUpdate sparkle:version=\"1.0.2.1\"/>", false, true},
      {"<sparkle:criticalUpdate sparkle:version=\"1.0.1\"/>", false, false},
      {"<sparkle:criticalUpdate/>", false, false},
  };
  for (const auto& c : cases) {
    EvaluatedUpdate update;
    // The flags only describe the update. The item is still chosen with Ok whichever of them is
    // set.
    ASSERT_EQ(
        EvaluateAppcast(Feed(Item("1.0.3", c.extra)), LinuxContext(), SignatureKind::EdDsa, update),
        SparkleError::Ok)
        << c.extra;
    EXPECT_EQ(update.informational, c.informational) << c.extra;
    EXPECT_EQ(update.critical, c.critical) << c.extra;
  }
  // A foreign element inside informationalUpdate makes the item invalid.
  EvaluatedUpdate update;
  // The bad item is dropped and was the only one in the feed, so the result is NoUpdate; the
  // document as a whole still parses.
  EXPECT_EQ(EvaluateAppcast(Feed(Item("1.0.3",
                                      "<sparkle:informationalUpdate><x>1</x>"
                                      "</sparkle:informationalUpdate>")),
                            LinuxContext(), SignatureKind::EdDsa, update),
            SparkleError::NoUpdate);
}

// The counterpart of the channel_not_allowed row. The feed says "Beta" and the context allows
// "beta", so letter case must not matter in the match.
TEST(AppcastChannels, AllowedChannelIsChosen) {
  AppcastChannel channel;
  ASSERT_TRUE(
      ParseAppcast(Feed(Item("1.0.3", "<sparkle:channel>Beta</sparkle:channel>")), channel));
  ChoiceContext context = LinuxContext();
  context.allowed_channels = {"beta"};
  auto choice = ChooseItem(channel.items, context);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->item->version, "1.0.3");
}

// Parts between dots are compared as numbers where possible, so 10 ranks above 9 and "00" equals
// "0". When one version runs out first, the shorter is lower: "1.0" is below "1.0.1". Letters are
// compared without regard to case. The limit is the signed 64-bit range: 9223372036854775807 is
// still a number, while one more drops below even 0. Two oversized parts are still ranked against
// each other by value, with leading zeros ignored, as the last two rows show.
TEST(Versions, Order) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"1.0.10", "1.0.9", 1},
      {"1.0", "1.0.1", -1},
      {"1.0.2", "1.00.2", 0},
      {"1.0.2b", "1.0.2", 1},
      {"1.0.2B", "1.0.2b", 0},
      {"1.0.2a", "1.0.2b", -1},
      {"2", "10", -1},
      {"", "", 0},
      {"", "0", -1},
      {"9223372036854775807", "9223372036854775806", 1},
      // Too large for 64 bits: below every real number, never newer.
      {"1.0.999999999999999999999999999999", "1.0.2", -1},
      {"1.0.2", "1.0.999999999999999999999999999999", 1},
      {"1.0.9223372036854775808", "1.0.0", -1},
      {"1.0.999999999999999999999999999999", "1.0.999999999999999999999999999998", 1},
      {"1.0.0999999999999999999999999999999", "1.0.999999999999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    // Only the sign of the result is fixed, not its size. The expression below reduces it to -1, 0
    // or 1: a result of 7 gives 1 - 0 = 1, and -7 gives 0 - 1 = -1.
    const int r = CompareVersions(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(Versions, SortSurvivesNonTransitiveOrder) {
  // 9 < 010 (numbers), 010 < 09a (text), 09a < 9 (text): a cycle. Sorting such a list must
  // neither crash nor lose items.
  std::vector<AppcastItem> items;
  // 300 rounds of six versions make the 1800 items expected below. std::sort requires a strict
  // weak order, which this cycle breaks, so the sorting must not be changed to pass this
  // comparison to std::sort as it is.
  for (int i = 0; i < 300; ++i) {
    for (const char* v : {"9", "010", "09a", "1.0.3", "1.x", "x"}) {
      AppcastItem item;
      item.version = v;
      items.push_back(item);
    }
  }
  SortItemsNewestFirst(items);
  // Only the count is checked, because no order is the right one for versions that form a cycle.
  EXPECT_EQ(items.size(), 1800u);
}

// Text after the numbers, such as "-13-amd64", does not disturb the parts before it, so kernel
// release strings can be passed in whole.
TEST(SystemVersionTest, MinimumAgainstKernelRelease) {
  EXPECT_EQ(ParseSystemVersion("6.1.0-13-amd64").major, 6u);
  EXPECT_EQ(ParseSystemVersion("6.1.0-13-amd64").minor, 1u);
  const SystemVersion kernel = ParseSystemVersion("6.1.55-generic");
  EXPECT_EQ(kernel.patch, 55u);
  struct Case {
    const char* minimum;
    bool met;
  } cases[] = {{"5.10", true}, {"6.1", true},   {"6.1.55", true}, {"6.1.56", false},
               {"6.2", false}, {"7", false},    {"", true},       {"x", true},
               {"6", true},    {"6.0.99", true}};
  // Parts are compared from the left and the first difference decides: 6.0.99 is met by 6.1.55
  // because 0 < 1 settles it before 99 is looked at. Missing parts count as zero, so "6.1" asks
  // for 6.1.0. The minimum itself is enough, while 6.1.56 is one too high. Empty text and text
  // without a number do not block an update.
  for (const auto& c : cases) {
    EXPECT_EQ(MeetsMinimumSystemVersion(c.minimum, kernel), c.met) << c.minimum;
  }
}

// Guards the version before it is used in a file name. Besides digits and dots, letters, "-", "+"
// and "~" are allowed, so the usual pre-release and build suffixes pass.
TEST(PackageName, VersionMustBeAPlainFileNamePart) {
  for (const char* ok : {"1.0.3", "1.0.3-beta+2", "2.0~rc1"}) {
    EXPECT_TRUE(IsSafeFileNameVersion(ok)) << ok;
  }
  // Uses std::string, not const char* as above, because one entry contains a zero byte. The
  // explicit length 5 keeps the "x" after it; a C string would end at "1.0" and wrongly look
  // valid. "1..0" is refused for its double dot even without a slash, and the 200 digits are
  // refused for their length alone.
  for (const std::string& bad :
       std::vector<std::string>{"", "../1.0.3", "1.0.3/../../x", "1..0", "1.0 3", "1.0\\3", "a$b",
                                std::string("1.0\0x", 5), std::string(200, '1')}) {
    EXPECT_FALSE(IsSafeFileNameVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace sparkle
