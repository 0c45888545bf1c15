/*
 * Checks the mapping between clipboard snapshots, protobuf wire messages and the write requests a
 * receiver acts on, along with the descriptions computers give of themselves. Most clipboard tests
 * follow one path: a snapshot goes through BuildClipboardEvent, is serialised and parsed again,
 * then passes through MapReceivedEvent, and the result is compared with the bytes it started from.
 * Others feed hand-made bytes to the tolerant parser, the entry counter and the gRPC deserialiser,
 * with protobuf's own parser as the yardstick. An AccessKeyRegistry links a sent file entry to the
 * provider of its body, so it must be the same object for all builds whose keys are compared.
 */
#include "sync/wire_mapping.h"

#include <gtest/gtest.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpcpp/support/byte_buffer.h>

#include "clipboard/access_key_registry.h"
#include "clipboard/cf_html.h"
#include "clipboard/received_files.h"
#include "common/code_page.h"
#include "config/config_manager.h"
#include "sync/cb_event_stream_reader.h"
#include "sync/self_description.h"

namespace zelko {
namespace {

using clipboardsync::ClipboardDataEvent;

constexpr std::uint32_t kAllLinks = kLinkText | kLinkImage | kLinkFile | kLinkAudio;
// The four content capabilities together: 1 text, 2 image, 4 audio, 8 files. The link bits have
// their own numbering, so the two masks are not interchangeable.
constexpr std::uint32_t kAllCaps = 15;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Stands for a file body where a test needs only the provider's identity and its access key. A
// file entry with a provider gets a key; one without is sent with an empty key.
class NullProvider : public DataProvider {
 public:
  void AsyncReadData(std::int64_t, std::int64_t, DataReadCallback callback) override {
    callback(kReadOk, Bytes{});
  }
};

// Lets a test check which received entries were handed the reader, by comparing pointers. A read
// through it would fail at once, with no data, before the call returns.
class NullReader : public CBRemoteDataReader {
 public:
  void AsyncReadData(std::string_view, std::int64_t, std::int64_t,
                     DataReadCallback callback) override {
    callback(kReadRemoteFailed, std::nullopt);
  }
};

// A peer built on protobuf's own parser refuses any event whose string fields are not UTF-8.
bool StrictPeerAccepts(const ClipboardDataEvent& event) {
  // The parse is the real check: protobuf's C++ serialiser still writes a string that is not
  // UTF-8, while parsing such a proto3 string fails.
  std::string bytes;
  ClipboardDataEvent parsed;
  return event.SerializeToString(&bytes) && parsed.ParseFromString(bytes);
}

// Gives the receiving side an event rebuilt from bytes, so that it depends on nothing the sender's
// object held. The strict parser is used here, so the calling test also fails if a string was sent
// unrepaired.
ClipboardDataEvent ThroughTheWire(const ClipboardDataEvent& event) {
  ClipboardDataEvent parsed;
  EXPECT_TRUE(parsed.ParseFromString(event.SerializeAsString()));
  return parsed;
}

TEST(WireMapping, EachKindIsSentOnlyWhenEnabledHereAndAcceptedThere) {
  // Each row pairs a kind of content with its link bit, its capability bit and the oneof case
  // expected on the wire. Audio has capability 4 and files 8. The file row is a lone folder, so it
  // needs no provider.
  const struct {
    const char* name;
    CBContent content;
    std::uint32_t link_bit;
    std::uint32_t capability_bit;
    ClipboardDataEvent::ContentCase content_case;
  } rows[] = {
      {"text", CBTextData{"t", "", ""}, kLinkText, 1, ClipboardDataEvent::kTextData},
      {"image", CBImageData{1, 2, std::make_shared<Bytes>(Bytes{9})}, kLinkImage, 2,
       ClipboardDataEvent::kImageData},
      {"audio", CBAudioData{8000, 1, 2, std::make_shared<Bytes>(Bytes{7})}, kLinkAudio, 4,
       ClipboardDataEvent::kAudioData},
      {"files", CBFileList{{"d", 0, 0x10, 0, 0, 0, true, false, nullptr}}, kLinkFile, 8,
       ClipboardDataEvent::kFileList},
  };
  AccessKeyRegistry keys;
  // Each snapshot is built three times: with everything allowed, then with only its own link bit
  // cleared, then with only its own capability bit cleared. As the other mask stays full, a null
  // result can come only from the cleared bit.
  for (const auto& row : rows) {
    CBSnapshotData snapshot{7, 1700000000, "m", row.content};
    auto event = BuildClipboardEvent(snapshot, kAllLinks, kAllCaps, keys, kWesternCodePage);
    ASSERT_NE(event, nullptr) << row.name;
    EXPECT_EQ(event->content_case(), row.content_case) << row.name;
    EXPECT_EQ(event->sequence(), 7) << row.name;
    EXPECT_EQ(event->timestamp(), 1700000000) << row.name;
    EXPECT_EQ(event->mime(), "m") << row.name;
    EXPECT_EQ(
        BuildClipboardEvent(snapshot, kAllLinks & ~row.link_bit, kAllCaps, keys, kWesternCodePage),
        nullptr)
        << row.name;
    EXPECT_EQ(BuildClipboardEvent(snapshot, kAllLinks, kAllCaps & ~row.capability_bit, keys,
                                  kWesternCodePage),
              nullptr)
        << row.name;
  }
}

TEST(WireMapping, TextIsSentAsValidUtf8WithHtmlAndRtfInTheWindowsForm) {
  const std::string markup = "<b>caf\xC3\xA9 \xE2\x9C\x93</b>";  // café ✓, UTF-8
  const std::string cf_html = WrapCfHtml(markup);
  const std::string rtf = "{\\rtf1\\ansi caf\xE9}";  // raw 8-bit RTF: é as one byte
  AccessKeyRegistry keys;
  // Two treatments meet here. Text and mime count as UTF-8, so the lone E9 is lost to U+FFFD. RTF
  // and HTML are read byte by byte in the code page, so E9 becomes "é" (C3 A9) and can be turned
  // back.
  CBSnapshotData snapshot{1, 2, "text/pl\xE9in", CBTextData{"caf\xE9", rtf, cf_html}};
  auto event = BuildClipboardEvent(snapshot, kAllLinks, kAllCaps, keys, kWesternCodePage);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(StrictPeerAccepts(*event));
  const auto& text = event->text_data();
  EXPECT_EQ(text.text(), "caf" + kReplacement);
  EXPECT_EQ(event->mime(), "text/pl" + kReplacement + "in");
  EXPECT_EQ(text.rtf(), "{\\rtf1\\ansi caf\xC3\xA9}");
  // The markup's UTF-8 bytes, each read as a 1252 character: what a Windows peer sends.
  EXPECT_NE(text.html().find("<b>caf\xC3\x83\xC2\xA9 \xC3\xA2\xC5\x93\xE2\x80\x9C</b>"),
            std::string::npos);

  // The receiver turns both back into the very bytes it started from.
  auto write = MapReceivedEvent(ThroughTheWire(*event), kAllLinks, 1, nullptr, kWesternCodePage);
  // std::get throws if the variant holds another type, so the kind is asserted first.
  ASSERT_TRUE(std::holds_alternative<CBTextWriteParams>(write));
  const auto& params = std::get<CBTextWriteParams>(write);
  // The comparison covers the whole CF_HTML text with its header. The byte offsets in that header
  // hold again only because the markup returns to its exact original length.
  EXPECT_EQ(params.html, cf_html);
  EXPECT_EQ(params.rtf, rtf);
  EXPECT_EQ(StripCfHtml(params.html).find(markup) != std::string::npos, true);
}

TEST(WireMapping, HtmlFromAWindowsPeerPastesAsUtf8) {
  const std::string markup = "<b>caf\xC3\xA9 \xE2\x9C\x93</b>";
  // The UTF-8 bytes of "é ✓", each taken as a 1252 character and encoded again: C3 gives C3 83, A9
  // gives C2 A9, E2 gives C3 A2, 9C gives C5 93 and 93 gives E2 80 9C.
  const std::string windows_markup = "<b>caf\xC3\x83\xC2\xA9 \xC3\xA2\xC5\x93\xE2\x80\x9C</b>";
  // A Windows peer's "HTML Format" is this CF_HTML text; its header is ASCII and counts bytes.
  std::string cf_html = WrapCfHtml(markup);
  std::string wire = cf_html;
  // Only the markup is swapped. It grows from 16 to 22 bytes while the header keeps the offsets of
  // the 16-byte form, which fit again once the receiver has undone the conversion.
  wire.replace(wire.find(markup), markup.size(), windows_markup);

  ClipboardDataEvent event;
  event.mutable_text_data()->set_text("caf\xC3\xA9 \xE2\x9C\x93");
  event.mutable_text_data()->set_html(wire);
  // Characters a Windows peer cannot have read from 1252 bytes come out as '?'.
  event.mutable_text_data()->set_rtf("{\\rtf1 \xC4\x80}");
  auto write = MapReceivedEvent(event, kLinkText, 1, nullptr, kWesternCodePage);
  ASSERT_TRUE(std::holds_alternative<CBTextWriteParams>(write));
  const auto& params = std::get<CBTextWriteParams>(write);
  EXPECT_EQ(params.html, cf_html);
  EXPECT_NE(StripCfHtml(params.html).find(markup), std::string::npos);
  // C4 80 is U+0100, which 1252 lacks. One character gives one '?', not one for each of its two
  // bytes.
  EXPECT_EQ(params.rtf, "{\\rtf1 ?}");
  EXPECT_EQ(params.text, "caf\xC3\xA9 \xE2\x9C\x93");

  // The link set is checked on receipt as well as on sending: with the text bit cleared, the same
  // event maps to monostate, meaning nothing to write.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      MapReceivedEvent(event, kAllLinks & ~kLinkText, 1, nullptr, kWesternCodePage)));
}

// A computer whose peers use Cyrillic Windows speaks 1251: its "é" (C3 A9) crosses as "Г©",
// what such a peer sends, and raw RTF in 1251 crosses as the Cyrillic it is.
TEST(WireMapping, HtmlAndRtfCrossInTheGivenCodePage) {
  const std::string cf_html = WrapCfHtml("<b>caf\xC3\xA9</b>");
  // In 1251 the bytes CF F0 E8 are three Cyrillic letters, so they cross as D0 9F, D1 80 and D0
  // B8.
  const std::string rtf = "{\\rtf1\\ansi\\ansicpg1251 \xCF\xF0\xE8}";  // При
  AccessKeyRegistry keys;
  CBSnapshotData snapshot{1, 2, "", CBTextData{"caf\xC3\xA9", rtf, cf_html}};
  auto event = BuildClipboardEvent(snapshot, kAllLinks, kAllCaps, keys, 1251);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(StrictPeerAccepts(*event));
  EXPECT_NE(event->text_data().html().find("<b>caf\xD0\x93\xC2\xA9</b>"), std::string::npos);
  EXPECT_EQ(event->text_data().rtf(), "{\\rtf1\\ansi\\ansicpg1251 \xD0\x9F\xD1\x80\xD0\xB8}");
  EXPECT_EQ(event->text_data().text(), "caf\xC3\xA9");  // plain text is UTF-8 in any case

  // One wire event is read twice, first in the sender's page and then in 1252, so any difference
  // comes from the receiver's code page alone.
  const ClipboardDataEvent wire = ThroughTheWire(*event);
  auto same = std::get<CBTextWriteParams>(MapReceivedEvent(wire, kAllLinks, 1, nullptr, 1251));
  EXPECT_EQ(same.html, cf_html);
  EXPECT_EQ(same.rtf, rtf);
  // A peer reading another page loses what its page lacks ("Г", "П"...) and misreads the rest.
  auto western =
      std::get<CBTextWriteParams>(MapReceivedEvent(wire, kAllLinks, 1, nullptr, kWesternCodePage));
  EXPECT_NE(western.html.find("<b>caf?\xA9</b>"), std::string::npos);
  EXPECT_EQ(western.rtf, "{\\rtf1\\ansi\\ansicpg1251 ???}");
}

TEST(WireMapping, FileNamesThatAreNotUtf8StillCrossWithTheirKeys) {
  AccessKeyRegistry keys;
  auto provider = std::make_shared<NullProvider>();
  // The three cases are a folder, which needs no key, a file with a body to fetch, and a file
  // without a provider. The last is sent with an empty key, and the receiver then leaves it out.
  CBFileList files{
      {"caf\xE9", 0, 0x10, 0, 0, 0, true, false, nullptr},
      {"caf\xE9\\caf\xE9.txt", 5, 0x20, 1, 2, 3, false, true, provider},
      {"caf\xE9\\no body", 0, 0x20, 0, 0, 0, false, false, nullptr},
  };
  CBSnapshotData snapshot{3, 4, "", files};
  auto event = BuildClipboardEvent(snapshot, kAllLinks, kAllCaps, keys, kWesternCodePage);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(StrictPeerAccepts(*event));
  const auto& entries = event->file_list().entries();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0].rel_name(), "caf" + kReplacement);
  EXPECT_TRUE(entries[0].access_key().empty());
  EXPECT_EQ(entries[1].rel_name(), "caf" + kReplacement + "\\caf" + kReplacement + ".txt");
  // The key on the wire is the one held in the provider, and the registry leads from it back to
  // the same object. Because the provider keeps its key, building the event again repeats it.
  EXPECT_EQ(entries[1].access_key(), provider->access_key);
  EXPECT_EQ(keys.Lookup(entries[1].access_key()), provider);
  EXPECT_TRUE(entries[2].access_key().empty());
  // A second subscriber, or the same change again, names the body by the same key.
  EXPECT_EQ(BuildClipboardEvent(snapshot, kAllLinks, kAllCaps, keys, kWesternCodePage)
                ->file_list()
                .entries(1)
                .access_key(),
            entries[1].access_key());

