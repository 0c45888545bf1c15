/*
 * Runs a table of addresses through IsWebAddress and compares each verdict with the one its row
 * expects, so a new rule is pinned by adding a row.
 */
#include "update/web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace zelko {
namespace {

TEST(WebAddress, OnlyHttpAndHttpsWithAHostAreOpened) {
  // The row with a zero byte builds it from an explicit length, since a plain literal would end
  // there. The last row is over the limit because its prefix comes on top of kMaxWebAddressBytes
  // letters.
  struct Case {
    std::string address;
    bool opened;
  } cases[] = {
      {"https://zelko.example/releases/1.0.3", true},
      {"http://zelko.example", true},
      {"HTTPS://zelko.example/notes?v=1#top", true},
      {"hTtP://10.0.0.1:8080/x", true},
      {"https://[::1]/notes", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>", false},
      {"ftp://zelko.example/", false},
      {"smb://host/share", false},
      {"zelko-helper://run", false},
      {"/usr/bin/xterm", false},
      {"https:zelko.example", false},  // no "//": browsers disagree on what this names
      {"https:///path", false},
      {"https://", false},
      {"https://user@zelko.example/", false},
      {"https://evil.example\\@zelko.example/", false},
      {" https://zelko.example", false},
      {"https://zelko.example/\nfile:///etc/passwd", false},
      {"https://zelko.example/a b", false},
      {"https://zelko.example/\x7f", false},
      {"https" + std::string("\0", 1) + "://x", false},
      {"httpss://zelko.example", false},
      {"", false},
      {"https://zelko.example/" + std::string(kMaxWebAddressBytes, 'a'), false},
  };
  for (const auto& c : cases) {
    // The failure message is cut to 60 bytes for the sake of the oversized row.
    EXPECT_EQ(IsWebAddress(c.address), c.opened) << c.address.substr(0, 60);
  }
}

}  // namespace
}  // namespace zelko
