// The settings file's text, as a damaged or hand-edited file could hold it, through the reader
// the configuration store uses for "link" and "code".

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "linux/os_access_linux/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"link", "code", "autostart"}) {
    const std::optional<zelko::ConfigValue> value = zelko::ReadSettingsValue(text, name);
    if (value) (void)value->index();
  }
  return 0;
}