  auto reader = std::make_shared<NullReader>();
  auto write = MapReceivedEvent(ThroughTheWire(*event), kAllLinks, 1, reader, kWesternCodePage);
  ASSERT_TRUE(std::holds_alternative<std::vector<CBRemoteFileEntry>>(write));
  const auto& received = std::get<std::vector<CBRemoteFileEntry>>(write);
  ASSERT_EQ(received.size(), 2u);  // the file without a key is dropped
  // A folder has no body to fetch, so it gets no reader although one was passed in. The keyed file
  // gets that very reader.
  EXPECT_EQ(received[0].reader, nullptr);
  EXPECT_EQ(received[1].rel, entries[1].rel_name());
  EXPECT_EQ(received[1].reader, reader);
  EXPECT_EQ(received[1].size, 5u);
  EXPECT_EQ(received[1].last_write_time, 3);
}

// What a hostile or broken peer may send: string fields that are not UTF-8 everywhere.
ClipboardDataEvent EventWithBadStrings(ClipboardDataEvent::ContentCase kind) {
  // Each bad byte breaks UTF-8 in its own way: E9 opens a three-byte sequence that does not
  // follow, 80 is a continuation byte with no start, and C0 and FF occur in no valid text. Any
  // kind other than kTextData yields the file list.
  ClipboardDataEvent event;
  event.set_sequence(5);
  event.set_mime("m\xE9");
  if (kind == ClipboardDataEvent::kTextData) {
    event.mutable_text_data()->set_text("t\xE9");
    event.mutable_text_data()->set_html("h\xFF");
    event.mutable_text_data()->set_rtf("r\x80");
  } else {
    auto* entry = event.mutable_file_list()->add_entries();
    entry->set_rel_name("caf\xE9.txt");
    entry->set_size(9);
    entry->set_access_key("k\xC0");
  }
  return event;
}

