#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/logging.h"
#include "linux/main/logging_setup.h"
#include "linux/main/single_instance.h"
#include "temp_dir.h"

using namespace zelko;

TEST(SingleInstance, NameIsFnv1aOfComputerName) {
  EXPECT_EQ(SingleInstanceName("abc"), "zkmx-e71fa2190541574b");
  EXPECT_EQ(SingleInstanceName(""), "zkmx-cbf29ce484222325");
}

TEST(SingleInstance, SecondLockFailsWhileFirstIsHeld) {
  zelko::testing::ScopedXdgHome home;
  auto path = SingleInstanceLockPath("abc");
  EXPECT_EQ(path, home.root() / "run" / "zkmx-e71fa2190541574b.lock");
  auto first = SingleInstanceLock::Acquire(path);
  ASSERT_TRUE(first);
  // flock is per open file description: another process is the real test.
  pid_t child = fork();
  if (child == 0) _exit(SingleInstanceLock::Acquire(path) ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process got the lock";
  first.reset();
  EXPECT_TRUE(SingleInstanceLock::Acquire(path)) << "released with its holder";
}

namespace {
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(Logging, TruncatesAtStartUsesPatternAndDropsDebug) {
  zelko::testing::TempDir dir;
  auto file = dir.path() / "nested" / "log.txt";
  ASSERT_TRUE(SetupLogging(file));
  LOG_INFO("MAIN: first run");
  spdlog::default_logger()->flush();
  ASSERT_TRUE(SetupLogging(file));
  LOG_WARN("MAIN: second run {}", 2);
  ZELKO_LOG(spdlog::level::debug, "MAIN: hidden");
  spdlog::default_logger()->flush();
  std::string text = Slurp(file);
  EXPECT_EQ(text.find("first run"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // [YYYY-MM-DD HH:MM:SS.mmm] [W] message
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[W\] MAIN: second run 2\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Logging, UnopenableFileLeavesAWorkingLoggerWithoutFile) {
  EXPECT_FALSE(SetupLogging("/proc/zelko-no-such-dir/log.txt"));
  LOG_ERROR("MAIN: still fine");
  EXPECT_EQ(spdlog::default_logger()->name(), "main");
}
