#pragma once

// The form an identity is stored in on every system: the key's PEM block followed by the
// certificate's, the layout TLS servers and the openssl tool read from one file. One text for
// both keeps them from getting out of step (a key from one save beside the certificate of
// another).

#include <optional>
#include <string>
#include <string_view>

#include "platform/identity_store.h"

namespace zelko {

// The stored text; empty (logged) when the key is not one whole "... PRIVATE KEY" PEM block or the
// certificate not one whole "CERTIFICATE" block, each ending with its line end.
std::string JoinStoredIdentity(const StoredIdentity& identity);

// The two blocks of a stored text; nullopt for anything else: cut short, a block missing or
// doubled, or anything before, between or after them. Whether the key and the certificate
// parse and belong together is for the caller to find out.
std::optional<StoredIdentity> SplitStoredIdentity(std::string_view text);

}  // namespace zelko