TEST(WireMapping, ReceivedStringsThatAreNotUtf8AreRepairedNotRefused) {
  for (auto kind : {ClipboardDataEvent::kTextData, ClipboardDataEvent::kFileList}) {
    std::string bytes = EventWithBadStrings(kind).SerializeAsString();
    ClipboardDataEvent strict;
    ASSERT_FALSE(strict.ParseFromString(bytes));  // what the generated parser alone does

    ClipboardDataEvent event;
    // Starts as the opposite of the expected result, so the check passes only if the parser sets
    // it. The image case below starts from true for the same reason.
    bool repaired = false;
    ASSERT_TRUE(ParseReceivedEvent(bytes, &event, &repaired));
    EXPECT_TRUE(repaired);
    EXPECT_EQ(event.sequence(), 5);
    // Only the bad byte is replaced. The good characters around it stay, as does the ".txt" after
    // it in the file name, and fields that are not strings, such as the sequence and the size, are
    // unchanged.
    EXPECT_EQ(event.mime(), "m" + kReplacement);
    if (kind == ClipboardDataEvent::kTextData) {
      EXPECT_EQ(event.text_data().text(), "t" + kReplacement);
      EXPECT_EQ(event.text_data().html(), "h" + kReplacement);
      EXPECT_EQ(event.text_data().rtf(), "r" + kReplacement);
    } else {
      ASSERT_EQ(event.file_list().entries_size(), 1);
      EXPECT_EQ(event.file_list().entries(0).rel_name(), "caf" + kReplacement + ".txt");
      EXPECT_EQ(event.file_list().entries(0).size(), 9);
      EXPECT_EQ(event.file_list().entries(0).access_key(), "k" + kReplacement);
    }
  }

  // Bytes fields are data, not text: left alone. Valid events need no repair.
  ClipboardDataEvent image;
  image.mutable_image_data()->set_data(std::string("\x89PNG\xE9\xFF", 6));
  ClipboardDataEvent parsed;
  bool repaired = true;
  ASSERT_TRUE(ParseReceivedEvent(image.SerializeAsString(), &parsed, &repaired));
  EXPECT_FALSE(repaired);
  EXPECT_EQ(parsed.image_data().data(), std::string("\x89PNG\xE9\xFF", 6));

  // Not an event at all: refused.
  for (const std::string& broken :
       {std::string("\x5A\x05\x0A\x01", 4),  // length beyond the end
        std::string("\x00\x01", 2),          // field number 0
        std::string("\x5B", 1),              // a group
        std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 11)}) {
    // The last row is a varint in which all ten bytes after the tag have the continuation bit set.
    // A varint may take at most ten bytes, so it has no valid end. The repaired flag is left out
    // here, as it is optional.
    ClipboardDataEvent event;
    EXPECT_FALSE(ParseReceivedEvent(broken, &event)) << broken.size();
  }
}

