/*
 * Turns the stored PEM pair into a shared, read-only identity, or generates one and writes its PEM
 * pair back for later starts.
 */
#include "app/install_identity.h"

#include "common/logging.h"
#include "platform/identity_store.h"

namespace zelko {

std::shared_ptr<const Identity> LoadOrMakeInstallIdentity() {
  // Nothing stored and a pair that FromPem rejects both fall through to Generate; only the second
  // logs the warning.
  if (auto stored = LoadStoredIdentity()) {
    if (auto identity = Identity::FromPem(stored->private_key_pem, stored->certificate_pem)) {
      LOG_INFO("MAIN: this computer's key {}", ShortCode(identity->fingerprint()));
      return std::make_shared<const Identity>(std::move(*identity));
    }
    LOG_WARN("MAIN: the stored key of this computer cannot be used; making a new one");
  }
  auto made = Identity::Generate();
  if (!made) {
    LOG_ERROR("MAIN: unable to make a key for this computer");
    return nullptr;
  }
  if (!SaveStoredIdentity({made->private_key_pem(), made->certificate_pem()})) {
    LOG_ERROR("MAIN: the new key of this computer could not be stored; it serves this run only");
  }
  // Logged before the return, which moves the identity out of `made`.
  LOG_INFO("MAIN: made this computer's key {}", ShortCode(made->fingerprint()));
  return std::make_shared<const Identity>(std::move(*made));
}

}  // namespace zelko
