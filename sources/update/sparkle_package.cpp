// The update client's package handling: the signature check over the whole file, the
// installer start, and what the chooser needs to know about this computer.

#include <openssl/evp.h>

#include <memory>

#include "common/crypto.h"
#include "common/logging.h"
#include "common/path_text.h"
#include "platform/file_access.h"
#include "platform/process.h"
#include "platform/system_names.h"
#include "update/sparkle.h"

namespace sparkle {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr ImportEd25519PublicKey(const std::string& public_key_base64) {
  const std::string key = zelko::Base64DecodeLenient(public_key_base64);
  if (key.empty()) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
}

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

bool IsUsablePublicKey(const std::string& public_key_base64) {
  return ImportEd25519PublicKey(public_key_base64) != nullptr;
}

bool VerifyPackageSignature(const std::string& file_path, SignatureKind kind,
                            const std::string& signature_base64,
                            const std::string& public_key_base64) {
  if (kind != SignatureKind::EdDsa) return false;
  if (file_path.empty() || signature_base64.empty() || public_key_base64.empty()) return false;
  const std::string signature = zelko::Base64DecodeLenient(signature_base64);
  PkeyPtr key = ImportEd25519PublicKey(public_key_base64);
  if (signature.empty() || !key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Mapped, not read: a package may be hundreds of MiB.
  const zelko::ReadOnlyFileMapping file(zelko::PathFromUtf8(file_path));
  if (!file.data()) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), file.data(), file.size()) == 1;
}

bool SplitArguments(std::string_view text, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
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

bool LaunchInstaller(const std::string& file_path, const std::string& argument_template) {
  std::vector<std::string> words;
  if (!SplitArguments(argument_template, words)) {
    LOG_ERROR("Sparkle: installer arguments are not well formed");
    return false;
  }
  // Placeholders are filled after splitting, so a path with blanks or quotes stays one argument.
  ReplaceFirst(words, "{{pid}}", std::to_string(zelko::CurrentProcessId()));
  // UTF-8 whatever the system's code page: the installer's arguments are UTF-8 text here.
  const std::u8string executable_text = zelko::GetExecutablePath().u8string();
  const std::string executable(executable_text.begin(), executable_text.end());
  if (executable.empty()) return false;
  ReplaceFirst(words, "{{pfile}}", executable);

  std::error_code ec;
  if (!zelko::MakeExecutableForUser(file_path, ec)) {
    LOG_ERROR("Sparkle: cannot make {} executable, errno={}", file_path, ec.value());
    return false;
  }
  // The installer outlives this program: it must not keep its sockets or the instance lock,
  // nor signals this program keeps blocked.
  ec = zelko::StartDetachedProcess(zelko::PathFromUtf8(file_path), words);
  if (ec) {
    LOG_ERROR("Sparkle: cannot start installer {}, error={}", file_path, ec.value());
    return false;
  }
  return true;
}

std::string UserLanguage() { return zelko::UserLanguageCode(); }

SystemVersion CurrentSystemVersion() { return ParseSystemVersion(zelko::SystemReleaseText()); }

std::vector<std::string> PlatformOsNames() { return zelko::UpdateOsNames(); }

std::string TempDirectory() { return zelko::TempFolder().string(); }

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