TEST(WireMapping, TheReadersDeserialiserRepairsAcrossSlices) {
  std::string bytes = EventWithBadStrings(ClipboardDataEvent::kFileList).SerializeAsString();
  // gRPC hands a message over in slices; split it inside the bad name.
  std::vector<grpc::Slice> slices{grpc::Slice(bytes.substr(0, 7)), grpc::Slice(bytes.substr(7))};
  // The buffer holds one message in two pieces, so the deserialiser has to carry on reading across
  // the boundary between them.
  grpc::ByteBuffer buffer(slices.data(), slices.size());
  ReceivedEvent received;
  ASSERT_TRUE(grpc::SerializationTraits<ReceivedEvent>::Deserialize(&buffer, &received).ok());
  EXPECT_TRUE(received.repaired);
  EXPECT_EQ(received.event.file_list().entries(0).rel_name(), "caf" + kReplacement + ".txt");

  // Tag 5A announces five bytes for field 11 and only two follow. The deserialiser must report
  // this as a failed status, unlike a bad string, which it repairs.
  std::string garbage = "\x5A\x05\x0A\x01";
  grpc::Slice slice(garbage);
  grpc::ByteBuffer broken(&slice, 1);
  EXPECT_FALSE(grpc::SerializationTraits<ReceivedEvent>::Deserialize(&broken, &received).ok());
}

