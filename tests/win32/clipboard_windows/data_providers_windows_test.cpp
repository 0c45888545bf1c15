// The providers that serve the bodies of another program's virtual files to peers, over the
// real memory calls.

#include "win32/clipboard_windows/data_providers_windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using namespace zelko;

namespace {

// Checks reads from a provider over a global memory block, first against a table of offsets and
// lengths and then with no block at all. Block copies a string into movable memory without a
// terminator, so the provider is expected to report exactly the 10 bytes given. One provider
// serves every row, so no read may depend on the one before it.
HGLOBAL Block(std::string_view bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
  GlobalUnlock(block);
  return block;
}

// A memory block reads as a file does: up to its end, and nothing from there on.
TEST(HGLOBALDataProvider, ReadsEndAtTheBlocksEnd) {
  // Added to any positive offset this overflows, yet a read of kMax bytes at 6 must still give the
  // 4 bytes left.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t offset, length;
    int status;
    // No value means the callback gets no data, which differs from the empty string of a
    // successful read of nothing.
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"inside", 2, 3, kReadOk, "234"},
      {"the whole block", 0, 10, kReadOk, "0123456789"},
      {"running past the end", 8, 4, kReadOk, "89"},
      {"running far past the end", 6, kMax, kReadOk, "6789"},
      {"at the end", 10, 4, kReadOk, ""},
      {"past the end", 20, 4, kReadOk, ""},
      {"far past the end", kMax, kMax, kReadOk, ""},
      {"zero length", 5, 0, kReadOk, ""},
      {"-1 (no position of its own)", -1, 4, kReadBadRange, std::nullopt},
      {"negative length", 0, -1, kReadBadRange, std::nullopt},
  };
  auto provider = std::make_shared<HGLOBALDataProvider>(Block("0123456789"));
  ASSERT_EQ(provider->size(), 10);
  for (const auto& c : cases) {
    int calls = 0, status = 0;
    std::optional<Bytes> data;
    provider->AsyncReadData(c.offset, c.length, [&](int s, std::optional<Bytes> d) {
      ++calls;
      status = s;
      data = std::move(d);
    });
    EXPECT_EQ(calls, 1) << c.name;  // answered before the call returns
    EXPECT_EQ(status, c.status) << c.name;
    // Stops on a mismatch, because the comparison below dereferences c.data.
    ASSERT_EQ(data.has_value(), c.data.has_value()) << c.name;
    if (data) {
      EXPECT_EQ(std::string(data->begin(), data->end()), *c.data) << c.name;
    }
  }

  // The range itself is valid here, so the status must name the failed lock and not a bad range.
  auto empty = std::make_shared<HGLOBALDataProvider>(nullptr);
  int status = 0;
  empty->AsyncReadData(0, 4, [&](int s, const std::optional<Bytes>&) { status = s; });
  EXPECT_EQ(status, kReadLockFailed);
}

}  // namespace
