#pragma once

// The program's side of self-update: configures an update client once, runs checks and installs
// as jobs on the shared pool, keeps the state and the update found for the tray menu and the
// Software Update dialog, and asks the program to close once the installer runs.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/signal.h"
#include "common/thread_pool.h"
#include "update/sparkle.h"

namespace zelko {

enum class UpdateState : std::int32_t {
  Uninitialized = 0,
  Idle = 1,
  Checking = 2,
  UpdateFound = 3,
  Updating = 4,
};

// What a check found, for the user who asked for it.
enum class CheckOutcome : std::int32_t {
  NothingNewer = 0,
  UpdateFound = 1,
  Failed = 2,
};

struct UpdateInfo {
  std::string version;
  std::string channel;
  std::int64_t length = 0;
  std::string title;
  std::string description;
  std::string release_notes_link;
  std::string link;
  bool informational = false;
  bool critical = false;
  std::string installer_arguments;
};

// Where updates come from, read from the deployment file "update.json". HTTPS trusts the
// system's CA bundle; packages go to $TMPDIR or /tmp.
struct AppUpdateSettings {
  std::string feed;        // http:// or https:// address of the appcast
  std::string public_key;  // Base64 of the raw Ed25519 key that signs packages
};

// Reads {"feed": ..., "public_key": ...} from the deployment file "update.json"; nullopt (and a
// log line) when it is missing or malformed.
std::optional<AppUpdateSettings> LoadUpdateDeploymentSettings();

class AppUpdateManager {
 public:
  // Settings from the deployment file, read by Initialize.
  explicit AppUpdateManager(ThreadPool& pool);
  AppUpdateManager(ThreadPool& pool, AppUpdateSettings settings);
  AppUpdateManager(const AppUpdateManager&) = delete;
  AppUpdateManager& operator=(const AppUpdateManager&) = delete;

  bool Initialize();
  // Starts a check unless a check or an installation is running.
  void CheckUpdate();
  // Starts downloading and installing the update found.
  void DoUpdate();
  UpdateState GetState() const;
  UpdateInfo GetUpdateInfo() const;
  // The package file for the update found: "zelko.<version>.updater" in the temporary folder;
  // empty when the version is not safe as a file name.
  std::string PackagePath(const std::string& version) const;

  Signal<CheckOutcome> CheckFinished;
  Signal<> ShutdownRequested;

  static constexpr const char* kUserAgent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/138.0.0.0 Safari/537.36";

 private:
  void CheckJob();
  void InstallJob();
  static bool OnUpdateFound(const sparkle::SparkleUpdateInfo* info, void* context);
  static int OnDownloadProgress(std::uint64_t total, std::uint64_t received, void* context);
  static int OnInstallerStarted(void* context);

  ThreadPool& pool_;
  std::optional<AppUpdateSettings> settings_;
  // Used by one job at a time: the states never let a check and an install overlap.
  sparkle::SparkleClient client_;

  mutable std::mutex mutex_;
  UpdateInfo info_;
  bool available_ = false;
  UpdateState state_ = UpdateState::Uninitialized;
};

}  // namespace zelko
