#pragma once

// The manual-peer prober (discovery) knows nothing of the sync manager above it; the program
// ties the two together here.

#include <functional>
#include <string>

#include "discovery/manual_peers.h"

namespace zelko {

class ClipboardSyncManager;

// The hooks of the program: the platform's resolver, the manager and the configuration.
ManualPeerHooks ManualPeerHooksFor(ClipboardSyncManager& manager,
                                   std::function<std::string()> entries);

}  // namespace zelko
