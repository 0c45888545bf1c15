/*
 * Checks how local paths become a file list and how received names are split or refused. The
 * fixture tests build a small tree in a temporary folder, pass paths to ReadLocalFileList with the
 * fixture's pool, and compare names, order and metadata; some also read content back through an
 * entry's provider. The last test works on strings alone and needs neither disk nor pool.
 */
#include "clipboard/file_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "common/path_text.h"
#include "temp_dir.h"

using namespace zelko;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test lists it or reads its size.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Names(const CBFileList& list) {
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.rel);
  return names;
}

// Turns the asynchronous read into a blocking one. The lambda captures the promise by reference,
// which relies on get() waiting for it; a callback that never comes hangs the test. Missing data
// becomes empty bytes, so the caller's comparison fails instead of dereferencing nothing.
Bytes ReadAll(const std::shared_ptr<DataProvider>& provider, std::int64_t offset,
              std::int64_t length) {
  std::promise<Bytes> result;
  provider->AsyncReadData(offset, length, [&](int status, const std::optional<Bytes>& data) {
    EXPECT_EQ(status, kReadOk);
    result.set_value(data.value_or(Bytes{}));
  });
  return result.get_future().get();
}

class FileListTest : public ::testing::Test {
 protected:
  // Must stay declared before pool_, which binds to the object it owns; members are initialised in
  // declaration order.
  std::unique_ptr<ThreadPool> pool_holder_ = std::make_unique<ThreadPool>(2);
  ThreadPool& pool_ = *pool_holder_;
  zelko::testing::TempDir dir_;
};

}  // namespace

TEST_F(FileListTest, OneFileGivesItsNameSizeTimesAndAProvider) {
  const fs::path file = dir_.path() / "A" / PathFromUtf8("notes é.txt");
  WriteFile(file, "0123456789");
  // The file clock may have another epoch than the system clock, so the time is converted first
  // and then cut to whole seconds, the unit the entry is compared in.
  const auto written = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch());
  auto list = ReadLocalFileList(pool_, {file});
  ASSERT_EQ(list.size(), 1u);
  const auto& e = list[0];
  EXPECT_EQ(e.rel, "notes é.txt");
  EXPECT_EQ(e.size, 10u);
  EXPECT_FALSE(e.is_directory);
  EXPECT_TRUE(e.random_access);
  EXPECT_EQ(e.last_write_time, written.count());
  EXPECT_EQ(e.attributes & kFileAttributeDirectory, 0u);
  ASSERT_TRUE(e.provider);
  // Asks for 4 bytes at offset 8 of a 10-byte file: the read succeeds with the 2 that are left.
  const Bytes tail = ReadAll(e.provider, 8, 4);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "89");
}

TEST_F(FileListTest, FoldersListTheirItemsBeforeSubFolderContentsWithBackslashes) {
  const fs::path sub = dir_.path() / "sub";
  WriteFile(sub / "inner" / "f.txt", "x");
  WriteFile(dir_.path() / "top.txt", "y");
  auto list = ReadLocalFileList(pool_, {sub, dir_.path() / "top.txt"});
  // Both given paths come first, then what sub holds, then what inner holds. A depth-first walk
  // would put sub\inner ahead of top.txt.
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"sub", "top.txt", "sub\\inner", "sub\\inner\\f.txt"}));
  EXPECT_TRUE(list[0].is_directory);
  EXPECT_FALSE(list[0].provider);
  EXPECT_EQ(list[0].attributes & kFileAttributeDirectory, kFileAttributeDirectory);
  EXPECT_TRUE(list[3].provider);

  // A folder's own items (files and folders) come before anything inside its sub-folders.
  WriteFile(sub / "z.txt", "z");
  WriteFile(sub / "inner" / "deeper" / "d.txt", "d");
  list = ReadLocalFileList(pool_, {sub});
  auto names = Names(list);
  // A name that is not found yields names.size(), past every real index, so a missing left-hand
  // name fails its comparison. Only order across levels is compared, since directory iteration
  // order is unspecified.
  auto at = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  EXPECT_EQ(names.size(), 6u);
  EXPECT_LT(at("sub\\z.txt"), at("sub\\inner\\f.txt"));
  EXPECT_LT(at("sub\\inner\\deeper"), at("sub\\inner\\deeper\\d.txt"));
  EXPECT_LT(at("sub\\inner\\f.txt"), at("sub\\inner\\deeper\\d.txt"));
}

