// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "platform/process.h"
#include "platform/program_folders.h"
#include "platform/settings_store.h"
#include "platform/start_at_login.h"
#include "platform/system_names.h"
#include "win32/os_access_win32/registry_store.h"
#include "win32/os_access_win32/wide_text.h"

namespace zelko {
namespace fs = std::filesystem;

std::string GetComputerNameUtf8() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameW(name, &size)) return {};
  return WideToUtf8(std::wstring_view(name, size));
}

std::string GetUserNameUtf8() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!::GetUserNameW(name, &size) || size == 0) return {};
  return WideToUtf8(std::wstring_view(name, size - 1));  // size counts the terminating zero
}

std::vector<std::array<std::uint8_t, 6>> GetEthernetAdapterAddresses() {
  std::vector<std::array<std::uint8_t, 6>> result;
  ULONG size = 0;
  if (::GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return result;
  std::vector<std::uint8_t> buffer;
  // The list may grow between the two calls.
  for (int attempt = 0; attempt < 3; ++attempt) {
    buffer.assign(size, 0);
    const ULONG rc = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    if (rc == ERROR_SUCCESS) break;
    if (rc != ERROR_BUFFER_OVERFLOW) return result;
  }
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    if (adapter->Type != MIB_IF_TYPE_ETHERNET || adapter->AddressLength != 6) continue;
    std::array<std::uint8_t, 6> address{};
    std::memcpy(address.data(), adapter->Address, 6);
    result.push_back(address);
  }
  return result;
}

std::string UserLanguageCode() {
  char name[9] = {};
  const LCID locale = MAKELCID(::GetUserDefaultLangID(), SORT_DEFAULT);
  if (::GetLocaleInfoA(locale, LOCALE_SISO639LANGNAME, name, sizeof name) <= 0) return {};
  std::string code(name);
  return code.size() == 2 ? code : std::string();
}

std::string SystemReleaseText() {
  // GetVersionEx answers what the manifest allows; the kernel's own call tells the truth.
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return {};
  auto get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!get_version || get_version(&info) != 0) return {};
  // major.minor.service-pack major, as an update feed's minimum system version is written.
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.wServicePackMajor);
}

std::vector<std::string> UpdateOsNames() { return {"windows", "windows-x64"}; }

SettingsStore& DefaultSettingsStore() {
  // Never destroyed: settings may be written until the process ends.
  static auto* store = new RegistrySettingsStore(SettingsKeyPath());
  return *store;
}

bool IsStartAtLoginEnabled() {
  DWORD size = 0;
  return ::RegGetValueW(HKEY_CURRENT_USER, StartAtLoginKeyPath().c_str(),
                        StartAtLoginValueName().c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                        &size) == ERROR_SUCCESS &&
         size > sizeof(wchar_t);
}

bool SetStartAtLogin(bool enable) {
  if (!enable) {
    const LSTATUS rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, StartAtLoginKeyPath().c_str(),
                                            StartAtLoginValueName().c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  const fs::path exe = GetExecutablePath();
  if (exe.empty()) return false;
  const std::wstring command = L"\"" + exe.wstring() + L"\"";
  return ::RegSetKeyValueW(HKEY_CURRENT_USER, StartAtLoginKeyPath().c_str(),
                           StartAtLoginValueName().c_str(), REG_SZ, command.c_str(),
                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) ==
         ERROR_SUCCESS;
}

DeploymentFolders GetDeploymentFolders() {
  // No copies of the user's own: what differs per user lives in the registry.
  const fs::path exe = GetExecutablePath();
  return {{}, exe.empty() ? fs::path() : exe.parent_path() / "data"};
}

std::string TrayPlaceName() { return "notification area"; }

std::string HelpFileLines(const fs::path& /*installed*/) {
  return "  log.txt beside zelko.exe                 log, emptied at every start\n"
         "  data\\ beside zelko.exe                   deployment settings (TLS material,\n"
         "                                           update feed)\n"
         "  settings: values \"link\", \"code\" and \"peers\" of the user's registry\n";
}

}  // namespace zelko
