#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelko {

// A stored setting: tag 0 string (UTF-8), 1 bytes, 2 bool, 3 unsigned 64-bit integer.
// The variant index is the tag.
using ConfigValue = std::variant<std::string, std::vector<std::uint8_t>, bool, std::uint64_t>;

enum ConfigTag : std::size_t { kTagString = 0, kTagBytes = 1, kTagBool = 2, kTagInteger = 3 };

// The two numbers that stand for a bool where only integers can be stored.
inline constexpr std::uint64_t kStoredTrue = 0x24545245;
inline constexpr std::uint64_t kStoredFalse = 0x24464C53;

// Where named settings live. Reads give nothing for a missing, empty or unreadable value.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::optional<ConfigValue> Read(std::string_view name) = 0;
  virtual bool Write(std::string_view name, const ConfigValue& value) = 0;
  virtual bool Delete(std::string_view name) = 0;
};

}  // namespace zelko
