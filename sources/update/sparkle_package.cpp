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

bool LaunchInstaller(const std::string& file_path, const std::string& argument_template) {
  // UTF-8 whatever the system's code page: the installer's arguments are UTF-8 text here.
  const std::u8string executable_text = zelko::GetExecutablePath().u8string();
  const std::string executable(executable_text.begin(), executable_text.end());
  if (executable.empty()) return false;

  std::error_code ec;
  if (!zelko::MakeExecutableForUser(file_path, ec)) {
    LOG_ERROR("Sparkle: cannot make {} executable, errno={}", file_path, ec.value());
    return false;
  }
  // The installer outlives this program: it must not keep its sockets or the instance lock,
  // nor signals this program keeps blocked. The template is read by the system's own rules
  // (a Windows installer is given "/D=C:\Users\me" with its backslashes).
  ec = zelko::StartDetachedProcessWithArgumentText(
      zelko::PathFromUtf8(file_path), argument_template,
      {{"{{pid}}", std::to_string(zelko::CurrentProcessId())}, {"{{pfile}}", executable}});
  if (ec == std::errc::invalid_argument) {
    LOG_ERROR("Sparkle: installer arguments are not well formed");
    return false;
  }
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
