#include "clipboard/received_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "clipboard/clipboard_log_names.h"
#include "clipboard/fake_remote_reader.h"
#include "clipboard/file_list.h"
#include "support/log_capture.h"
#include "temp_dir.h"

using namespace zelko;
using zelko::testing::FakeRemoteReader;
using zelko::testing::PatternBytes;
namespace fs = std::filesystem;

namespace {

CBRemoteFileEntry File(const std::string& rel, std::uint64_t size, const std::string& key,
                       std::shared_ptr<CBRemoteDataReader> reader) {
  CBRemoteFileEntry e;
  e.rel = rel;
  e.size = size;
  e.random_access = true;
  e.access_key = key;
  e.reader = std::move(reader);
  return e;
}

CBRemoteFileEntry Folder(const std::string& rel) {
  CBRemoteFileEntry e;
  e.rel = rel;
  e.is_directory = true;
  return e;
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Keys(const ReceivedList& list) {
  std::vector<std::string> keys;
  for (const auto& e : list.entries) keys.push_back(e.access_key);
  return keys;
}

// `count` components of one letter: a name of 2 × count - 1 bytes.
std::string Deep(std::size_t count) {
  std::string name = "a";
  for (std::size_t i = 1; i < count; ++i) name += "\\a";
  return name;
}

// A name of exactly `bytes` bytes in components of at most 200 bytes.
std::string Long(std::size_t bytes) {
  std::string name;
  while (name.size() < bytes) {
    if (!name.empty()) name += '\\';
    name.append(std::min<std::size_t>(200, bytes - name.size()), 'x');
  }
  return name;
}

std::vector<std::string> FilesUnder(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& p : fs::recursive_directory_iterator(dir))
    found.push_back(fs::relative(p.path(), dir).generic_string());
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

TEST(CheckReceivedList, EachBoundHoldsAtItsLimitAndRefusesJustOver) {
  constexpr std::uint64_t kTooBig = kMaxReceivedFileSize + 1;
  struct Case {
    std::string name;
    std::uint64_t size;
    bool kept;
  } cases[] = {
      {Long(kMaxReceivedNameBytes), 1, true},
      {Long(kMaxReceivedNameBytes + 1), 1, false},
      {std::string(kMaxReceivedComponentBytes, 'c'), 1, true},
      {std::string(kMaxReceivedComponentBytes + 1, 'c'), 1, false},
      {"d\\" + std::string(kMaxReceivedComponentBytes + 1, 'c'), 1, false},
      {Deep(kMaxReceivedDepth), 1, true},
      {Deep(kMaxReceivedDepth + 1), 1, false},
      {"size", kMaxReceivedFileSize, true},
      {"size", kTooBig, false},
      {"size", static_cast<std::uint64_t>(std::int64_t{-1}), false},  // negative on the wire
  };
  for (const auto& c : cases) {
    auto list = CheckReceivedList({File(c.name, c.size, "k", nullptr)});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->entries.size(), c.kept ? 1u : 0u) << c.name.size() << " bytes, size " << c.size;
  }

  // Entries: refused whole just over the bound.
  std::vector<CBRemoteFileEntry> many;
  for (std::size_t i = 0; i < kMaxReceivedEntries; ++i)
    many.push_back(File(std::to_string(i), 1, "k", nullptr));
  auto at_limit = CheckReceivedList(many);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->entries.size(), kMaxReceivedEntries);
  many.push_back(File("one more", 1, "k", nullptr));
  EXPECT_FALSE(CheckReceivedList(many));

  // Nodes, implied folders included: only the nodes an entry adds count against the bound.
  static_assert(kMaxReceivedNodes % 3 == 2);
  std::vector<CBRemoteFileEntry> deep;
  for (std::size_t i = 0; i < kMaxReceivedNodes / 3; ++i)
    deep.push_back(File(std::to_string(i) + "\\a\\b", 1, std::to_string(i), nullptr));
  deep.push_back(File("y\\z", 1, "at the bound", nullptr));  // 2 more: exactly at the bound
  deep.push_back(File("x", 1, "over", nullptr));             // 1 more: one too many
  deep.push_back(Folder("0"));                               // names an implied folder: fits
  auto bounded = CheckReceivedList(deep);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->entries.size(), kMaxReceivedNodes / 3 + 2);
  EXPECT_EQ(bounded->entries[bounded->entries.size() - 2].access_key, "at the bound");
  EXPECT_TRUE(bounded->entries.back().is_directory);
  EXPECT_EQ(bounded->nodes.size(), kMaxReceivedNodes + 1);  // with the list's own folder
}

TEST(CheckReceivedList, HugeHostileInputsAreRefusedCheaply) {
  // 20,001 components in one 40 KB name; a list of a million entries.
  auto one = CheckReceivedList({File(Deep(20001), 1, "k", nullptr)});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
  std::vector<CBRemoteFileEntry> million(1000000, File("f", 1, "k", nullptr));
  EXPECT_FALSE(CheckReceivedList(million));
}

