#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/code_page.h"
#include "common/logging.h"
#include "common/text.h"
#include "config/config_manager.h"
#include "platform/code_pages.h"

namespace zelko {

namespace {

// A Linux computer converts the pages the "html_code_page" setting offers (kHtmlCodePages), all
// single-byte: a double-byte page (the East Asian ones) turns many UTF-8 byte pairs into
// nothing it can give back, and glibc's tables for those differ from Windows' in which pairs.

// A single-byte page as two tables: the character of each byte from 0x80 (the bytes below are
// ASCII), and the same pairs sorted by character for the way back.
struct SingleBytePage {
  std::uint32_t code_page = 0;
  bool usable = false;
  std::array<char32_t, 128> high{};
  std::array<std::pair<char32_t, unsigned char>, 128> back{};
};

// The one character iconv gives for `byte` alone; nullopt when the page leaves it undefined.
std::optional<char32_t> IconvCharacter(iconv_t cd, unsigned char byte) {
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* in_next = in;
  char* out_next = out;
  std::size_t in_left = sizeof in;
  std::size_t out_left = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // no state left from the byte before
  if (iconv(cd, &in_next, &in_left, &out_next, &out_left) == static_cast<std::size_t>(-1) ||
      in_left != 0) {
    return std::nullopt;
  }
  const std::string_view utf8(out, sizeof out - out_left);
  char32_t character = 0;
  if (utf8.empty() || DecodeUtf8At(utf8, 0, &character) != utf8.size()) return std::nullopt;
  return character;
}

// The page from iconv's table, or an unusable one when iconv lacks the page (no gconv modules)
// or its table is not what a lossless round trip needs: ASCII as itself, a character for every
// byte (those Windows leaves undefined are all in 0x80..0x9F, where it gives the C1 control of
// the same number), no character twice.
SingleBytePage BuildPage(std::uint32_t code_page) {
  SingleBytePage page;
  page.code_page = code_page;
  const std::string name = "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (reinterpret_cast<std::intptr_t>(cd) == -1) {  // iconv_open's (iconv_t)-1
    LOG_WARN("CodePages: iconv does not convert {} (errno {})", name, errno);
    return page;
  }
  bool usable = true;
  for (unsigned byte = 0; byte < 0x80 && usable; ++byte) {
    usable = IconvCharacter(cd, static_cast<unsigned char>(byte)) == static_cast<char32_t>(byte);
  }
  for (unsigned byte = 0x80; byte <= 0xFF && usable; ++byte) {
    std::optional<char32_t> character = IconvCharacter(cd, static_cast<unsigned char>(byte));
    if (!character && byte < 0xA0) character = static_cast<char32_t>(byte);
    usable = character && *character >= 0x80;
    if (usable) {
      page.high[byte - 0x80] = *character;
      page.back[byte - 0x80] = {*character, static_cast<unsigned char>(byte)};
    }
  }
  iconv_close(cd);
  std::sort(page.back.begin(), page.back.end());
  usable = usable && std::adjacent_find(page.back.begin(), page.back.end(), [](auto a, auto b) {
                       return a.first == b.first;
                     }) == page.back.end();
  if (!usable) LOG_WARN("CodePages: iconv's {} is not a page every byte crosses", name);
  page.usable = usable;
  return page;
}

const SingleBytePage* FindPage(std::uint32_t code_page) {
  static const auto pages = [] {
    std::array<SingleBytePage, std::size(kHtmlCodePages)> built;
    for (std::size_t i = 0; i < built.size(); ++i) built[i] = BuildPage(kHtmlCodePages[i]);
    return built;
  }();
  for (const auto& page : pages) {
    if (page.code_page == code_page) return page.usable ? &page : nullptr;
  }
  return nullptr;
}

}  // namespace

std::uint32_t SystemMarkupCodePage() { return kWesternCodePage; }

bool CanConvertCodePage(std::uint32_t code_page) { return FindPage(code_page) != nullptr; }

std::optional<std::string> CodePageToUtf8(std::uint32_t code_page, std::string_view bytes) {
  const SingleBytePage* page = FindPage(code_page);
  if (!page) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      AppendUtf8(out, page->high[byte - 0x80]);
    }
  }
  return out;
}

std::optional<std::string> Utf8ToCodePage(std::uint32_t code_page, std::string_view utf8) {
  const SingleBytePage* page = FindPage(code_page);
  if (!page) return std::nullopt;
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t character = 0;
    const std::size_t length = DecodeUtf8At(utf8, i, &character);
    if (length == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    i += length;
    if (character < 0x80) {
      out.push_back(static_cast<char>(character));
      continue;
    }
    const auto found = std::lower_bound(page->back.begin(), page->back.end(),
                                        std::pair<char32_t, unsigned char>{character, 0});
    out.push_back(found != page->back.end() && found->first == character
                      ? static_cast<char>(found->second)
                      : '?');
  }
  return out;
}

}  // namespace zelko