TEST_F(FileListTest, ListsStopAt256Entries) {
  const fs::path big = dir_.path() / "big";
  for (int i = 0; i < 300; ++i) WriteFile(big / ("f" + std::to_string(i)), "");
  auto list = ReadLocalFileList(pool_, {big});
  // The folder's own entry takes one of the slots: 300 files and the folder make 301 candidates
  // for the limit.
  ASSERT_EQ(list.size(), kMaxFileListEntries);
  EXPECT_EQ(list[0].rel, "big");
  // The limit also holds when the paths are given one by one instead of found in a folder.
  std::vector<fs::path> many;
  for (int i = 0; i < 300; ++i) many.push_back(big / ("f" + std::to_string(i)));
  EXPECT_EQ(ReadLocalFileList(pool_, many).size(), kMaxFileListEntries);
}

TEST_F(FileListTest, PathsOutsideTheRootOrMissingAreSkipped) {
  WriteFile(dir_.path() / "a" / "1.txt", "1");
  WriteFile(dir_.path() / "b" / "2.txt", "2");
  WriteFile(dir_.path() / "a" / "deep" / "3.txt", "3");
  // Names are relative to a, the folder of the first path. The missing file and the one under b
  // drop out without ending the list, and deep\3.txt gets no separate entry for deep.
  auto list =
      ReadLocalFileList(pool_, {dir_.path() / "a" / "1.txt", dir_.path() / "a" / "gone.txt",
                                dir_.path() / "b" / "2.txt", dir_.path() / "a" / "deep" / "3.txt"});
  EXPECT_EQ(Names(list), (std::vector<std::string>{"1.txt", "deep\\3.txt"}));
  EXPECT_TRUE(ReadLocalFileList(pool_, {dir_.path() / "none"}).empty());
  // A folder named with a trailing slash is the folder itself.
  EXPECT_EQ(Names(ReadLocalFileList(pool_, {fs::path((dir_.path() / "b").string() + "/")})),
            (std::vector<std::string>{"b", "b\\2.txt"}));
}

TEST_F(FileListTest, LinksInsideACopiedFolderAreFollowedOnlyWithinIt) {
  const fs::path tree = dir_.path() / "tree";
  WriteFile(dir_.path() / "outside" / "secret.txt", "secret");
  WriteFile(tree / "real" / "a.txt", "a");
  std::error_code no_links;
  // This first link decides whether the test can run; the later calls throw on failure. Relative
  // targets resolve from the link's own folder, so this one leads out of tree.
  fs::create_symlink("../outside/secret.txt", tree / "link_out", no_links);
  if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
  fs::create_directory_symlink(dir_.path() / "outside", tree / "dirlink_out");
  fs::create_symlink("real/a.txt", tree / "link_in");
  fs::create_directory_symlink("real", tree / "dirlink_in");
  fs::create_symlink("nowhere", tree / "dangling");
  fs::create_directory_symlink("tree", dir_.path() / "copied_link");

  // Sorted because the order of siblings in a directory is unspecified.
  auto sorted_names = [](const CBFileList& list) {
    auto names = Names(list);
    std::sort(names.begin(), names.end());
    return names;
  };
  // A copied folder, and a copied link to it (read as the user sees it): the same tree.
  for (const std::string top : {"tree", "copied_link"}) {
    auto list = ReadLocalFileList(pool_, {dir_.path() / top});
    // link_out, dirlink_out and dangling are absent. Links that stay inside keep their own names,
    // and dirlink_in is walked like a folder, so a.txt appears under it as well as under real.
    EXPECT_EQ(sorted_names(list),
              (std::vector<std::string>{top, top + "\\dirlink_in", top + "\\dirlink_in\\a.txt",
                                        top + "\\link_in", top + "\\real", top + "\\real\\a.txt"}));
    for (const auto& e : list) {
      if (e.rel != top + "\\link_in") continue;
      EXPECT_FALSE(e.is_directory);
      ASSERT_TRUE(e.provider);
      EXPECT_EQ(ReadAll(e.provider, 0, 10), Bytes{'a'});
    }
  }
  // A copied link is followed wherever it points.
  auto top_link = ReadLocalFileList(pool_, {tree / "link_out"});
  // The very link left out above is listed here, because it was named directly and not met while
  // walking a folder.
  ASSERT_EQ(top_link.size(), 1u);
  ASSERT_TRUE(top_link[0].provider);
  const Bytes secret = ReadAll(top_link[0].provider, 0, 10);
  EXPECT_EQ(std::string(secret.begin(), secret.end()), "secret");
}

