#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "config/config_value.h"

namespace zelko {

// Settings in one JSON file: {"link": {"u64": 65535}, "code": {"string": "..."}}; the other
// tags are "bytes" (base64) and "bool". Written atomically (temp file, fsync, rename) with
// mode 0600. A file that does not parse, or a value of the wrong shape, reads as absent and is
// never rewritten by a read; the next write starts the file afresh.
// A settings file holds two small values; anything larger is not one of ours and is not read
// into memory.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{1} << 20;

// The value `name` holds in the text of a settings file; nullopt when the text does not parse
// (or is larger than kMaxSettingsFileBytes), or the value is absent or of the wrong shape.
std::optional<ConfigValue> ReadSettingsValue(std::string_view document, std::string_view name);

class JsonSettingsFile : public SettingsStore {
 public:
  explicit JsonSettingsFile(std::filesystem::path path);

  std::optional<ConfigValue> Read(std::string_view name) override;
  bool Write(std::string_view name, const ConfigValue& value) override;
  bool Delete(std::string_view name) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  std::mutex mutex_;
  bool warned_unparsable_ = false;
};

}  // namespace zelko
