/*
 * Runs a table of command lines through SplitShellWords and compares the words, then checks that
 * unfinished input is refused.
 */
#include "common/shell_words.h"

#include <gtest/gtest.h>

using namespace zelko;

namespace {

TEST(ShellWords, SplitLikeAShellWithoutExpansion) {
  // Quotes vanish and join the text they touch, so --x="a b"c is the one word --x=a bc. A pair of
  // quotes around nothing gives one empty word, while empty text gives none.
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"'two words' \"$HOME `x`\"", {"two words", "$HOME `x`"}},
      {R"(a\ b "q\"uote" 'back\slash' "keep\n")", {"a b", "q\"uote", "back\\slash", "keep\\n"}},
      {"''", {""}},
      {"--x=\"a b\"c", {"--x=a bc"}},
      {"; rm -rf / | $(id)", {";", "rm", "-rf", "/", "|", "$(id)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    ASSERT_TRUE(SplitShellWords(c.text, words)) << c.text;
    EXPECT_EQ(words, c.words) << c.text;
  }
  std::vector<std::string> words;
  EXPECT_FALSE(SplitShellWords("'open", words));
  EXPECT_FALSE(SplitShellWords("\"open", words));
  EXPECT_FALSE(SplitShellWords("end\\", words));
}

}  // namespace
