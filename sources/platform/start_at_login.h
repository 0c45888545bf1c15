#pragma once

// Whether the program starts when the user signs in.

namespace zelko {

bool IsStartAtLoginEnabled();
// Points the entry at the running executable; false when it cannot be written or removed.
bool SetStartAtLogin(bool enable);

}  // namespace zelko
