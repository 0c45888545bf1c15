#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/logging.h"
#include "discovery/fake_mdns.h"
#include "discovery/lan_discovery_service.h"
#include "linux/main/logging_setup.h"
#include "linux/main/single_instance.h"
#include "sync/pin_token.h"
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

namespace {
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
}  // namespace

// A peer names its host so that the name, logged as is, would end the line and start a forged
// one. Through the real file logger and the discovery service's own lines, the name stays
// inside its line, escaped.
TEST(Logging, NamesFromTheNetworkCannotForgeLines) {
  zelko::testing::TempDir dir;
  const auto file = dir.path() / "log.txt";
  ASSERT_TRUE(SetupLogging(file));
  {
    zelko::testing::FakemDNSService adapter;
    zelko::testing::RecordingDirectory directory;
    LanDiscoveryService service(directory, [] { return std::string("4711"); });
    ASSERT_TRUE(service.Start());
    const std::string forged = "h.local\n[2026-01-01 00:00:00.000] [I] MAIN: forged\r\x1b[2J";
    adapter.hosts[forged] = {};  // unreachable: both the "found" and the warn line name it
    adapter.browses.at(0).on_found({4098,
                                    "zelko-7._grpc._tcp.local",
                                    59966,
                                    forged,
                                    0,
                                    0,
                                    {{"group", MakePinToken("4711", 4, 8)}}});
  }
  spdlog::default_logger()->flush();
  const std::string text = Slurp(file);
  const std::regex stamped(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[[IWE]\] .*)");
  int naming = 0;
  for (const std::string& line : SplitLines(text)) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_FALSE(line.starts_with("[2026-01-01 00:00:00.000]")) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    if (line.find(R"("h.local\n[2026-01-01 00:00:00.000] [I] MAIN: forged\r\x1b[2J")") !=
        std::string::npos) {
      ++naming;
    }
  }
  EXPECT_EQ(naming, 2) << text;  // "found an peer 7 -> ..." and "... is unreachable!"
}

TEST(Logging, RotatesOnceAtTheCapAndStartsEmpty) {
  zelko::testing::TempDir dir;
  const auto file = dir.path() / "log.txt";
  const auto rotated = RotatedLogPath(file);
  EXPECT_EQ(rotated, dir.path() / "log.1.txt");
  constexpr std::size_t kCap = 4096;
  ASSERT_TRUE(SetupLogging(file, kCap));
  const std::string filler(60, 'x');
  for (int i = 0; i < 500; ++i) LOG_INFO("MAIN: line {:03} {}", i, filler);
  spdlog::default_logger()->flush();
  EXPECT_LE(std::filesystem::file_size(file), kCap);
  EXPECT_LE(std::filesystem::file_size(rotated), kCap);
  EXPECT_GT(std::filesystem::file_size(rotated), kCap / 2);
  // The newest lines are kept; the oldest are gone; no third file appears.
  EXPECT_NE(Slurp(file).find("MAIN: line 499 "), std::string::npos);
  EXPECT_EQ(Slurp(file).find("MAIN: line 000 "), std::string::npos);
  EXPECT_EQ(Slurp(rotated).find("MAIN: line 000 "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "log.2.txt"));

  // The next start keeps nothing of this run.
  ASSERT_TRUE(SetupLogging(file, kCap));
  LOG_INFO("MAIN: next run");
  spdlog::default_logger()->flush();
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_EQ(SplitLines(Slurp(file)).size(), 1u);
}
