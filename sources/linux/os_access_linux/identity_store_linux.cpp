// The identity is one file, identity.pem, beside the settings ($XDG_CONFIG_HOME/zelko): mode
// 0600 in a folder that is this user's and that no one else may write to. It is read only when
// that still holds: a key that others could have read, or a file that others could have put
// there, is worth less than a new identity (peers pair again; nothing else is lost).

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/logging.h"
#include "config/stored_identity.h"
#include "linux/os_access_linux/private_path.h"
#include "linux/os_access_linux/xdg.h"
#include "platform/identity_store.h"

namespace zelko {
namespace {

constexpr char kIdentityFileName[] = "identity.pem";
// A key and certificate of any common kind take a few KiB; a larger file is not one of ours
// and is not read into memory.
constexpr std::size_t kMaxIdentityFileBytes = std::size_t{64} * 1024;

// Read per call, not kept: tests point $XDG_CONFIG_HOME elsewhere, as they do for the settings.
std::filesystem::path IdentityFolder() { return XdgConfigHome() / "zelko"; }

class ScopedFd {
 public:
  ScopedFd() = default;
  ~ScopedFd() { Reset(-1); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

enum class Opened { kMissing, kRefused, kOk };

// Opens `name` relative to `at` without following a link and checks what it finds as
// WhyNotPrivate does (`forbidden`: the permission bits others must not hold); one line logged
// when refused. O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
Opened OpenPrivate(int at, const char* name, int flags, mode_t type, mode_t forbidden,
                   const std::filesystem::path& path_for_log, ScopedFd& fd, struct stat& st) {
  fd.Reset(::openat(at, name, flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int error = errno;
  if (fd.get() < 0 && error == ENOENT) return Opened::kMissing;
  if (fd.get() < 0 && error != ELOOP) {
    LOG_WARN("IdentityStore: unable to open {:?}, error={}; a new identity replaces it",
             path_for_log.string(), error);
    return Opened::kRefused;
  }
  const char* why = nullptr;
  if (fd.get() < 0) {
    why = "a link";
  } else if (::fstat(fd.get(), &st) != 0) {
    why = "unable to examine it";
  } else {
    why = WhyNotPrivate(st, type, forbidden);
  }
  if (why == nullptr) return Opened::kOk;
  LOG_WARN("IdentityStore: {:?} is refused ({}); a new identity replaces it", path_for_log.string(),
           why);
  return Opened::kRefused;
}

// Reads the whole file into a buffer sized once (no reallocation leaves part of the key behind
// in freed memory). False when it cannot be read or grew past `size` while being read.
bool ReadWhole(int fd, std::size_t size, std::string& text) {
  text.assign(size + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > size) return false;
  text.resize(done);
  return true;
}

void Scrub(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

std::optional<StoredIdentity> LoadStoredIdentity() {
  const std::filesystem::path folder = IdentityFolder();
  const std::filesystem::path path = folder / kIdentityFileName;
  ScopedFd dir;
  ScopedFd file;
  struct stat st {};
  // Whoever may write to the folder may have replaced the file. The file is opened relative to
  // the folder just checked, so nothing swapped in between is read.
  if (OpenPrivate(AT_FDCWD, folder.c_str(), O_DIRECTORY, S_IFDIR, S_IWGRP | S_IWOTH, folder, dir,
                  st) != Opened::kOk ||
      OpenPrivate(dir.get(), kIdentityFileName, 0, S_IFREG, 077, path, file, st) != Opened::kOk) {
    return std::nullopt;
  }
  std::string text;
  std::optional<StoredIdentity> identity;
  if (static_cast<std::uint64_t>(st.st_size) <= kMaxIdentityFileBytes &&
      ReadWhole(file.get(), static_cast<std::size_t>(st.st_size), text)) {
    identity = SplitStoredIdentity(text);
  }
  Scrub(text);
  if (!identity) {
    LOG_WARN("IdentityStore: {:?} does not hold a key and certificate; a new identity replaces it",
             path.string());
  }
  return identity;
}

bool SaveStoredIdentity(const StoredIdentity& identity) {
  std::string text = JoinStoredIdentity(identity);
  if (text.empty()) return false;
  const std::filesystem::path folder = IdentityFolder();
  const bool stored =
      EnsurePrivateFolder(folder) && ReplaceWithPrivateFile(folder / kIdentityFileName, text);
  Scrub(text);
  if (!stored) LOG_ERROR("IdentityStore: this install's identity is not stored");
  return stored;
}

}  // namespace zelko
