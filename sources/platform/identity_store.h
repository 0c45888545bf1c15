#pragma once

// This install's own TLS key pair and certificate, kept where only the current user can use
// them. The key is what peers that paired with this install trust: it never reaches the log,
// and a stored copy that someone else could have read or replaced is not used.
// Both calls read or write storage: not for the UI thread or a gRPC callback.

#include <optional>
#include <string>

namespace zelko {

struct StoredIdentity {
  std::string private_key_pem;  // one PEM block, PKCS#8
  std::string certificate_pem;  // one PEM block, X.509
};

// Nullopt when nothing is stored, or what is stored cannot be used: unreadable, damaged, or
// refused because others could have reached it (each logged, once per call, without its
// content). The caller then makes a new identity and saves it over the old one.
std::optional<StoredIdentity> LoadStoredIdentity();

// Replaces the stored identity as a whole; a reader never sees half of it. False (logged)
// when it could not be stored, or when either text is not one whole PEM block of its kind
// (config/stored_identity.h): nothing is stored that would not load again.
bool SaveStoredIdentity(const StoredIdentity& identity);

}  // namespace zelko
