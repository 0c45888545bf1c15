#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config_value.h"

namespace zelko {

// Settings as values of one key under HKEY_CURRENT_USER. Every call names the key again (none
// is held open), and writes create it when it is missing. Strings are REG_SZ (UTF-16), bytes
// REG_BINARY, bools the two marker numbers, integers REG_DWORD when they fit in 32 bits, else
// REG_QWORD.
class RegistrySettingsStore final : public SettingsStore {
 public:
  explicit RegistrySettingsStore(std::wstring key) : key_(std::move(key)) {}

  std::optional<ConfigValue> Read(std::string_view name) override;
  bool Write(std::string_view name, const ConfigValue& value) override;
  bool Delete(std::string_view name) override;

 private:
  std::wstring key_;
};

// Where the program keeps its settings, under HKEY_CURRENT_USER (at most 23 characters).
std::wstring SettingsKeyPath();
// The per-user key from which the system starts programs at sign-in (at most 47 characters),
// and the program's value in it (at most 7).
std::wstring StartAtLoginKeyPath();
std::wstring StartAtLoginValueName();

}  // namespace zelko