TEST(ReceivedNames, UnsafeComponentsAreRefused) {
  // Joins count one-letter components: deep(129) is only 257 bytes long, so depth alone can refuse
  // it.
  auto deep = [](std::size_t count) {
    std::string name = "a";
    for (std::size_t i = 1; i < count; ++i) name += "\\a";
    return name;
  };
  // 20 components of 200 bytes, then what is left of `bytes`.
  auto long_name = [](std::size_t bytes) {
    // Twenty components and their separators take 4020 bytes, leaving 76 for the last one at 4096.
    // That is 21 components of at most 200 bytes, so only the total length is at its bound.
    std::string name;
    while (name.size() < bytes) {
      if (!name.empty()) name += '\\';
      name.append(std::min<std::size_t>(200, bytes - name.size()), 'x');
    }
    return name;
  };
  // Splits at backslashes with no checks, to build the expected parts of a long name. Starting
  // with one empty part gives the first characters a place to go.
  auto split = [](const std::string& name) {
    std::vector<std::string> parts(1);
    for (char c : name) {
      if (c == '\\') {
        parts.emplace_back();
      } else {
        parts.back() += c;
      }
    }
    return std::optional(parts);
  };
  // No parts means the whole name is refused, even if just one component is bad. The name with a
  // NUL passes its length explicitly, as the literal would otherwise end at "a".
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> parts;
  } cases[] = {
      {"a.txt", std::vector<std::string>{"a.txt"}},
      {"dir\\sub\\b", std::vector<std::string>{"dir", "sub", "b"}},
      {"..\\..\\x", std::nullopt},
      {"a\\..\\..\\b", std::nullopt},
      {"a\\.\\b", std::nullopt},
      {"\\abs", std::nullopt},
      {"a\\\\b", std::nullopt},
      {"a\\", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"a/../../etc", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"...", std::vector<std::string>{"..."}},
      // Bounds: a component of 255 bytes, a depth of 128, a name of 4096 bytes, and one over.
      {std::string(255, 'c'), std::vector<std::string>{std::string(255, 'c')}},
      {std::string(256, 'c'), std::nullopt},
      {"d\\" + std::string(256, 'c') + "\\e", std::nullopt},
      {deep(128), std::vector<std::string>(128, "a")},
      {deep(129), std::nullopt},
      {long_name(4096), split(long_name(4096))},
      {long_name(4097), std::nullopt},
  };
  // An optional with a value never equals an empty one, so a wrongly accepted name fails just as a
  // wrong split does.
  for (const auto& c : cases) EXPECT_EQ(SplitReceivedName(c.name), c.parts) << c.name;
  EXPECT_EQ(ToWireRelativeName("a/b/c"), "a\\b\\c");
}
