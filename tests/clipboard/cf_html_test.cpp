/*
 * Checks the two halves of the CF_HTML format, a text header of byte offsets followed by markup:
 * WrapCfHtml, which builds it, and StripCfHtml, which reads it back. The wrapping tests read the
 * offsets out of the result and cut the text at them, so an offset that is off by one byte shows
 * at once. The stripping tests pass headers written by hand, from well-formed to contradictory,
 * and compare the exact text that comes back.
 */
#include "clipboard/cf_html.h"

#include <gtest/gtest.h>

#include <regex>

using namespace zelko;

namespace {

// Returns the first run of digits after `name:`, so a header field wins over the same words later
// in the markup. A negative value such as -1 does not match. The EXPECT lets the code run on
// without a match, and stoul then throws on the empty string, which also fails the test.
std::size_t Field(const std::string& text, const std::string& name) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(name + ":(\\d+)"))) << name;
  return std::stoul(m[1]);
}

}  // namespace

TEST(CfHtml, WrappedOffsetsPointAtTheMarkupInUtf8Bytes) {
  // One input is bare markup, the other a whole document with an upper-case BODY that has
  // attributes. Both hold characters of more than one byte in UTF-8, so offsets counted in
  // characters would miss their marks.
  for (const std::string& html :
       {std::string("<b>Grüße – 日本</b>"),
        std::string("<html><head><meta charset=\"utf-8\"></head><BODY class=x>"
                    "<p>ä</p></BODY></html>")}) {
    const std::string wrapped = WrapCfHtml(html);
    const std::size_t start_html = Field(wrapped, "StartHTML"),
                      end_html = Field(wrapped, "EndHTML");
    const std::size_t start_frag = Field(wrapped, "StartFragment"),
                      end_frag = Field(wrapped, "EndFragment");
    EXPECT_EQ(wrapped.substr(0, 12), "Version:0.9\r");
    EXPECT_EQ(end_html, wrapped.size());
    EXPECT_EQ(wrapped.substr(start_html, 1), "<");
    // The start marker is 20 bytes long and ends where the fragment begins; the end marker is 18
    // bytes long and begins where the fragment ends.
    EXPECT_EQ(wrapped.substr(start_frag - 20, 20), "<!--StartFragment-->");
    EXPECT_EQ(wrapped.substr(end_frag, 18), "<!--EndFragment-->");
    const std::string fragment = wrapped.substr(start_frag, end_frag - start_frag);
    EXPECT_NE(html.find(fragment), std::string::npos) << fragment;
    // Exactly one of the two words must be in the fragment. An empty fragment would pass the find
    // above, but it lacks both words and fails here.
    EXPECT_NE(fragment.find("ä") == std::string::npos, fragment.find("Grüße") == std::string::npos);
    // Stripping gives markup that holds the original body without any header.
    const std::string stripped = StripCfHtml(wrapped);
    EXPECT_EQ(stripped.find("Version:"), std::string::npos);
    EXPECT_NE(stripped.find(fragment), std::string::npos);
  }
}

TEST(CfHtml, StripTakesTheDeclaredRangeOrLeavesPlainMarkupAlone) {
  EXPECT_EQ(StripCfHtml("<p>plain</p>"), "<p>plain</p>");
  // A Windows header with only the fragment given (StartHTML -1).
  const std::string body =
      "<html><body><!--StartFragment--><i>x</i><!--EndFragment--></body></html>";
  // The zeros only hold the place of the offsets, so that the header has its final size, 89 bytes,
  // before they are known. `<i>` is at 32 in the body and the end marker at 40, which gives 121
  // and 129. Padding to ten digits keeps the size when the real values go in.
  std::string header =
      "Version:1.0\r\nStartHTML:-1\r\nEndHTML:-1\r\nStartFragment:0000000000\r\nEndFragment:"
      "0000000000\r\n";
  const std::size_t start = header.size() + body.find("<i>");
  const std::size_t end = header.size() + body.find("<!--End");
  header = "Version:1.0\r\nStartHTML:-1\r\nEndHTML:-1\r\nStartFragment:" +
           std::string(10 - std::to_string(start).size(), '0') + std::to_string(start) +
           "\r\nEndFragment:" + std::string(10 - std::to_string(end).size(), '0') +
           std::to_string(end) + "\r\n";
  EXPECT_EQ(StripCfHtml(header + body), "<i>x</i>");
  // Offsets past the end are not trusted: the markup after the header is kept.
  EXPECT_EQ(StripCfHtml("Version:0.9\r\nStartHTML:500\r\nEndHTML:900\r\n<p>y</p>"), "<p>y</p>");
}

