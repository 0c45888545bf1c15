// The update manager configured as the program configures it (deployment file, system CA
// bundle, $TMPDIR), against a real HTTPS server on loopback.

#include "update/app_update_manager.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "temp_dir.h"
#include "test_server.h"

namespace zelko {
namespace {

using testing::Answer;
using testing::OneItemFeed;
using testing::ScopedXdgHome;
using testing::SigningKey;
using testing::TempDir;
using testing::TestHttpServer;

// Collects what the manager reports on its pool threads.
class Reports {
 public:
  // The handlers capture this, so the object must outlive any report the manager sends. Connect it
  // before the first CheckUpdate, or an early outcome is lost.
  explicit Reports(AppUpdateManager& manager) {
    manager.CheckFinished.Connect([this](CheckOutcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(outcome);
      changed_.notify_all();
    });
    manager.ShutdownRequested.Connect([this] {
      std::lock_guard lock(mutex_);
      ++shutdowns_;
      changed_.notify_all();
    });
  }
  // The next check outcome, or nullopt after 10 s.
  std::optional<CheckOutcome> NextOutcome() {
    // taken_ is a read position in a list that only grows, so an outcome that arrived before the
    // call is returned at once and none is skipped. With two outcomes stored and one taken, 2 > 1
    // holds, index 1 is returned and taken_ becomes 2.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10),
                           [this] { return outcomes_.size() > taken_; })) {
      return std::nullopt;
    }
    return outcomes_[taken_++];
  }
  int shutdowns() {
    std::lock_guard lock(mutex_);
    return shutdowns_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CheckOutcome> outcomes_;
  std::size_t taken_ = 0;
  int shutdowns_ = 0;
};

// Polls 1000 times at 10 ms, so it gives up after about 10 s. The tests need it after NextOutcome
// because the outcome is reported before the state changes.
bool WaitForState(const AppUpdateManager& manager, UpdateState state) {
  for (int i = 0; i < 1000; ++i) {
    if (manager.GetState() == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class AppUpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh buffer, so its counts start at zero. It keeps the last 1000 messages
    // and drops older ones.
    log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    auto logger = std::make_shared<spdlog::logger>("main", log_);
    // Only the message text is kept, without time or level, so LogCount can compare whole lines.
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    // The manager trusts the system bundle; OpenSSL's default paths honour SSL_CERT_FILE.
    setenv("SSL_CERT_FILE", server_.ca_file().c_str(), 1);
    if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir_ = tmpdir;
    // Downloaded packages go to $TMPDIR, so the tests can name the exact package path and check
    // that nothing was left behind.
    setenv("TMPDIR", temp_.path().c_str(), 1);
    // The state test relies on this language: it expects the description "Hinweise".
    setenv("LANG", "de_DE.UTF-8", 1);
  }
  void TearDown() override {
    // Later fixtures make their folders under $TMPDIR; this one's is about to go.
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    unsetenv("SSL_CERT_FILE");
  }

  // Must run before Initialize, which reads this file. The values are put into the JSON unescaped,
  // so they must not contain quotes or backslashes.
  void WriteDeployment(const std::string& feed, const std::string& key) {
    std::filesystem::create_directories(xdg_.root() / "config" / "zelko");
    std::ofstream(xdg_.root() / "config" / "zelko" / "update.json")
        << "{\"feed\": \"" << feed << "\", \"public_key\": \"" << key << "\"}";
  }
  // Signature and length are both computed from the package given here, so the feed always matches
  // the file served. A second call replaces both answers.
  void Offer(const std::string& version, const std::string& package,
             const std::string& arguments = {}) {
    server_.Set("/pkg", Answer{200, package, {}});
    server_.Set("/appcast.xml",
                Answer{200,
                       OneItemFeed(version, server_.Url("/pkg"), key_.SignBase64(package),
                                   arguments, package.size()),
                       {}});
  }
  // The formatter ends each message with a newline, hence the added "\n". The whole line must
  // match, so a longer message with the same beginning is not counted.
  int LogCount(const std::string& line) const {
    int n = 0;
    for (const auto& l : log_->last_formatted()) n += l == line + "\n" ? 1 : 0;
    return n;
  }

  ScopedXdgHome xdg_;
  TempDir temp_;
  // Declared before server_, which is constructed from this path and must be destroyed before the
  // folder goes.
  TempDir server_dir_;
  TestHttpServer server_{server_dir_.path()};
  SigningKey key_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
  std::optional<std::string> saved_tmpdir_;
};

// Takes one manager through its whole cycle: Uninitialized, Idle, Checking, UpdateFound, Updating,
// UpdateFound again, and Idle after an empty and a failed check. Each part starts from the state
// the last one left, so the order matters.
TEST_F(AppUpdateManagerTest, CheckAndInstallStateSequence) {
  const auto out = temp_.path() / "args.txt";
  // The installer writes its arguments one per line to a .tmp file and then renames it. The rename
  // is atomic, so once the file exists under its final name it is complete.
  const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() +
                                ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\n";
  Offer("1.0.3", installer, "--wait {{pid}} --replace {{pfile}}");
  WriteDeployment(server_.Url("/appcast.xml"), key_.PublicBase64());

  ThreadPool pool(2);
  AppUpdateManager manager(pool);
  Reports reports(manager);
  EXPECT_EQ(manager.GetState(), UpdateState::Uninitialized);
  ASSERT_TRUE(manager.Initialize());
  EXPECT_EQ(manager.GetState(), UpdateState::Idle);

  manager.DoUpdate();  // nothing found yet: does nothing
  EXPECT_EQ(manager.GetState(), UpdateState::Idle);
  EXPECT_EQ(LogCount("AppUpdateManager: request to install update"), 0);

  // A check found 1.0.3: outcome 1, then UpdateFound. A second request meanwhile does nothing.
  server_.Hold(true);
  manager.CheckUpdate();
  EXPECT_EQ(manager.GetState(), UpdateState::Checking);
  manager.CheckUpdate();
  server_.Hold(false);
  EXPECT_EQ(reports.NextOutcome(), CheckOutcome::UpdateFound);
  ASSERT_TRUE(WaitForState(manager, UpdateState::UpdateFound));
  EXPECT_EQ(LogCount("AppUpdateManager: request to check update"), 1);
  EXPECT_EQ(LogCount("AppUpdateManager: check update, result=0"), 1);
  EXPECT_EQ(server_.LastHeader("User-Agent"), AppUpdateManager::kUserAgent);
  const UpdateInfo info = manager.GetUpdateInfo();
  EXPECT_EQ(info.version, "1.0.3");
  EXPECT_EQ(info.description, "Hinweise");
  EXPECT_EQ(info.length, static_cast<std::int64_t>(installer.size()));

  // Install: download, verify, start the installer, ask the program to close.
  manager.DoUpdate();
  EXPECT_EQ(manager.GetState(), UpdateState::Updating);
  // The next line reads the shutdown count without waiting, so it relies on the manager asking for
  // shutdown before it leaves Updating.
  ASSERT_TRUE(WaitForState(manager, UpdateState::UpdateFound));
  EXPECT_EQ(reports.shutdowns(), 1);
  const std::string package = temp_.path().string() + "/zelko.1.0.3.updater";
  EXPECT_EQ(LogCount("AppUpdateManager: will download updater package to \"" + package + "\""), 1);
  EXPECT_EQ(LogCount("AppUpdateManager: updater package downloaded, now start to install"), 1);
  // The installer runs as a separate process and may finish after the state has changed, so allow
  // it up to 5 s: 500 rounds of 10 ms.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) usleep(10000);
  EXPECT_EQ(ReadFile(out), "--wait\n" + std::to_string(getpid()) + "\n--replace\n" +
                               std::filesystem::read_symlink("/proc/self/exe").string() + "\n");

  // The feed now offers nothing newer: the update held is dropped, outcome 0, Idle.
  Offer("1.0.2", installer);
  manager.CheckUpdate();
  EXPECT_EQ(reports.NextOutcome(), CheckOutcome::NothingNewer);
  ASSERT_TRUE(WaitForState(manager, UpdateState::Idle));
  EXPECT_EQ(manager.GetUpdateInfo().version, "");

  // The feed cannot be fetched: outcome 2, Idle, and the log shows -6.
  server_.Set("/appcast.xml", Answer{404, "", {}});
  manager.CheckUpdate();
  EXPECT_EQ(reports.NextOutcome(), CheckOutcome::Failed);
  ASSERT_TRUE(WaitForState(manager, UpdateState::Idle));
  EXPECT_EQ(LogCount("AppUpdateManager: check update, result=-6"), 1);
}

// The version becomes part of the package file name, so its slashes could lead out of the
// temporary folder. The check still finds the update; the install refuses it with -8 before it
// asks the server for the package.
TEST_F(AppUpdateManagerTest, VersionWithPathCharactersIsNotDownloaded) {
  Offer("1.0.3/../../evil", "#!/bin/sh\n");
  WriteDeployment(server_.Url("/appcast.xml"), key_.PublicBase64());
  // A single worker runs the jobs in order. That is why waiting for the empty job queued after
  // DoUpdate proves that the install job is over.
  ThreadPool pool(1);
  AppUpdateManager manager(pool);
  Reports reports(manager);
  ASSERT_TRUE(manager.Initialize());
  manager.CheckUpdate();
  ASSERT_EQ(reports.NextOutcome(), CheckOutcome::UpdateFound);  // "1.0.3/" still ranks above 1.0.2
  ASSERT_TRUE(WaitForState(manager, UpdateState::UpdateFound));

  manager.DoUpdate();
  ASSERT_TRUE(WaitForState(manager, UpdateState::UpdateFound));
  pool.enqueue([] {}).wait();  // the install job has finished
  EXPECT_EQ(server_.Count("/pkg"), 0);
  EXPECT_EQ(reports.shutdowns(), 0);
  EXPECT_EQ(LogCount("AppUpdateManager: failed to download packge, result=-8"), 1);
  // Where the name would have led: from temp_/zelko.1.0.3, the first ".." returns to temp_ and the
  // second to its parent, which leaves evil.updater beside the temporary folder.
  EXPECT_FALSE(std::filesystem::exists(temp_.path().parent_path() / "evil.updater"));
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

TEST_F(AppUpdateManagerTest, InitializeFromDeploymentSettings) {
  ThreadPool pool(1);
  {
    // No override: the shipped default, whose key is usable.
    AppUpdateManager manager(pool);
    EXPECT_TRUE(manager.Initialize());
  }
  // The first two rows are well-formed JSON and fail later, at setup, with -3. The last two are
  // rejected as malformed: one is not JSON at all, the other has a number where the feed should be
  // text.
  struct Case {
    const char* json;
    const char* log;
  } cases[] = {
      {"{\"feed\": \"https://x/\", \"public_key\": \"c2hvcnQ=\"}",
       "Unable to setup sparkle for later update, error=-3"},
      {"{\"feed\": \"\", \"public_key\": \"1Rewpdid7QLFaiWckbFrKVBNcUOsjWOEMDjDsV+ZQpk=\"}",
       "Unable to setup sparkle for later update, error=-3"},
      {"not json", "AppUpdateManager: deployment file update.json is malformed"},
      {"{\"feed\": 1}", "AppUpdateManager: deployment file update.json is malformed"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(xdg_.root() / "config" / "zelko");
    // Opening the file truncates it, so each row replaces the one before. The temporary stream
    // closes at the end of this statement, so the manager reads a complete file.
    std::ofstream(xdg_.root() / "config" / "zelko" / "update.json") << c.json;
    AppUpdateManager manager(pool);
    EXPECT_FALSE(manager.Initialize()) << c.json;
    EXPECT_EQ(manager.GetState(), UpdateState::Uninitialized);
    // At least one, not exactly one: the log lasts for the whole test and rows share messages, so
    // the second row already finds two matching lines.
    EXPECT_GE(LogCount(c.log), 1) << c.json;
  }
}

}  // namespace
}  // namespace zelko
