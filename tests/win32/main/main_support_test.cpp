// The pure parts of the Windows entry point: the single-instance name and the log's place (the
// command line is the core's: tests/app/command_line_test.cpp).

#include <gtest/gtest.h>

#include "win32/main/log_path.h"
#include "win32/main/single_instance.h"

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

}  // namespace
