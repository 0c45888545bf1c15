#pragma once

// Host name resolution for peers named by the user.

#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// The IPv4 addresses of `host` in dotted form, in the resolver's order and without repeats;
// empty when the name does not resolve. Blocks for as long as the system's resolver takes
// (seconds when a name server does not answer): never call it on the UI or a transport thread.
std::vector<std::string> ResolveIPv4(std::string_view host);

}  // namespace zelko
