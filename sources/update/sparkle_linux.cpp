// The parts of the update client bound to Linux: signature check over a mapped file, the
// installer start, and what the chooser needs to know about this computer.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/crypto.h"
#include "common/logging.h"
#include "update/sparkle.h"

// Handed to posix_spawn below, so the installer starts with this program's own environment.
extern char** environ;

namespace sparkle {

namespace {

// Deleters for unique_ptr, so that the early returns in the signature check release the OpenSSL
// objects.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when the text decodes to nothing or OpenSSL refuses the bytes; a raw Ed25519 public key
// must be exactly 32 bytes long.
PkeyPtr ImportEd25519PublicKey(const std::string& public_key_base64) {
  const std::string key = zelko::Base64DecodeLenient(public_key_base64);
  if (key.empty()) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
}

// A read-only mapping of a whole regular file; empty files cannot be mapped.
class MappedFile {
 public:
  // Failure is not reported here: whatever goes wrong, data_ stays null and size_ zero, so a
  // caller must test data() before use.
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* data =
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      // mmap reports failure as MAP_FAILED, which is not null, so it must not reach data_. A
      // mapping that succeeds stays valid after the descriptor is closed.
      if (data != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(data);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  // A copy would unmap the same range a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The path of the running program, or empty when the link cannot be read.
std::string ExecutablePath() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Replaces one occurrence in the first word that holds the placeholder, then stops; later
// occurrences stay as they are, and a missing placeholder is no error.
void ReplaceFirst(std::vector<std::string>& words, std::string_view placeholder,
                  const std::string& replacement) {
  for (std::string& word : words) {
    if (auto pos = word.find(placeholder); pos != std::string::npos) {
      word.replace(pos, placeholder.size(), replacement);
      return;
    }
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

// Tells only whether the key decodes and imports; no signature is involved.
bool IsUsablePublicKey(const std::string& public_key_base64) {
  return ImportEd25519PublicKey(public_key_base64) != nullptr;
}

// False covers every failure alike: another signature kind, empty input, a key that does not
// import, a file that cannot be mapped, or a signature that does not match. The file is mapped
// last, once the key and signature have decoded.
bool VerifyPackageSignature(const std::string& file_path, SignatureKind kind,
                            const std::string& signature_base64,
                            const std::string& public_key_base64) {
  if (kind != SignatureKind::EdDsa) return false;
  if (file_path.empty() || signature_base64.empty() || public_key_base64.empty()) return false;
  const std::string signature = zelko::Base64DecodeLenient(signature_base64);
  PkeyPtr key = ImportEd25519PublicKey(public_key_base64);
  if (signature.empty() || !key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing. OpenSSL offers it only as a
  // one-shot operation, so the whole file must be in memory at once, which the mapping provides.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  MappedFile file(file_path);
  if (!file.data()) return false;
  // Compared with 1 because the call can also return a negative number on error, which would count
  // as true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), file.data(), file.size()) == 1;
}

// Splits text into words by shell-like quoting, without expanding variables or patterns. For
// example, /D="a b"c '' gives two words: "/D=a bc" and an empty one. False means an open quote or
// a lone backslash at the end; words may then hold the part read so far.
bool SplitArguments(std::string_view text, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  // Kept apart from word.empty() so that a quoted empty argument still counts as a word.
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word
      // starts.
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      if (text[i + 1] != '\n') {  // backslash-newline joins lines
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      // Between single quotes everything is literal, backslashes included.
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      word.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (true) {
        if (i >= text.size()) return false;
        const char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only the four characters below or joins lines.
        // Before anything else it is kept, so "a\b" yields all three characters.
        if (d == '\\' && i + 1 < text.size()) {
          const char e = text[i + 1];
          if (e == '\\' || e == '"' || e == '$' || e == '`') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return true;
}

// True means that the installer process was started, not that it finished or succeeded; nothing
// here waits for it.
bool LaunchInstaller(const std::string& file_path, const std::string& argument_template) {
  std::vector<std::string> words;
  if (!SplitArguments(argument_template, words)) {
    LOG_ERROR("Sparkle: installer arguments are not well formed");
    return false;
  }
  // Placeholders are filled after splitting, so a path with blanks or quotes stays one argument.
  ReplaceFirst(words, "{{pid}}", std::to_string(::getpid()));
  const std::string executable = ExecutablePath();
  if (executable.empty()) return false;
  // Filled in last, so a program path that happens to contain {{pid}} is not itself expanded.
  ReplaceFirst(words, "{{pfile}}", executable);

  // Mode 0700 gives the owner execute permission and also removes all access for group and others.
  if (::chmod(file_path.c_str(), 0700) != 0) {
    LOG_ERROR("Sparkle: cannot make {} executable, errno={}", file_path, errno);
    return false;
  }
  // The pointers borrow from file_path and words, so neither may change until posix_spawn returns.
  // The first entry is the program's own name by convention, and a null pointer ends the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(file_path.c_str()));
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The installer outlives this program: it must not keep its sockets or the instance lock.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Nor the signal mask: this program blocks SIGTERM and SIGINT on every thread (it reads them
  // from a signalfd), and an installer inheriting that could not be stopped by them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag the mask set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence the log below prints rc.
  const int rc = posix_spawn(&pid, file_path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    LOG_ERROR("Sparkle: cannot start installer {}, error={}", file_path, rc);
    return false;
  }
  return true;
}

// The first variable that is set and not empty decides, even when it names no usable language:
// LC_ALL=C with LANG=de_DE.UTF-8 gives an empty result, while LANG=de_DE.UTF-8 alone gives "de".
std::string UserLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    const std::string_view locale(value);
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (locale.size() >= 2 && is_letter(locale[0]) && is_letter(locale[1]) &&
        (locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@')) {
      // Setting bit 0x20 lowers an ASCII letter ('D' 0x44 becomes 'd' 0x64); both were checked to
      // be letters.
      return {static_cast<char>(locale[0] | 0x20), static_cast<char>(locale[1] | 0x20)};
    }
    return {};  // "C", "POSIX" or a three-letter language: no two-letter name
  }
  return {};
}

// The release is the kernel's, not the distribution's. A failed uname gives a default
// SystemVersion.
SystemVersion CurrentSystemVersion() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return ParseSystemVersion(name.release);
}

// An x86-64 build answers to the general name and to its own; other builds only to the general
// one.
std::vector<std::string> PlatformOsNames() {
#if defined(__x86_64__)
  return {"linux", "linux-x64"};
#else
  return {"linux"};
#endif
}

// Trailing slashes are dropped, so "/var/tmp//" becomes "/var/tmp", but a lone "/" is kept. An
// empty TMPDIR counts as unset.
std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string result = dir && *dir ? dir : "/tmp";
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// Accepts 1 to 128 characters from a fixed ASCII set without a slash, so the text cannot add a
// directory level to a path. "1.2-rc1+5" passes; "1/2" and "1..2" do not.
bool IsSafeFileNameVersion(std::string_view version) {
  if (version.empty() || version.size() > 128) return false;
  if (version.find("..") != std::string_view::npos) return false;
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '+' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace sparkle
