#pragma once

namespace zelko {

// The running version, shown in the dialogs and compared with the update feed.
inline constexpr char kZelkoVersion[] = "1.0.2";

}  // namespace zelko
