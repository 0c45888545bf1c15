#include "clipboard/received_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "clipboard/fake_remote_reader.h"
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

}  // namespace

TEST(CheckReceivedList, HostileAndConflictingNamesAreDropped) {
  auto reader = std::make_shared<FakeRemoteReader>();
  auto items = CheckReceivedList(
      {Folder("d"), File("d\\f", 1, "k1", reader), File("..\\..\\x", 1, "k2", reader),
       File("a\\..\\..\\b", 1, "k3", reader), File("d\\f", 1, "k4", reader),
       File("d\\f\\below", 1, "k5", reader), File("e\\g", 1, "k6", reader), Folder("d")});
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item.entry.access_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "k1", "k6"}));
  EXPECT_EQ(TopLevelNames(items), (std::vector<std::string>{"d", "e"}));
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
}

TEST(FetchReceivedList, WritesBodiesInsideTheFolderOnly) {
  zelko::testing::TempDir dir;
  auto reader = std::make_shared<FakeRemoteReader>();
  const Bytes big = PatternBytes(9 * 1024 * 1024 + 17);  // several reads
  reader->Add("big", big);
  reader->Add("small", PatternBytes(5, 2));
  auto items =
      CheckReceivedList({Folder("top"), File("top\\big.bin", big.size(), "big", reader),
                         File("..\\..\\x", 5, "small", reader), File("empty", 0, "", nullptr),
                         File("top\\a\\..\\..\\..\\b", 5, "small", reader)});
  const fs::path target = dir.path() / "cache" / "1";
  ASSERT_TRUE(FetchReceivedList(items, target, std::chrono::seconds(5)));
  EXPECT_EQ(ReadFile(target / "top" / "big.bin"), big);
  EXPECT_TRUE(fs::exists(target / "empty"));
  EXPECT_LE(reader->max_length(), kMaxRemoteReadLength);
  // Only what the list names exists: nothing beside or above the folder.
  std::vector<std::string> found;
  for (const auto& p : fs::recursive_directory_iterator(dir.path()))
    found.push_back(fs::relative(p.path(), dir.path()).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"cache", "cache/1", "cache/1/empty", "cache/1/top",
                                             "cache/1/top/big.bin"}));

  auto failing = std::make_shared<FakeRemoteReader>();
  failing->SetMode(FakeRemoteReader::Mode::kFail);
  EXPECT_FALSE(FetchReceivedList(
      CheckReceivedList({File("ok", 0, "k0", nullptr), File("f", 10, "k", failing)}),
      dir.path() / "cache" / "2", std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "2")) << "a failed fetch leaves no partial files";
  // An existing folder is never written into.
  EXPECT_FALSE(FetchReceivedList(items, target, std::chrono::seconds(5)));
}
