/*
 * Tests two steps of the program's start: taking the single-instance lock and opening the log. The
 * lock tests follow the computer name to a lock name, a path and then Acquire, which reports a
 * lock, an instance elsewhere or an error text. One test runs the real program to see such an
 * error end it. The logging tests call SetupLogging, which changes the process-wide spdlog logger,
 * and flush that before they read the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "common/logging.h"
#include "linux/main/logging_setup.h"
#include "linux/main/single_instance.h"
#include "temp_dir.h"

using namespace zelko;

namespace {
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(SingleInstance, NameIsFnv1aOfComputerName) {
  EXPECT_EQ(SingleInstanceName("abc"), "zkmx-e71fa2190541574b");
  // With no input bytes the hash stays at the 64-bit FNV offset basis, which is this value.
  EXPECT_EQ(SingleInstanceName(""), "zkmx-cbf29ce484222325");
}

TEST(SingleInstance, SecondLockFailsWhileFirstIsHeld) {
  zelko::testing::ScopedXdgHome home;
  auto path = SingleInstanceLockPath("abc");
  EXPECT_EQ(path, home.root() / "run" / "zkmx-e71fa2190541574b.lock");
  auto first = SingleInstanceLock::Acquire(path);
  ASSERT_TRUE(first.lock) << first.error;
  // flock is per open file description: another process is the real test.
  pid_t child = fork();
  if (child == 0) {
    auto second = SingleInstanceLock::Acquire(path);
    // Being held elsewhere is an ordinary answer, so the error text must be empty. _exit skips the
    // destructors and exit handlers the child inherited from the test process.
    _exit(!second.lock && second.held_elsewhere && second.error.empty() ? 0 : 1);
  }
  int status = 0;
  // The release check below needs the child gone: it inherited the lock's descriptor, and a flock
  // lasts until every copy is closed.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process got the lock";
  first.lock.reset();
  EXPECT_TRUE(SingleInstanceLock::Acquire(path).lock) << "released with its holder";
}

TEST(SingleInstance, ALockFileThatIsNotOursIsAnErrorNotAnotherInstance) {
  zelko::testing::TempDir dir;
  const auto target = dir.path() / "target";
  std::ofstream(target) << "";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"a link", [&](const auto& p) { std::filesystem::create_symlink(target, p); }},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }},
      {"another user's file",
       [](const auto& p) {
         std::ofstream(p) << "";
         // A failed ASSERT here leaves only the lambda; the loop below still goes on to Acquire.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "needs root";
       }},
      {"in a missing folder", [](const auto&) {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a folder of its own, numbered from 1, so nothing planted earlier is in the
    // way.
    auto path = dir.path() / std::to_string(++n) / "zkmx.lock";
    if (std::string(c.what) != "in a missing folder")
      std::filesystem::create_directories(path.parent_path());
    c.plant(path);
    auto outcome = SingleInstanceLock::Acquire(path);
    EXPECT_FALSE(outcome.lock) << c.what;
    EXPECT_FALSE(outcome.held_elsewhere) << c.what;
    EXPECT_NE(outcome.error.find(path.string()), std::string::npos)
        << c.what << ": " << outcome.error;
  }
  // Our own file that others could read or write is taken back.
  const auto loose = dir.path() / "loose.lock";
  std::ofstream(loose) << "";
  ::chmod(loose.c_str(), 0666);
  EXPECT_TRUE(SingleInstanceLock::Acquire(loose).lock);
  struct stat st {};
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  // 0666 & 077 is 066 before Acquire; afterwards no bit for group or others may be left.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(SingleInstance, TheProgramStopsWithAnErrorWhenItCannotOpenItsLock) {
  zelko::testing::ScopedXdgHome home;
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto lock = SingleInstanceLockPath(host);
  // The link's target does not exist. If the program followed the link when creating its lock, the
  // target would appear, which the last check rules out.
  std::filesystem::create_symlink(home.root() / "elsewhere", lock);
  const auto err = home.root() / "stderr.txt";
  const std::string command = std::string(ZELKO_PROGRAM) + " 2>" + err.string();
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // An exit status keeps only its low 8 bits, so -1 also arrives as 255.
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(Slurp(err).find(lock.string()), std::string::npos) << Slurp(err);
  EXPECT_NE(Slurp(home.root() / "state" / "zelko" / "log.txt")
                .find("[E] MAIN: unable to open the lock file"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.root() / "elsewhere"));
}

TEST(Logging, TruncatesAtStartUsesPatternAndDropsDebug) {
  zelko::testing::TempDir dir;
  auto file = dir.path() / "nested" / "log.txt";
  ASSERT_TRUE(SetupLogging(file));
  LOG_INFO("MAIN: first run");
  spdlog::default_logger()->flush();
  // Setting up the same file again stands for a restart: the first run's line must be gone.
  ASSERT_TRUE(SetupLogging(file));
  LOG_WARN("MAIN: second run {}", 2);
  ZELKO_LOG(spdlog::level::debug, "MAIN: hidden");
  spdlog::default_logger()->flush();
  std::string text = Slurp(file);
  EXPECT_EQ(text.find("first run"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // [YYYY-MM-DD HH:MM:SS.mmm] [W] message
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[W\] MAIN: second run 2\n)");
  // regex_match has to cover the whole text, so this also proves that the file holds nothing but
  // this line.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Logging, UnopenableFileLeavesAWorkingLoggerWithoutFile) {
  // Not even root can create a folder in /proc, so this fails for any user.
  EXPECT_FALSE(SetupLogging("/proc/zelko-no-such-dir/log.txt"));
  LOG_ERROR("MAIN: still fine");
  EXPECT_EQ(spdlog::default_logger()->name(), "main");
}
