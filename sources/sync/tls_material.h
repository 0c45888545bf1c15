#pragma once

#include <optional>
#include <string>

namespace zelko {

// The TLS settings every linked computer shares (deployment files under "tls/"). Read anew
// whenever credentials are built, so a user override takes effect at the next start.
struct TlsMaterial {
  std::string ca;            // trusted root, PEM
  std::string server_chain;  // PEM
  std::string server_key;    // PEM; never logged
  std::string server_name;   // the name clients check the server certificate against
};

// Client side: the root and the server name. Nullopt (logged) when either is missing.
std::optional<TlsMaterial> LoadClientTlsMaterial();
// Server side: the chain and key. Nullopt (logged) when either is missing.
std::optional<TlsMaterial> LoadServerTlsMaterial();

}  // namespace zelko