// Runs the counter over a single contiguous block. The default stop_above lies beyond the rows
// that expect a full count, so it does not cut them short.
std::size_t CountEntries(const std::string& bytes, std::size_t stop_above = 1000) {
  google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  return CountReceivedEntries(input, stop_above);
}

// The sequence and mime come before the list, so a counter has to step over other fields first.
// The sequence of 3 also lets a test tell a parsed event from an untouched one, whose sequence is
// 0.
std::string ListOf(int entries) {
  ClipboardDataEvent event;
  event.set_sequence(3);
  event.set_mime("m");
  for (int i = 0; i < entries; ++i) {
    event.mutable_file_list()->add_entries()->set_rel_name("f" + std::to_string(i));
  }
  return event.SerializeAsString();
}

// The count must be what the parser would make: every file_list occurrence (the parser merges
// them), and only length-delimited field 1 inside one.
TEST(WireMapping, EntriesAreCountedFromTheTagsAsTheParserWouldMakeThem) {
  ClipboardDataEvent image;
  image.mutable_image_data()->set_data(std::string(3 << 20, 'x'));
  // Serialised messages joined end to end parse as one merged message whose repeated fields are
  // appended, so the lists of 3 and 2 count as 5.
  const std::string two_lists = ListOf(3) + ListOf(2);
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t stop_above;
    std::size_t expected;
  };
  // With a bound of 3, counting ends at 4, enough to know the bound is passed. In the raw rows, 72
  // is the file_list tag (field 14) and 0A an entry (field 1); 7A is field 15 with a length, 7B
  // and 7C its group start and end. The list cut to 19 bytes keeps two whole entries of 6 bytes
  // each. A zero tag ends the count at once, so the valid list behind it adds nothing.
  const Case cases[] = {
      {"a list", ListOf(5), 1000, 5},
      {"two file_list fields", two_lists, 1000, 5},
      {"an image, skipped by its length", image.SerializeAsString(), 1000, 0},
      {"stops once past the bound", ListOf(10), 3, 4},
      // An unknown field 15 holding entry tags, and a varint field 1 inside the list: neither
      // makes an entry.
      {"entry tags elsewhere", std::string("\x7A\x04\x0A\x00\x0A\x00\x72\x04\x08\x01\x0A\x00", 12),
       1000, 1},
      {"a group skipped whole", std::string("\x7B\x0A\x00\x7C\x72\x02\x0A\x00", 8), 1000, 1},
      {"a list cut short", ListOf(4).substr(0, 19), 1000, 2},
      {"not wire format", std::string("\x00\x72\x02\x0A\x00", 5), 1000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountEntries(c.bytes, c.stop_above), c.expected) << c.what;
    ClipboardDataEvent parsed;
    // The parser's own count is compared only where the two should agree. The row stopped at its
    // bound is excluded by the first condition, and bytes the parser refuses by the second.
    if (c.stop_above >= c.expected && parsed.ParseFromString(c.bytes)) {
      EXPECT_EQ(static_cast<std::size_t>(parsed.file_list().entries_size()), c.expected) << c.what;
    }
  }
}