TEST(CheckReceivedList, HostileAndConflictingNamesAreDroppedWithOneEscapedLogLine) {
  SetClipboardLogNames("ClipboardListenerWindows", "ClipboardInstanceWindows");
  zelko::testing::LogCapture log;
  auto reader = std::make_shared<FakeRemoteReader>();
  auto list =
      CheckReceivedList({Folder("d"), File("d\\f", 1, "k1", reader),
                         File("forged\n[E] line", kMaxReceivedFileSize + 1, "k2", reader),
                         File("..\\..\\x", 1, "k3", reader), File("d\\f", 1, "k4", reader),
                         File("d\\f\\below", 1, "k5", reader), File("e\\g", 1, "k6", reader),
                         Folder("d"), Folder("e"), File("a\\..\\..\\b", 1, "k7", reader)});
  ASSERT_TRUE(list);
  // The folder "e" only implied by "e\g" takes the entry that names it; a second "d" does not.
  EXPECT_EQ(Keys(*list), (std::vector<std::string>{"", "k1", "k6", ""}));
  EXPECT_EQ(list->TopLevelNames(), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(list->PathOf(list->entry_nodes[2]), (std::vector<std::string>{"e", "g"}));
  EXPECT_EQ(list->nodes[list->entry_nodes[3]].entry, 3);

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[warning] ClipboardInstanceWindows: refused 6 of 10 received entries (2 bad names, 1 "
            "bad size, 3 duplicates or below a file); first \"forged\\n[E] line\"");
}

TEST(ReadRemoteRange, FailuresAndStallsGiveNothingWithinTheDeadline) {
  FakeRemoteReader reader;
  const Bytes body = PatternBytes(100);
  reader.Add("k", body);
  auto data = ReadRemoteRange(reader, "k", 90, 20, std::chrono::seconds(5));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Bytes(body.begin() + 90, body.end()));
  EXPECT_FALSE(ReadRemoteRange(reader, "unknown", 0, 10, std::chrono::seconds(5)));
  reader.SetMode(FakeRemoteReader::Mode::kFail);
  EXPECT_FALSE(ReadRemoteRange(reader, "k", 0, 10, std::chrono::seconds(5)));
  reader.SetMode(FakeRemoteReader::Mode::kStall);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadRemoteRange(reader, "k", 0, 10, std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(ReadRemoteRange(reader, "k", 0, 10, std::chrono::minutes(10), &cancel));
}

TEST(FetchReceivedList, WritesBodiesInsideTheFolderOnly) {
  zelko::testing::TempDir dir;
  auto reader = std::make_shared<FakeRemoteReader>();
  const Bytes big = PatternBytes(9 * 1024 * 1024 + 17);  // several reads
  reader->Add("big", big);
  reader->Add("small", PatternBytes(5, 2));
  auto list =
      CheckReceivedList({Folder("top"), File("top\\big.bin", big.size(), "big", reader),
                         File("..\\..\\x", 5, "small", reader), File("empty", 0, "", nullptr),
                         File("top\\a\\..\\..\\..\\b", 5, "small", reader),
                         File("implied\\small", 5, "small", reader)});
  ASSERT_TRUE(list);
  const fs::path target = dir.path() / "cache" / "1";
  ASSERT_TRUE(FetchReceivedList(*list, target, {}));
  EXPECT_EQ(ReadFile(target / "top" / "big.bin"), big);
  EXPECT_EQ(ReadFile(target / "implied" / "small"), PatternBytes(5, 2));
  EXPECT_LE(reader->max_length(), kMaxRemoteReadLength);
  // Only what the list names exists: nothing beside or above the folder.
  EXPECT_EQ(
      FilesUnder(dir.path()),
      (std::vector<std::string>{"cache", "cache/1", "cache/1/empty", "cache/1/implied",
                                "cache/1/implied/small", "cache/1/top", "cache/1/top/big.bin"}));
  // An existing folder is never written into.
  EXPECT_FALSE(FetchReceivedList(*list, target, {}));
}

TEST(FetchReceivedList, AFailedFetchLeavesNoPartialFolder) {
  zelko::testing::TempDir dir;
  const Bytes body = PatternBytes(9 * 1024 * 1024);  // three reads
  struct Case {
    const char* what;
    std::function<void(FakeRemoteReader&)> setup;
    std::uint64_t declared;
    FetchLimits limits;
  } cases[] = {
      {"peer fails",
       [](FakeRemoteReader& r) { r.SetMode(FakeRemoteReader::Mode::kFail); },
       body.size(),
       {}},
      {"short reply mid-file", [](FakeRemoteReader& r) { r.SetReplyCut(1000); }, body.size(), {}},
      {"empty reply before the end",
       [](FakeRemoteReader& r) { r.SetReplyCut(0); },
       body.size(),
       {}},
      {"body shorter than declared", [](FakeRemoteReader&) {}, body.size() + 1, {}},
      // Each read is well within its own deadline, the whole fetch is not.
      {"overall deadline",
       [](FakeRemoteReader& r) { r.SetDelay(std::chrono::milliseconds(300)); },
       body.size(),
       {std::chrono::seconds(5), std::chrono::milliseconds(500), nullptr}},
      {"more than the free space", [](FakeRemoteReader&) {}, kMaxReceivedFileSize, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto reader = std::make_shared<FakeRemoteReader>();
    reader->Add("k", body);
    c.setup(*reader);
    auto list = CheckReceivedList(
        {File("first", 5, "k", reader), Folder("d"), File("d\\f", c.declared, "k", reader)});
    ASSERT_TRUE(list);
    const fs::path target = dir.path() / std::to_string(++n);
    EXPECT_FALSE(FetchReceivedList(*list, target, c.limits)) << c.what;
    EXPECT_FALSE(fs::exists(target)) << c.what << ": a failed fetch leaves no partial files";
    if (c.declared == kMaxReceivedFileSize) {
      EXPECT_EQ(reader->calls(), 0) << c.what;
    }
  }
}
