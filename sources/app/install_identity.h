#pragma once

#include <memory>

#include "trust/identity.h"

namespace zelko {

// This install's key: the stored one, or a new one made and stored when there is none or the
// stored one cannot be used. Nullptr only when no key can be made at all (logged). A key that
// could not be stored still serves this run; peers that paired with the lost one refuse the
// new one until their PIN changes. Reads and writes storage: call it before the UI runs.
std::shared_ptr<const Identity> LoadOrMakeInstallIdentity();

}  // namespace zelko