TEST(WireMapping, TheReadersDeserialiserDropsAListOverTheBoundUnparsed) {
  // Both sides of the limit: a list of exactly kMaxReceivedEntries is parsed in full, and one
  // entry more gets the whole list dropped.
  for (std::size_t count : {kMaxReceivedEntries, kMaxReceivedEntries + 1}) {
    std::string bytes = ListOf(static_cast<int>(count));
    // In slices, cut inside an entry, as gRPC hands a large message over.
    std::vector<grpc::Slice> slices;
    // From "f10000" on an entry takes ten bytes, which does not divide 100003, so the cuts do not
    // keep falling on entry boundaries.
    for (std::size_t at = 0; at < bytes.size(); at += 100003) {
      slices.emplace_back(bytes.substr(at, 100003));
    }
    grpc::ByteBuffer buffer(slices.data(), slices.size());
    ReceivedEvent received;
    // An oversized list still gives an OK status, with oversized_list as the only sign of it. A
    // failed status would be a read error, which would cost the stream and not just this one
    // event.
    ASSERT_TRUE(grpc::SerializationTraits<ReceivedEvent>::Deserialize(&buffer, &received).ok());
    EXPECT_EQ(received.wire_bytes, bytes.size());
    const bool over = count > kMaxReceivedEntries;
    EXPECT_EQ(received.oversized_list, over) << count;
    // A sequence of 0 shows that nothing was parsed, not even the fields before the list. The size
    // in wire_bytes is recorded in either case.
    EXPECT_EQ(received.event.sequence(), over ? 0 : 3) << count;
    EXPECT_EQ(static_cast<std::size_t>(received.event.file_list().entries_size()),
              over ? 0 : count);
  }
}

