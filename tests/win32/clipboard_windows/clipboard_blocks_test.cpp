// The clipboard blocks taken apart by the reader, as other programs may make them: cut short,
// with counts and offsets that promise more than the block holds.

#include "win32/clipboard_windows/clipboard_blocks.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zelko;

namespace {

// Builds a drop list: a 20-byte header with the paths' offset at byte 0 and the wide flag at byte
// 16, then the paths. They are stored from byte 20 whatever `offset` says, so a case can announce
// a wrong place, and no final zero is added.
std::vector<std::uint8_t> Drop(std::uint32_t offset, std::uint32_t wide, std::wstring_view paths) {
  std::vector<std::uint8_t> block(20 + paths.size() * 2, 0);
  std::memcpy(&block[0], &offset, 4);
  std::memcpy(&block[16], &wide, 4);
  std::memcpy(block.data() + 20, paths.data(), paths.size() * 2);
  return block;
}

TEST(ClipboardBlocks, DropListsAreReadWithinTheirBlock) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zeros inside the literals. A last path without its zero is dropped,
  // not returned in part.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    std::optional<std::vector<std::wstring>> paths;
  } cases[] = {
      {"two paths", Drop(20, 1, L"C:\\a\\x\0C:\\a\\y\0\0"sv),
       std::vector<std::wstring>{L"C:\\a\\x", L"C:\\a\\y"}},
      {"last path cut off", Drop(20, 1, L"C:\\a\\x\0C:\\a"sv),
       std::vector<std::wstring>{L"C:\\a\\x"}},
      {"offset beyond the block", Drop(4000, 1, L"C:\\x\0\0"sv), std::nullopt},
      {"offset inside the header", Drop(4, 1, L"C:\\x\0\0"sv), std::nullopt},
      {"shorter than the header", std::vector<std::uint8_t>(19, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDropList(c.block, 256), c.paths) << c.what;

  // ANSI lists give the same paths; the count is capped.
  std::vector<std::uint8_t> ansi(20, 0);
  // Only the offset is set; the wide flag stays 0, which marks the paths as single-byte text.
  ansi[0] = 20;
  // The length is given because the view would otherwise end at the first zero: 6 + 1 + 6 + 2 =
  // 15.
  for (char ch : std::string_view("C:\\a\\x\0C:\\a\\y\0\0", 15))
    ansi.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(ParseDropList(ansi, 256), (std::vector<std::wstring>{L"C:\\a\\x", L"C:\\a\\y"}));
  EXPECT_EQ(ParseDropList(ansi, 1)->size(), 1u);
}

TEST(ClipboardBlocks, DescriptorsYieldNoMoreItemsThanTheBlockHolds) {
  std::vector<std::uint8_t> block(4 + 3 * kFileDescriptorWideSize, 0);
  // Five records are announced, but the block has room for three.
  const std::uint32_t announced = 5;
  std::memcpy(block.data(), &announced, 4);
  const std::wstring name(300, L'n');  // longer than a record's name field
  // Fills all 260 characters of the name field and leaves no zero, so the reader must stop at the
  // field's end.
  std::memcpy(block.data() + 4 + 72, name.data(), 260 * 2);
  const std::uint32_t flags = kFdFileSize, high = 1, low = 2;
  std::memcpy(block.data() + 4, &flags, 4);
  std::memcpy(block.data() + 4 + 64, &high, 4);
  std::memcpy(block.data() + 4 + 68, &low, 4);
  auto items = ParseFileGroupDescriptor(block, true, 256);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name.size(), 260u);
  EXPECT_EQ(items[0].size_high, 1u);
  EXPECT_EQ(items[0].size_low, 2u);
  EXPECT_EQ(ParseFileGroupDescriptor(block, true, 2).size(), 2u);
  // One byte short of a single record.
  block.resize(4 + kFileDescriptorWideSize - 1);
  EXPECT_TRUE(ParseFileGroupDescriptor(block, true, 256).empty());
}

TEST(ClipboardBlocks, TextEndsAtTheFirstZero) {
  const std::uint8_t ab[] = {'a', 0, 'b', 0, 0, 0, 'c', 0};
  EXPECT_EQ(WideTextFromBlock(ab), L"ab");
  // The lone third byte is half a character and is ignored.
  const std::uint8_t odd[] = {'a', 0, 'b'};
  EXPECT_EQ(WideTextFromBlock(odd), L"a");
  const std::uint8_t bytes[] = {'x', 'y', 0, 'z'};
  EXPECT_EQ(BytesUpToNul(bytes), "xy");
}

}  // namespace
