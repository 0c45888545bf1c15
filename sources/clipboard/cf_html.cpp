#include "clipboard/cf_html.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/text.h"

namespace zelko {
namespace {

constexpr std::string_view kStartComment = "<!--StartFragment-->";
constexpr std::string_view kEndComment = "<!--EndFragment-->";

// Case-insensitive search for an ASCII needle.
std::size_t FindIgnoreCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (EqualsIgnoreCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string Header(std::size_t start_html, std::size_t end_html, std::size_t start_fragment,
                   std::size_t end_fragment) {
  return fmt::format(
      "Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\n"
      "EndFragment:{:010}\r\n",
      start_html, end_html, start_fragment, end_fragment);
}

std::optional<long long> ParseNumber(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  long long number = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
  return number;
}

}  // namespace

std::string WrapCfHtml(std::string_view html) {
  std::string prefix, body, suffix;
  const std::size_t body_open = FindIgnoreCase(html, "<body");
  const std::size_t body_open_end =
      body_open == std::string_view::npos ? body_open : html.find('>', body_open);
  const std::size_t body_close = body_open_end == std::string_view::npos
                                     ? std::string_view::npos
                                     : FindIgnoreCase(html, "</body", body_open_end);
  if (body_close != std::string_view::npos) {
    prefix = std::string(html.substr(0, body_open_end + 1));
    body = std::string(html.substr(body_open_end + 1, body_close - body_open_end - 1));
    suffix = std::string(html.substr(body_close));
  } else {
    prefix = "<html><body>\r\n";
    body = std::string(html);
    suffix = "\r\n</body>\r\n</html>";
  }
  // Every number is written with ten digits, so the header's length is known beforehand.
  const std::size_t header_size = Header(0, 0, 0, 0).size();
  const std::size_t start_html = header_size;
  const std::size_t start_fragment = start_html + prefix.size() + kStartComment.size();
  const std::size_t end_fragment = start_fragment + body.size();
  const std::size_t end_html = end_fragment + kEndComment.size() + suffix.size();
  std::string out = Header(start_html, end_html, start_fragment, end_fragment);
  out.reserve(end_html);
  out += prefix;
  out += kStartComment;
  out += body;
  out += kEndComment;
  out += suffix;
  return out;
}

std::string StripCfHtml(std::string_view text) {
  if (!StartsWithIgnoreCase(text, "Version:")) return std::string(text);
  std::optional<long long> start_html, end_html, start_fragment, end_fragment;
  bool seen_start_html = false, seen_end_html = false, seen_start_fragment = false,
       seen_end_fragment = false;
  std::size_t pos = 0;
  // The header is "Name:value" lines up to the first line that is not one (the markup), or up
  // to where StartHTML says the markup begins: markup such as "Note: 5" is not a header line.
  // Each field counts once, as it first appears.
  while (pos < text.size()) {
    if (start_html && *start_html >= 0 && static_cast<unsigned long long>(*start_html) == pos) {
      break;
    }
    std::size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = text.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
      break;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    auto take = [&](std::string_view field, std::optional<long long>& number, bool& seen) {
      if (seen || !EqualsIgnoreCase(name, field)) return;
      seen = true;
      number = ParseNumber(value);
    };
    take("StartHTML", start_html, seen_start_html);
    take("EndHTML", end_html, seen_end_html);
    take("StartFragment", start_fragment, seen_start_fragment);
    take("EndFragment", end_fragment, seen_end_fragment);
    pos = eol;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
  }
  auto valid = [&](const std::optional<long long>& a, const std::optional<long long>& b) {
    return a && b && *a >= 0 && *a <= *b && static_cast<unsigned long long>(*b) <= text.size();
  };
  if (valid(start_html, end_html)) {
    return std::string(text.substr(static_cast<std::size_t>(*start_html),
                                   static_cast<std::size_t>(*end_html - *start_html)));
  }
  if (valid(start_fragment, end_fragment)) {
    return std::string(text.substr(static_cast<std::size_t>(*start_fragment),
                                   static_cast<std::size_t>(*end_fragment - *start_fragment)));
  }
  return std::string(text.substr(pos));
}

}  // namespace zelko