TEST(WireMapping, LinkBitsAndCapabilityBitsSwapFilesAndAudioBothWays) {
  const struct {
    std::uint32_t link, capabilities;
  } rows[] = {
      {0, 0},
      {kLinkText, 1},
      {kLinkImage, 2},
      {kLinkFile, 8},
      {kLinkAudio, 4},
      {kLinkText | kLinkFile, 1 | 8},
      {kLinkImage | kLinkAudio, 2 | 4},
      {kAllLinks, 15},
  };
  // Each row is checked in both directions, so the two functions must be inverses for the content
  // bits. Files and audio change places: the link's file bit goes with capability 8 and its audio
  // bit with 4.
  for (const auto& row : rows) {
    EXPECT_EQ(CapabilitiesFromLink(row.link), row.capabilities) << row.link;
    EXPECT_EQ(LinkFromCapabilities(row.capabilities), row.link) << row.capabilities;
  }
  // Bits without a kind of content (pointer, keyboard; unknown wire bits) map to nothing.
  EXPECT_EQ(CapabilitiesFromLink(kLinkPointer | kLinkKeyboard), 0u);
  // The mask has every bit except the four content capabilities, so none of it may turn into a
  // link bit.
  EXPECT_EQ(LinkFromCapabilities(0xFFFFFFF0u), 0u);
}

TEST(WireMapping, SystemTypesMapToPeerSystemsAndBack) {
  // The numberings differ: ours has Linux 3 and macOS 2, the wire Linux 2 and macOS 3.
  EXPECT_EQ(PeerSystemToWire(PeerSystem::kLinux), clipboardsync::SYSTEM_TYPE_LINUX);
  EXPECT_EQ(PeerSystemToWire(PeerSystem::kMacOS), clipboardsync::SYSTEM_TYPE_OSX);
  EXPECT_EQ(PeerSystemToWire(PeerSystem::kWindows), clipboardsync::SYSTEM_TYPE_WINDOWS);
  EXPECT_EQ(PeerSystemToWire(PeerSystem::kUnknown), clipboardsync::SYSTEM_TYPE_UNSPECIFIED);
  // Guards the loop against passing for nothing: if each wire value mapped to kUnknown, all would
  // be skipped and no round trip checked. Exactly Linux, Windows and macOS must come through.
  int known = 0;
  for (int wire = 0; wire <= 7; ++wire) {  // every value the schema names, and one beyond
    const auto type = static_cast<clipboardsync::SystemType>(wire);
    const PeerSystem system = PeerSystemFromWire(type);
    if (system == PeerSystem::kUnknown) continue;  // phones, tablets, anything new
    ++known;
    EXPECT_EQ(PeerSystemToWire(system), type) << wire;
  }
  EXPECT_EQ(known, 3);
}

