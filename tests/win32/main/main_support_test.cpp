// The pure parts of the Windows entry point: the single-instance name, the log's place and the
// command line.

#include "win32/main/main_support.h"

#include <gtest/gtest.h>

using namespace zelko;

namespace {

TEST(SingleInstanceMutexName, IsFnv1aOfTheComputerNameInHex) {
  const struct {
    const char* computer;
    const char* name;
  } cases[] = {
      {"abc", "zkmx-e71fa2190541574b"},
      {"", "zkmx-cbf29ce484222325"},  // the name could not be read
  };
  for (const auto& c : cases) EXPECT_EQ(SingleInstanceMutexName(c.computer), c.name);
  // Hashed as UTF-8 bytes: a different name never shares the mutex.
  EXPECT_NE(SingleInstanceMutexName("ABC"), SingleInstanceMutexName("abc"));
}

TEST(LogFilePath, IsBesideTheExecutable) {
  EXPECT_EQ(LogFilePath(L"C:\\Program Files\\Zelko\\zelko.exe"),
            std::filesystem::path(L"C:\\Program Files\\Zelko\\log.txt"));
  EXPECT_EQ(LogFilePath({}), std::filesystem::path("log.txt"));
}

TEST(AnswerCommandLine, AnswersHelpAndVersionAndLeavesTheRest) {
  std::string out;
  EXPECT_EQ(AnswerCommandLine({L"--version"}, out), 0);
  EXPECT_EQ(out, "zelko 1.0.2\n");
  out.clear();
  EXPECT_EQ(AnswerCommandLine({L"-h"}, out), 0);
  EXPECT_NE(out.find("Usage: zelko"), std::string::npos);
  out.clear();
  EXPECT_FALSE(AnswerCommandLine({}, out));
  EXPECT_FALSE(AnswerCommandLine({L"--", L"--version"}, out));
  EXPECT_FALSE(AnswerCommandLine({L"/embedding"}, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
