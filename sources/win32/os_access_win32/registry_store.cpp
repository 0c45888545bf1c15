#include "win32/os_access_win32/registry_store.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "common/masked_text.h"
#include "win32/os_access_win32/wide_text.h"

namespace zelko {
namespace {
// The locations are kept masked (masked_text.h). Their texts are fixed: after an update the
// program must find the link set, PIN, peers and start-at-login entry that earlier versions
// stored, which are only under these keys.
constexpr auto kSettingsKeyBlocks = MaskText<48>(L"Software\\Zelko", 0x5A656C6B6F4B6579);
constexpr auto kRunKeyBlocks =
    MaskText<96>(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0x52756E4B65795061);
constexpr auto kRunValueBlocks = MaskText<16>(L"Zelko", 0x52756E56616C7565);

// Values larger than this are not settings of ours; they are not read.
constexpr DWORD kMaxValueBytes = 64 * 1024;
}  // namespace

std::wstring SettingsKeyPath() { return UnmaskText(kSettingsKeyBlocks); }
std::wstring StartAtLoginKeyPath() { return UnmaskText(kRunKeyBlocks); }
std::wstring StartAtLoginValueName() { return UnmaskText(kRunValueBlocks); }

std::optional<ConfigValue> RegistrySettingsStore::Read(std::string_view name) {
  const std::wstring value_name = Utf8ToWide(name);
  DWORD type = 0;
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), value_name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                     &type, nullptr, &size) != ERROR_SUCCESS ||
      size == 0 || size > kMaxValueBytes) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> data(size);
  if (::RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), value_name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                     &type, data.data(), &size) != ERROR_SUCCESS ||
      size == 0) {
    return std::nullopt;
  }
  data.resize(size);
  switch (type) {
    case REG_SZ: {
      std::wstring text(data.size() / sizeof(wchar_t), L'\0');
      std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
      // RegGetValueW ends the string with a zero; one stored inside ends it too.
      text.resize(std::wcslen(text.c_str()));
      std::optional<ConfigValue> value;
      value.emplace(std::in_place_index<kTagString>, WideToUtf8(text));
      return value;
    }
    case REG_BINARY:
      return ConfigValue(std::move(data));
    case REG_DWORD:
    case REG_QWORD: {
      std::uint64_t number = 0;
      if (data.size() != (type == REG_DWORD ? 4u : 8u)) return std::nullopt;
      std::memcpy(&number, data.data(), data.size());  // little-endian, like the registry
      if (number == kStoredTrue) return ConfigValue(true);
      if (number == kStoredFalse) return ConfigValue(false);
      return ConfigValue(number);
    }
    default:
      return std::nullopt;
  }
}

bool RegistrySettingsStore::Write(std::string_view name, const ConfigValue& value) {
  const std::wstring value_name = Utf8ToWide(name);
  auto set = [&](DWORD type, const void* data, std::size_t size) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), value_name.c_str(), type, data,
                             static_cast<DWORD>(size)) == ERROR_SUCCESS;
  };
  auto set_number = [&](std::uint64_t number) {
    if (number <= 0xFFFFFFFFu) {
      const auto small = static_cast<DWORD>(number);
      return set(REG_DWORD, &small, sizeof small);
    }
    return set(REG_QWORD, &number, sizeof number);
  };
  switch (value.index()) {
    case kTagString: {
      const std::wstring text = Utf8ToWide(std::get<std::string>(value));
      return set(REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }
    case kTagBytes: {
      const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
      return set(REG_BINARY, bytes.data(), bytes.size());
    }
    case kTagBool:
      return set_number(std::get<bool>(value) ? kStoredTrue : kStoredFalse);
    case kTagInteger:
      return set_number(std::get<std::uint64_t>(value));
    default:
      return false;
  }
}

bool RegistrySettingsStore::Delete(std::string_view name) {
  const std::wstring value_name = Utf8ToWide(name);
  return ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key_.c_str(), value_name.c_str()) == ERROR_SUCCESS;
}

}  // namespace zelko
