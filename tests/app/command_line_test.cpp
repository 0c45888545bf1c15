/*
 * Checks both results of AnswerCommandLine: the optional exit code and the text left in `out`. One
 * test runs a table of argument lists, answered or passed over; the other takes the help text
 * apart and compares its pieces with what the platform helpers return on the machine running it.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/deployment_files.h"
#include "platform/program_folders.h"

namespace zelko {
namespace {

TEST(CommandLine, HelpAndVersionAnswerAndEverythingElseIsLeftAlone) {
  const std::string version = std::string("zelko ") + ZELKO_PROJECT_VERSION + "\n";
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> answer_start;  // nullopt: the program starts
  } cases[] = {
      {{"--version"}, version},
      {{"-platform", "offscreen", "--version"}, version},  // Qt's options pass
      {{"--help"}, "Usage: zelko [--help | --version]\n"},
      {{"-h", "--version"}, "Usage: zelko"},  // the first question is answered
      {{"--", "--version"}, std::nullopt},    // after "--" nothing is ours
      {{"--no-such-option"}, std::nullopt},
      {{"/embedding"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string out;
    const std::optional<int> code = AnswerCommandLine(c.arguments, out);
    const std::string name = ::testing::PrintToString(c.arguments);
    if (!c.answer_start) {
      EXPECT_FALSE(code) << name;
      EXPECT_EQ(out, "") << name;
      continue;
    }
    EXPECT_EQ(code, 0) << name;
    // The version must be the whole output; help is matched by its beginning, as rfind from
    // position 0 can only match at index 0.
    if (*c.answer_start == version) {
      EXPECT_EQ(out, version) << name;
    } else {
      EXPECT_EQ(out.rfind(*c.answer_start, 0), 0u) << name << ": " << out;
    }
  }
}

// The paragraph names where this system shows the program, wrapped within the help's width,
// and the list of files is this system's.
TEST(CommandLine, HelpHoldsThisSystemsPlaces) {
  std::string help;
  ASSERT_EQ(AnswerCommandLine({"--help"}, help), 0);
  std::istringstream lines(help);
  std::string paragraph;
  int line_number = 0;
  for (std::string line; std::getline(lines, line) && ++line_number <= 5;) {
    EXPECT_LE(line.size(), 81u) << line;
    if (line_number >= 3) paragraph += line + " ";
  }
  EXPECT_NE(paragraph.find("It runs in the " + TrayPlaceName() + " and takes no options"),
            std::string::npos)
      << help;
  const std::string files = "\nFiles:\n" + HelpFileLines(ExistingInstalledFolder());
  // Stops the test before the subtraction below could wrap around and make substr throw.
  ASSERT_GE(help.size(), files.size());
  EXPECT_EQ(help.substr(help.size() - files.size()), files) << help;
  EXPECT_NE(help.find("  -h, --help   show this text and exit\n"), std::string::npos);
}

}  // namespace
}  // namespace zelko
