#pragma once

// The update client: reads the appcast, picks the update this computer may install, downloads
// its package, proves it with the Ed25519 signature the appcast carries and starts it.
//
// SparkleClient holds one configuration; the free functions work on one process-wide instance
// created by the first SparkleInit. Every operation returns a SparkleError and throws nothing.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/appcast.h"

namespace sparkle {

enum class SparkleError : std::int32_t {
  Ok = 0,
  NoUpdate = 1,
  AlreadyInitialized = 2,
  Failed = -1,
  InvalidArgument = -3,
  NotInitialized = -4,
  HttpFailed = -6,
  ParseFailed = -7,
  FileFailed = -8,
  SignatureKindMismatch = -9,
  SignatureInvalid = -10,
};
constexpr int ToInt(SparkleError e) { return static_cast<int>(e); }

// Handed to the update-found callback. Texts are valid only during the call; null when empty.
struct SparkleUpdateInfo {
  std::uint8_t informational = 0;
  std::uint8_t critical = 0;
  const char* channel = nullptr;
  const char* version = nullptr;
  const char* title = nullptr;
  const char* publication_date = nullptr;
  const char* description = nullptr;
  const char* release_notes_link = nullptr;
  const char* link = nullptr;
  const char* package_url = nullptr;
  std::int64_t package_length = 0;
  const char* installer_arguments = nullptr;
};

struct SparkleCallbacks {
  // Called once by a check that found an update; the result is not looked at.
  bool (*update_found)(const SparkleUpdateInfo* info, void* context) = nullptr;
  // Called while a package arrives; a non-zero result cancels the download.
  int (*download_progress)(std::uint64_t total, std::uint64_t received, void* context) = nullptr;
  // Called after the installer has been started.
  int (*installer_started)(void* context) = nullptr;
};

// The version this program reports to the feed.
const char* RunningVersion();

// Largest appcast body accepted. A longer body is cut off and the check ends with ParseFailed:
// no appcast is that large, and reading on would let a server fill memory without end.
constexpr std::size_t kMaxAppcastBytes = std::size_t{4} << 20;

// Largest package accepted, whatever the enclosure declares: installers of this program are a
// few MiB, and the package goes to a temporary folder that is often memory.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
// Longest a whole transfer may take, connection and TLS handshake included. The HTTP library's
// time-outs only bound each wait, so a server that drips a byte at a time under them could
// keep a check or a download (and the update state with it) going for days.
constexpr std::chrono::milliseconds kAppcastDeadline = std::chrono::minutes(1);
constexpr std::chrono::milliseconds kDownloadDeadline = std::chrono::minutes(10);

struct TransferLimits {
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::chrono::milliseconds appcast_deadline = kAppcastDeadline;
  std::chrono::milliseconds download_deadline = kDownloadDeadline;
};

class SparkleClient {
 public:
  SparkleClient();

  SparkleError Init(const SparkleCallbacks* callbacks, const char* feed_address,
                    const char* public_key);
  bool IsInitialized() const;
  // Replaces the value of the header whose name matches ignoring case, else appends it.
  void SetHttpHeader(const char* name, const char* value);
  void SetTimeouts(int connection_seconds, int write_seconds, int read_seconds);
  // Trust exactly the certificates of this PEM file for https instead of the system bundle.
  void SetCaFile(std::string path) { ca_file_ = std::move(path); }
  // The defaults suit the program; tests shrink them.
  void SetTransferLimits(const TransferLimits& limits) { limits_ = limits; }
  // Forgets the current update and the downloaded file.
  void Reset();

  SparkleError CheckUpdate(void* context);
  // A body longer than the enclosure's declared length or than the maximum package size, or a
  // transfer past the download deadline, fails with HttpFailed. Every failure removes the file.
  SparkleError Download(const char* path, void* context);
  SparkleError Install(void* context);

  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& downloaded_file() const { return downloaded_file_; }

 private:
  SignatureKind key_kind_ = SignatureKind::None;
  std::string public_key_;
  std::string feed_address_;
  std::string running_version_;
  SparkleCallbacks callbacks_;
  std::string downloaded_file_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int connection_timeout_ = -1;
  int write_timeout_ = -1;
  int read_timeout_ = -1;
  std::string ca_file_;
  TransferLimits limits_;
  AppcastItem current_item_;
  AppcastEnclosure current_enclosure_;
};

// Check an appcast body against this computer: parse, sort, choose, and refuse a signature
// kind other than `key_kind`. Ok with the choice copied out, NoUpdate, ParseFailed or
// SignatureKindMismatch.
struct EvaluatedUpdate {
  AppcastItem item;
  AppcastEnclosure enclosure;
  bool informational = false;
  bool critical = false;
};
SparkleError EvaluateAppcast(std::string_view body, const ChoiceContext& context,
                             SignatureKind key_kind, EvaluatedUpdate& out);

// Free functions over the process-wide client.
SparkleError SparkleInit(const SparkleCallbacks* callbacks, const char* feed_address,
                         const char* public_key);
void SparkleSetHttpHeader(const char* name, const char* value);
int SparkleSetTimeouts(int connection_seconds, int write_seconds, int read_seconds);
void SparkleReset();
SparkleError SparkleCheckUpdate(void* context);
SparkleError SparkleDownload(const char* path, void* context);
SparkleError SparkleInstall(void* context);

// Ed25519 (kind EdDsa) over the whole file; false for any other kind, an empty or unreadable
// file, or an unusable key or signature.
bool VerifyPackageSignature(const std::string& file_path, SignatureKind kind,
                            const std::string& signature_base64,
                            const std::string& public_key_base64);
// True when the Base64 text decodes to a key OpenSSL accepts as a raw Ed25519 public key.
bool IsUsablePublicKey(const std::string& public_key_base64);

// Starts the package with its argument template, read by this system's rules
// (platform/process.h, StartDetachedProcessWithArgumentText), with the first "{{pid}}" and the
// first "{{pfile}}" replaced by this process's id and executable path. The file is made
// executable for this user alone and started directly as a detached process, never through a
// shell.
bool LaunchInstaller(const std::string& file_path, const std::string& argument_template);

// This computer as the chooser sees it, from the platform's answers (platform/system_names.h,
// platform/file_access.h).
std::string UserLanguage();            // two lower-case letters from the user's settings, or ""
SystemVersion CurrentSystemVersion();  // the system's release (Linux: kernel; Windows: its version)
std::vector<std::string> PlatformOsNames();  // the feed's names for this system, general first
std::string TempDirectory();                 // this user's temporary folder, no trailing separator

// True when a version can be placed in a file name: letters, digits and ".-_+~", no "..",
// not empty and at most 128 characters.
bool IsSafeFileNameVersion(std::string_view version);

}  // namespace sparkle
