/*
 * Checks how the Linux program starts: the lock that allows one instance, the arguments answered
 * on the terminal, the choice of display, and the log file. Some tests call the functions
 * directly; others run the built ZELKO_PROGRAM through a shell and judge its exit status, its
 * output and the files it leaves. The logging tests share one process-wide default logger, so each
 * calls SetupLogging before it logs, and those that read the file flush first.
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
#include "discovery/fake_mdns.h"
#include "discovery/lan_discovery_service.h"
#include "discovery/pin_token.h"
#include "linux/main/display_choice.h"
#include "linux/main/log_path.h"
#include "linux/main/single_instance.h"
#include "temp_dir.h"

using namespace zelko;

namespace {
// A missing file reads as an empty string, so a check that some text is absent also passes when
// there is no file.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

// FNV-1a starts from a fixed 64-bit offset basis and mixes in one byte at a time, so the empty
// name yields the basis itself, cbf29ce484222325, after the prefix.
TEST(SingleInstance, NameIsFnv1aOfComputerName) {
  EXPECT_EQ(SingleInstanceName("abc"), "zkmx-e71fa2190541574b");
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
  // The child inherits the first lock's descriptor, so it must call Acquire by path to compete for
  // the lock. _exit carries the result, 0 only for no lock, held_elsewhere set and no error text,
  // and skips the exit handlers and buffered output copied from the test process.
  if (child == 0) {
    auto second = SingleInstanceLock::Acquire(path);
    _exit(!second.lock && second.held_elsewhere && second.error.empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process got the lock";
  // The child has been reaped by now, so its inherited copy of the descriptor cannot keep the
  // flock alive after this release.
  first.lock.reset();
  EXPECT_TRUE(SingleInstanceLock::Acquire(path).lock) << "released with its holder";
}

// Each case makes the lock path unusable in its own way. Acquire must then give an error that
// names the path and leave held_elsewhere false, since true would make the failure look like a
// running instance.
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
         // A failed ASSERT returns from this lambda only, so the checks in the loop still run for
         // this case.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "needs root";
       }},
      {"in a missing folder", [](const auto&) {}},
  };
  int n = 0;
  for (const auto& c : cases) {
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
  // 0666 & 077 is 066 before Acquire; zero means that group and others have lost all rights.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// A dangling link at the lock path must end the program with status 255, the path on stderr and an
// error in the log. The link's target must still be missing afterwards, which shows that the file
// was not created through the link.
TEST(SingleInstance, TheProgramStopsWithAnErrorWhenItCannotOpenItsLock) {
  zelko::testing::ScopedXdgHome home;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto lock = SingleInstanceLockPath(host);
  std::filesystem::create_symlink(home.root() / "elsewhere", lock);
  const auto err = home.root() / "stderr.txt";
  const std::string command = std::string(ZELKO_PROGRAM) + " 2>" + err.string();
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(Slurp(err).find(lock.string()), std::string::npos) << Slurp(err);
  EXPECT_NE(Slurp(home.root() / "state" / "zelko" / "log.txt")
                .find("[E] MAIN: unable to open the lock file"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.root() / "elsewhere"));
}

// --help and --version answer on the terminal even while another instance holds the lock and
// without a display, and leave no log behind; every other argument is left to Qt and ignored,
// so those starts go the normal way (here: another instance runs, exit 0 in silence).
TEST(CommandLine, HelpAndVersionAnswerBeforeTheLockTheLogAndTheDisplay) {
  zelko::testing::ScopedXdgHome home;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Held by the test process under this computer's name, the lock makes the started program the
  // second instance, so a start that gets as far as the lock ends there.
  auto running = SingleInstanceLock::Acquire(SingleInstanceLockPath(host));
  ASSERT_TRUE(running.lock) << running.error;
  const std::string version = std::string("zelko ") + ZELKO_PROJECT_VERSION + "\n";
  // An option of Qt's in front does not hide --version, and "-h --version" gives the help text.
  // After "--" the word is no longer an option, so that start is an ordinary one.
  struct Case {
    const char* arguments;
    std::string output_start;  // empty: no output at all
  } cases[] = {
      {"--version", version},
      {"-platform offscreen --version", version},
      {"--help", "Usage: zelko [--help | --version]\n"},
      {"-h --version", "Usage: zelko"},
      {"-- --version", ""},
      {"--no-such-option", ""},
  };
  for (const auto& c : cases) {
    // env -u takes both display variables away, so no answer can depend on a display. popen
    // captures stdout only; stderr goes where the test's own does.
    const std::string command =
        std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + ZELKO_PROGRAM + " " + c.arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.arguments;
    if (c.output_start.empty()) {
      EXPECT_EQ(output, "") << c.arguments;
    } else {
      EXPECT_EQ(output.rfind(c.output_start, 0), 0u) << c.arguments << ": " << output;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.root() / "state")) << "a log was written";
}

// Only an X display that answers lets the program start; Wayland changes the kind of use or
// refusal. force_xcb is set only where X is used and QT_QPA_PLATFORM is empty, so a platform the
// user chose is never overridden.
TEST(Display, AnXDisplayIsPreferredAndWaylandAloneIsRefused) {
  using enum DisplayUse;
  const struct {
    const char* name;
    DisplayEnvironment session;  // WAYLAND_DISPLAY, DISPLAY, X answers, QT_QPA_PLATFORM
    DisplayUse use;
    bool force_xcb;
  } rows[] = {
      {"X11", {"", ":0", true, ""}, kX11, true},
      {"X11, the user's platform is kept", {"", ":0", true, "offscreen"}, kX11, false},
      {"XWayland beside Wayland: X is used", {"wayland-0", ":1", true, ""}, kXBesideWayland, true},
      {"XWayland, user's choice", {"wayland-0", ":1", true, "wayland"}, kXBesideWayland, false},
      {"XWayland not answering", {"wayland-0", ":1", false, ""}, kWaylandOnly, false},
      {"Wayland without DISPLAY", {"wayland-0", "", false, "xcb"}, kWaylandOnly, false},
      {"an X display that does not answer", {"", ":0", false, ""}, kNone, false},
      {"nothing", {}, kNone, false},
  };
  for (const auto& row : rows) {
    const DisplayChoice choice = ChooseDisplay(row.session);
    EXPECT_EQ(choice.use, row.use) << row.name;
    EXPECT_EQ(choice.force_xcb, row.force_xcb) << row.name;
    // A message exactly where the program does not start, a log line where it does.
    const bool starts = row.use == kX11 || row.use == kXBesideWayland;
    EXPECT_EQ(NoDisplayMessage(choice.use).empty(), starts) << row.name;
    EXPECT_EQ(DisplayInUse(choice, row.session).empty(), !starts) << row.name;
  }
  EXPECT_EQ(DisplayInUse({kX11, true}, {"", ":0", true, ""}),
            "MAIN: using the X display \":0\", Qt platform \"xcb\"");
  EXPECT_EQ(DisplayInUse({kXBesideWayland, false}, {"wayland-0", ":1", true, "wayland"}),
            "MAIN: using the X display \":1\" beside the Wayland display \"wayland-0\", Qt "
            "platform \"wayland\"");
}

// The real program, started where Wayland offers no X display: it says what to do and stops.
TEST(Display, TheProgramStopsOnWaylandWithoutAnXDisplay) {
  zelko::testing::ScopedXdgHome home;
  const auto err = home.root() / "stderr.txt";
  for (const char* display : {"", ":97"}) {  // unset; set, but nothing listens there
    // The shell empties the file on each pass, so the comparison below sees this run's output
    // alone and must match the whole message.
    const std::string command = std::string("env -u QT_QPA_PLATFORM ") +
                                (*display ? std::string("DISPLAY=") + display : "-u DISPLAY") +
                                " WAYLAND_DISPLAY=wayland-97 " + ZELKO_PROGRAM + " 2>" +
                                err.string();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << display;
    EXPECT_EQ(WEXITSTATUS(status), 1) << display;
    EXPECT_EQ(Slurp(err), NoDisplayMessage(DisplayUse::kWaylandOnly)) << display;
  }
}

TEST(Logging, TruncatesAtStartUsesPatternAndDropsDebug) {
  zelko::testing::TempDir dir;
  auto file = dir.path() / "nested" / "log.txt";
  ASSERT_TRUE(SetupLogging(file));
  LOG_INFO("MAIN: first run");
  spdlog::default_logger()->flush();
  // Setting up again on the same path must empty the file: "first run" was flushed to it and has
  // to be gone below.
  ASSERT_TRUE(SetupLogging(file));
  LOG_WARN("MAIN: second run {}", 2);
  ZELKO_LOG(spdlog::level::debug, "MAIN: hidden");
  spdlog::default_logger()->flush();
  std::string text = Slurp(file);
  EXPECT_EQ(text.find("first run"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // [YYYY-MM-DD HH:MM:SS.mmm] [W] message
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[W\] MAIN: second run 2\n)");
  // regex_match has to cover the whole text, so this also proves that the file holds exactly one
  // line.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Logging, UnopenableFileLeavesAWorkingLoggerWithoutFile) {
  // No folder can be created under /proc, not even by root. SetupLogging returns false yet must
  // still install its logger, recognised by the name "main".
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
    // The block ends the service before the log is read; declared last, it is destroyed before the
    // adapter and directory it refers to.
    zelko::testing::FakemDNSService adapter;
    zelko::testing::RecordingDirectory directory;
    LanDiscoveryService service(adapter, directory, [] { return std::string("4711"); });
    ASSERT_TRUE(service.Start());
    const std::string forged = "h.local\n[2026-01-01 00:00:00.000] [I] MAIN: forged\r\x1b[2J";
    adapter.hosts[forged] = {};  // unreachable: both the "found" and the warn line name it
    // The callback is called by hand with the forged host. The group token is made from the PIN
    // the service itself is given, 4711, so the announcement counts as a peer.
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
  // An unescaped newline would split the name, and its tail would form a line with a well-formed
  // stamp. The pattern alone would let that pass, hence the separate check for the forged date.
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
  ASSERT_TRUE(SetupLogging(file, LogStart::kEmpty, kCap));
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
  ASSERT_TRUE(SetupLogging(file, LogStart::kEmpty, kCap));
  LOG_INFO("MAIN: next run");
  spdlog::default_logger()->flush();
  // Starting empty covers the rotated file too: it is removed, and the fresh log holds just this
  // run's line.
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_EQ(SplitLines(Slurp(file)).size(), 1u);
}
