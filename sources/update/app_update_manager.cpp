/*
 * Runs update checks and installs as background jobs, with one state value that keeps them apart.
 * CheckUpdate and DoUpdate change the state under mutex_ and queue a job; the job makes the slow
 * client calls without the lock and sets the closing state as its last step. OnUpdateFound stores
 * what a check found in info_ and available_, and a later install works from these. Initialize has
 * to come first, since it sets up the client that both jobs use.
 */
#include "update/app_update_manager.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "common/logging.h"
#include "config/deployment_files.h"

namespace zelko {

using sparkle::SparkleError;

std::optional<AppUpdateSettings> LoadUpdateDeploymentSettings() {
  const std::optional<std::string> text = ReadDeploymentFile("update.json");
  if (!text) {
    LOG_ERROR("AppUpdateManager: deployment file update.json is missing");
    return std::nullopt;
  }
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error gives a discarded value, which is not an object, so broken
  // JSON ends here too. The contains tests must come before each lookup, because operator[] on a
  // const object needs the key to exist.
  if (!json.is_object() || !json.contains("feed") || !json["feed"].is_string() ||
      !json.contains("public_key") || !json["public_key"].is_string()) {
    LOG_ERROR("AppUpdateManager: deployment file update.json is malformed");
    return std::nullopt;
  }
  AppUpdateSettings settings;
  settings.feed = json["feed"].get<std::string>();
  settings.public_key = json["public_key"].get<std::string>();
  return settings;
}

AppUpdateManager::AppUpdateManager(ThreadPool& pool) : pool_(pool) {}

AppUpdateManager::AppUpdateManager(ThreadPool& pool, AppUpdateSettings settings)
    : pool_(pool), settings_(std::move(settings)) {}

bool AppUpdateManager::Initialize() {
  // Settings given to the constructor win over the file. When the file cannot be used, Init
  // receives an empty feed and key, and its result decides whether setup failed.
  if (!settings_) settings_ = LoadUpdateDeploymentSettings().value_or(AppUpdateSettings{});
  const sparkle::SparkleCallbacks callbacks{&OnUpdateFound, &OnDownloadProgress,
                                            &OnInstallerStarted};
  const SparkleError result =
      client_.Init(&callbacks, settings_->feed.c_str(), settings_->public_key.c_str());
  if (result != SparkleError::Ok) {
    LOG_ERROR("Unable to setup sparkle for later update, error={:d}", sparkle::ToInt(result));
    return false;
  }
  client_.SetHttpHeader("User-Agent", kUserAgent);
  client_.SetTimeouts(10, 10, -1);
  std::lock_guard lock(mutex_);
  state_ = UpdateState::Idle;
  return true;
}

void AppUpdateManager::CheckUpdate() {
  std::lock_guard lock(mutex_);
  if (state_ == UpdateState::Checking || state_ == UpdateState::Updating) return;
  // The early return above means no job is using client_ here, so the update held from the last
  // check can be dropped before the new one starts.
  if (available_) {
    client_.Reset();
    info_ = {};
    available_ = false;
  }
  LOG_INFO("AppUpdateManager: request to check update");
  const UpdateState previous = state_;
  state_ = UpdateState::Checking;
  try {
    // The job keeps a bare pointer to this object, so the manager must outlive any job it has
    // queued.
    pool_.enqueue([this] { CheckJob(); });
  } catch (const std::exception&) {  // the pool is shutting down
    // UpdateFound cannot be restored, because the update it stood for was dropped above.
    state_ = previous == UpdateState::UpdateFound ? UpdateState::Idle : previous;
  }
}

void AppUpdateManager::CheckJob() {
  const SparkleError result = client_.CheckUpdate(this);
  LOG_WARN("AppUpdateManager: check update, result={}", sparkle::ToInt(result));
  bool available;
  {
    std::lock_guard lock(mutex_);
    available = available_;
  }
  const CheckOutcome outcome = available                          ? CheckOutcome::UpdateFound
                               : result == SparkleError::NoUpdate ? CheckOutcome::NothingNewer
                                                                  : CheckOutcome::Failed;
  // Emitted without the lock: mutex_ is not recursive, so a listener calling GetState or
  // GetUpdateInfo would otherwise deadlock. The state is still Checking at this point.
  CheckFinished.Emit(outcome);
  std::lock_guard lock(mutex_);
  state_ =
      (result == SparkleError::Ok && available_) ? UpdateState::UpdateFound : UpdateState::Idle;
}

void AppUpdateManager::DoUpdate() {
  std::lock_guard lock(mutex_);
  if (!available_ || state_ == UpdateState::Updating) return;
  // A check in flight drops the update held when it ends; installing meanwhile would race it.
  if (state_ == UpdateState::Checking) return;
  LOG_INFO("AppUpdateManager: request to install update");
  const UpdateState previous = state_;
  state_ = UpdateState::Updating;
  try {
    pool_.enqueue([this] { InstallJob(); });
  } catch (const std::exception&) {
    // Unlike in CheckUpdate, the update found is still held, so the earlier state remains true.
    state_ = previous;
  }
}

std::string AppUpdateManager::PackagePath(const std::string& version) const {
  // Version "2.1.0" gives "zelko.2.1.0.updater" in the temporary folder.
  if (!sparkle::IsSafeFileNameVersion(version)) return {};
  return sparkle::TempDirectory() + "/" + fmt::format("zelko.{}.updater", version);
}

void AppUpdateManager::InstallJob() {
  std::string version;
  {
    // Copied under a short lock so that GetState does not wait for the whole download. No check
    // can replace info_ while the state is Updating.
    std::lock_guard lock(mutex_);
    version = info_.version;
  }
  const std::string path = PackagePath(version);
  if (path.empty()) {
    // The version comes from the feed; one holding path characters could name a file outside
    // the temporary folder.
    LOG_ERROR("AppUpdateManager: update version is not usable as a file name, download refused");
    LOG_ERROR("AppUpdateManager: failed to download packge, result={}",
              sparkle::ToInt(SparkleError::FileFailed));
  } else {
    LOG_TRACE("AppUpdateManager: will download updater package to {:?}", path);
    const SparkleError result = client_.Download(path.c_str(), this);
    if (result != SparkleError::Ok) {
      LOG_ERROR("AppUpdateManager: failed to download packge, result={}", sparkle::ToInt(result));
    } else {
      LOG_INFO("AppUpdateManager: updater package downloaded, now start to install");
      client_.Install(this);
    }
  }
  std::lock_guard lock(mutex_);
  // The update found stays held after a failed download, so the state returns to UpdateFound and
  // DoUpdate can be called again.
  state_ = available_ ? UpdateState::UpdateFound : UpdateState::Idle;
}

UpdateState AppUpdateManager::GetState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

UpdateInfo AppUpdateManager::GetUpdateInfo() const {
  std::lock_guard lock(mutex_);
  return info_;
}

bool AppUpdateManager::OnUpdateFound(const sparkle::SparkleUpdateInfo* info, void* context) {
  auto* self = static_cast<AppUpdateManager*>(context);
  // Building a std::string from a null pointer is undefined, so an absent field becomes an empty
  // string.
  auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  std::lock_guard lock(self->mutex_);
  self->info_.version = text(info->version);
  self->info_.channel = text(info->channel);
  self->info_.length = info->package_length;
  self->info_.title = text(info->title);
  self->info_.description = text(info->description);
  self->info_.release_notes_link = text(info->release_notes_link);
  self->info_.link = text(info->link);
  self->info_.installer_arguments = text(info->installer_arguments);
  self->info_.informational = info->informational != 0;
  self->info_.critical = info->critical != 0;
  self->available_ = true;
  return true;
}

int AppUpdateManager::OnDownloadProgress(std::uint64_t, std::uint64_t, void*) { return 0; }

int AppUpdateManager::OnInstallerStarted(void* context) {
  static_cast<AppUpdateManager*>(context)->ShutdownRequested.Emit();
  return 0;
}

}  // namespace zelko
