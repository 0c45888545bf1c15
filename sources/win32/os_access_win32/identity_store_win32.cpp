// The identity is a REG_BINARY value "identity" beside the settings (HKEY_CURRENT_USER, the key
// of SettingsKeyPath()), holding the stored text protected with the user's DPAPI key: only
// this user, signed in on this computer, can unprotect it, and a copy of the registry (a
// backup, another account reading the hive) shows nothing of the key.
//
// The registry rather than a file under the local application data folder: the settings are
// already there through RegistrySettingsStore, one RegSetValue replaces the value whole (a
// file would need its own temporary-file-and-replace), and there is no folder to create,
// check or leave behind.

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "config/stored_identity.h"
#include "platform/identity_store.h"
#include "platform/settings_store.h"

namespace zelko {
namespace {

constexpr char kIdentityValueName[] = "identity";
// Names the purpose: a blob this user protected for anything else does not unprotect as an
// identity, even when copied into this value.
constexpr std::string_view kIdentityEntropy = "Zelko TLS identity v1";

DATA_BLOB BlobOf(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()),
          const_cast<BYTE*>(reinterpret_cast<const BYTE*>(bytes.data()))};
}

// The output of CryptProtectData or CryptUnprotectData, freed (and first wiped, when it holds
// the key's text) on every path.
class LocalBlob {
 public:
  explicit LocalBlob(bool secret) : secret_(secret) {}
  ~LocalBlob() {
    if (blob.pbData == nullptr) return;
    if (secret_) ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
  }
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;

  DATA_BLOB blob{};

 private:
  const bool secret_;
};

}  // namespace

std::optional<StoredIdentity> LoadStoredIdentity() {
  const std::optional<ConfigValue> value = DefaultSettingsStore().Read(kIdentityValueName);
  if (!value) return std::nullopt;
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*value);
  if (bytes == nullptr) {
    LOG_WARN("IdentityStore: the stored identity is not binary data; a new identity replaces it");
    return std::nullopt;
  }
  DATA_BLOB in{static_cast<DWORD>(bytes->size()), const_cast<BYTE*>(bytes->data())};
  DATA_BLOB entropy = BlobOf(kIdentityEntropy);
  LocalBlob out(/*secret=*/true);
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
    LOG_WARN(
        "IdentityStore: the stored identity cannot be unprotected, error={}; a new identity "
        "replaces it",
        ::GetLastError());
    return std::nullopt;
  }
  std::optional<StoredIdentity> identity = SplitStoredIdentity(
      std::string_view(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData));
  if (!identity) {
    LOG_WARN(
        "IdentityStore: the stored identity is not a key and certificate; a new identity "
        "replaces it");
  }
  return identity;
}

bool SaveStoredIdentity(const StoredIdentity& identity) {
  std::string text = JoinStoredIdentity(identity);
  if (text.empty()) return false;
  DATA_BLOB in = BlobOf(text);
  DATA_BLOB entropy = BlobOf(kIdentityEntropy);
  LocalBlob out(/*secret=*/false);
  const bool protected_ok = ::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &out.blob) != FALSE;
  const DWORD error = ::GetLastError();
  ::SecureZeroMemory(text.data(), text.size());
  if (!protected_ok) {
    LOG_ERROR("IdentityStore: unable to protect the identity, error={}; not stored", error);
    return false;
  }
  if (!DefaultSettingsStore().Write(kIdentityValueName,
                                    ConfigValue(std::vector<std::uint8_t>(
                                        out.blob.pbData, out.blob.pbData + out.blob.cbData)))) {
    LOG_ERROR("IdentityStore: unable to write the identity to the registry; not stored");
    return false;
  }
  return true;
}

}  // namespace zelko
