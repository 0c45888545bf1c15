/*
 * Splits a line of text into words in one left-to-right scan that acts on the character at the
 * cursor. A blank ends the current word, while quotes and backslashes add to it, so adjacent
 * pieces join: a'b c'"d" is the one word ab cd. On failure the output keeps the words finished
 * before the bad spot.
 */
#include "common/shell_words.h"

namespace zelko {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

bool SplitShellWords(std::string_view text, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  // Tells an empty quoted word from no word: '' sets this without adding a character, so an empty
  // string is still pushed.
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      if (text[i + 1] != '\n') {  // backslash-newline joins lines
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      word.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (true) {
        if (i >= text.size()) return false;
        const char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size()) {
          const char e = text[i + 1];
          if (e == '\\' || e == '"' || e == '$' || e == '`') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return true;
}

}  // namespace zelko