// Peers send any bytes as HTML. Whatever the header claims, the result is a piece of the input
// (never bytes from outside it) and nothing throws; broken offsets fall back to the markup after
// the header.
TEST(CfHtml, HostileHeadersNeverReachOutsideTheText) {
  const std::string body = "<p>x</p>";
  auto header = [](const std::string& fields) { return "Version:0.9\r\n" + fields; };
  // Offsets count from the start of the whole text, header included, which is why the range 0 to 7
  // gives "Version". In the last case the header takes 13 + 20 + 18 = 51 bytes and the markup 21,
  // so 51 to 72 is all of the markup, with its own StartHTML line kept as plain text.
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"no header", "Version", "Version"},
      {"version only, no line end", "Version:0.9", "Version:0.9"},
      {"header without markup", header("StartHTML:5\r\n"), ""},
      {"end past the text", header("StartHTML:0\r\nEndHTML:4000000000\r\n") + body, body},
      {"negative start", header("StartHTML:-20\r\nEndHTML:10\r\n") + body, body},
      {"start after end", header("StartHTML:20\r\nEndHTML:10\r\n") + body, body},
      {"beyond 64 bits",
       header("StartHTML:99999999999999999999999\r\nEndHTML:99999999999999999999999\r\n") + body,
       body},
      {"INT64_MIN", header("StartHTML:-9223372036854775808\r\nEndHTML:0\r\n") + body, body},
      {"sign and spaces", header("StartHTML:+1\r\nEndHTML: 3 \r\n") + body, body},
      {"missing end", header("StartHTML:0\r\n") + body, body},
      {"empty values", header("StartHTML:\r\nEndHTML:\r\nStartFragment:\r\n") + body, body},
      {"fragment past the end", header("StartFragment:30\r\nEndFragment:31000\r\n") + body, body},
      {"range inside the header", header("StartHTML:0\r\nEndHTML:7\r\n") + body, "Version"},
      {"empty range", header("StartHTML:3\r\nEndHTML:3\r\n") + body, ""},
      {"NUL and high bytes", header(std::string("StartHTML:\0\xff\r\n", 14)) + "\xff\xfe<b>",
       "\xff\xfe<b>"},
      {"only line ends", header("\r\n\r\n\n\n\r\r"), ""},
      // Markup that looks like header lines does not override the header.
      {"duplicate field in the markup",
       header("StartHTML:00000051\r\nEndHTML:00000072\r\nStartHTML:0\r\n<i>y</i>"),
       "StartHTML:0\r\n<i>y</i>"},
  };
  for (const auto& c : cases) {
    std::string result;
    ASSERT_NO_THROW(result = StripCfHtml(c.text)) << c.what;
    EXPECT_EQ(result, c.expected) << c.what;
  }
  // Wrapping hostile markup still gives offsets that point into the result.
  for (const std::string& html :
       {std::string("<body"), std::string("<body>"), std::string("</body><body>"),
        std::string("<BODY></body"), std::string(1, '\0'), std::string()}) {
    const std::string wrapped = WrapCfHtml(html);
    EXPECT_EQ(Field(wrapped, "EndHTML"), wrapped.size()) << html;
    // The order must hold even where the closing body tag comes before the opening one, or where
    // the input is empty.
    EXPECT_LE(Field(wrapped, "StartFragment"), Field(wrapped, "EndFragment")) << html;
  }
}
