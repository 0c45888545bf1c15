#pragma once

#include <string>
#include <string_view>

namespace zelko {

// The name of the mutex that keeps one instance per logon: "zkmx-" followed by the 64-bit
// FNV-1a of the computer name (UTF-8) in lower-case hexadecimal, without a namespace prefix.
std::string SingleInstanceMutexName(std::string_view computer_name);

}  // namespace zelko