TEST(WireMapping, PeerInfoUpdatesStatisticsKeepingWhatItLeavesOut) {
  // One record is carried through all the steps, so each row's expectation builds on the rows
  // before it and their order matters.
  PeerStats stats;
  const struct {
    const char* name;
    std::uint32_t port, capabilities;
    clipboardsync::SystemType system;
    const char* device;
    const char* user;
    // The record afterwards:
    int expect_port;
    std::uint32_t expect_capabilities;
    PeerSystem expect_system;
    const char* expect_device;
    const char* expect_user;
  } steps[] = {
      {"full", 59966, 1 | 8, clipboardsync::SYSTEM_TYPE_WINDOWS, "PC", "ann", 59966, 1 | 8,
       PeerSystem::kWindows, "PC", "ann"},
      // A subscription's short form: names and system stay, capabilities add up.
      {"short", 59967, 2, clipboardsync::SYSTEM_TYPE_UNSPECIFIED, "", "", 59967, 1 | 2 | 8,
       PeerSystem::kWindows, "PC", "ann"},
      {"unknown bits and a phone", 1, 0xF0 | 4, clipboardsync::SYSTEM_TYPE_ANDROID, "", "bob", 1,
       15, PeerSystem::kWindows, "PC", "bob"},
      {"moved to Linux", 2, 0, clipboardsync::SYSTEM_TYPE_LINUX, "box", "", 2, 15,
       PeerSystem::kLinux, "box", "bob"},
  };
  // Capabilities go from 9 to 9 | 2 = 11, then to 15, as 0xF4 adds only its known bit 4, and stay
  // at 15 when the last step sends 0. The port is replaced each time. Empty names and systems that
  // map to kUnknown leave the old values in place.
  for (const auto& step : steps) {
    clipboardsync::PeerInfo info;
    info.set_peer_id(42);
    info.set_port(step.port);
    info.set_capabilities(step.capabilities);
    info.set_system_type(step.system);
    info.set_device_name(step.device);
    info.set_user_name(step.user);
    const PeerDescription description = PeerDescriptionFromWire(info);
    EXPECT_EQ(description.peer_id, 42u) << step.name;
    RecordPeerDescription(description, stats);
    EXPECT_EQ(stats.port, step.expect_port) << step.name;
    EXPECT_EQ(stats.capabilities, step.expect_capabilities) << step.name;
    EXPECT_EQ(stats.system, step.expect_system) << step.name;
    EXPECT_EQ(stats.device_name, step.expect_device) << step.name;
    EXPECT_EQ(stats.user_name, step.expect_user) << step.name;
  }
}

TEST(SelfDescription, ShortAndFullFormsOnTheWire) {
  PeerDescription self;
  self.peer_id = 0xABCDEF;
  self.capabilities = 1 | 8;
  self.port = 59966;
  self.device_name = "caf\xE9";  // a Latin-1 host name: bytes to the system
  self.user_name = "ann";
  // kUnknown is included because it goes out as SYSTEM_TYPE_UNSPECIFIED, the same value the short
  // form carries, and must still read back as kUnknown.
  for (PeerSystem system :
       {PeerSystem::kLinux, PeerSystem::kWindows, PeerSystem::kMacOS, PeerSystem::kUnknown}) {
    self.system = system;
    const auto brief = SelfDescriptionToWire(self, SelfDescriptionForm::kShort);
    EXPECT_EQ(brief.peer_id(), 0xABCDEFu);
    EXPECT_EQ(brief.capabilities(), 1u | 8u);
    EXPECT_EQ(brief.port(), 59966u);
    EXPECT_EQ(brief.system_type(), clipboardsync::SYSTEM_TYPE_UNSPECIFIED);
    // The short form leaves names and system unset, which RecordPeerDescription takes as "no
    // change", so it does not wipe what an earlier full form supplied.
    EXPECT_TRUE(brief.device_name().empty() && brief.user_name().empty());

    const auto full = SelfDescriptionToWire(self, SelfDescriptionForm::kFull);
    EXPECT_EQ(full.peer_id(), 0xABCDEFu);
    EXPECT_EQ(full.system_type(), PeerSystemToWire(system));
    EXPECT_EQ(full.device_name(), "caf" + kReplacement);
    EXPECT_EQ(full.user_name(), "ann");
    // What a peer reads back is what was described (names repaired).
    clipboardsync::PeerInfo received;
    // The strict parser succeeds only because the Latin-1 device name was repaired before sending.
    // As that repair loses the original byte, the name is not among the fields compared with self
    // below.
    ASSERT_TRUE(received.ParseFromString(full.SerializeAsString()));
    const PeerDescription back = PeerDescriptionFromWire(received);
    EXPECT_EQ(back.system, system);
    EXPECT_EQ(back.capabilities, self.capabilities);
    EXPECT_EQ(back.port, self.port);
  }
}

}  // namespace
}  // namespace zelko
