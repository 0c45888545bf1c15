/*
 * Backs SettingsStore with a public map, so a test can plant values, even of the wrong kind,
 * before a load and look at them afterwards.
 */
#pragma once

#include <map>
#include <string>

#include "config/config_value.h"

namespace zelko::testing {

// Settings held in memory, for logic that only needs a store.
class MemorySettings : public SettingsStore {
 public:
  std::optional<ConfigValue> Read(std::string_view name) override {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool Write(std::string_view name, const ConfigValue& value) override {
    // Counts a rewrite of the same value too, which lets tests prove that an unchanged setting is
    // not written again.
    ++writes;
    values[std::string(name)] = value;
    return true;
  }
  bool Delete(std::string_view name) override { return values.erase(std::string(name)) > 0; }

  std::map<std::string, ConfigValue> values;
  int writes = 0;
};

}  // namespace zelko::testing
