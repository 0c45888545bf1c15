#include "clipboard/cf_html.h"

#include <gtest/gtest.h>

#include <regex>

using namespace zelko;

namespace {

std::size_t Field(const std::string& text, const std::string& name) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(name + ":(\\d+)"))) << name;
  return std::stoul(m[1]);
}

}  // namespace

TEST(CfHtml, WrappedOffsetsPointAtTheMarkupInUtf8Bytes) {
  for (std::string html : {std::string("<b>Grüße – 日本</b>"),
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
    EXPECT_EQ(wrapped.substr(start_frag - 20, 20), "<!--StartFragment-->");
    EXPECT_EQ(wrapped.substr(end_frag, 18), "<!--EndFragment-->");
    const std::string fragment = wrapped.substr(start_frag, end_frag - start_frag);
    EXPECT_NE(html.find(fragment), std::string::npos) << fragment;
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
