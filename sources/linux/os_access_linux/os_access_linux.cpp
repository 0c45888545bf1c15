/*
 * Answers the program's questions about the Linux system and user account: names, language,
 * release, network hardware and the folders that hold settings and shipped files. It also turns
 * start at login on and off through a desktop entry in the autostart folder. The queries read
 * system calls, environment variables or /sys afresh on each call, and report failure as an empty
 * value. Paths for settings and autostart are built on XdgConfigHome(), those for shipped files on
 * the program's own location.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "common/logging.h"
#include "linux/os_access_linux/settings_file.h"
#include "linux/os_access_linux/xdg.h"
#include "platform/process.h"
#include "platform/program_folders.h"
#include "platform/settings_store.h"
#include "platform/start_at_login.h"
#include "platform/system_names.h"

namespace zelko {
namespace fs = std::filesystem;

std::string GetComputerNameUtf8() {
  // The array starts zeroed and its last byte is withheld from gethostname, so even a name cut
  // short ends in a zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::string GetUserNameUtf8() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_name) {
    // pw_name points into buffer, so the name is copied into the returned string before buffer
    // goes away.
    return result->pw_name;
  }
  return {};
}

namespace {
std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
}  // namespace

// Walks the interfaces in /sys/class/net and keeps wired Ethernet hardware, judged by the files
// and links each one has there. If the folder cannot be read, the loop has nothing to visit and
// the result is empty.
std::vector<std::array<std::uint8_t, 6>> GetEthernetAdapterAddresses() {
  struct Adapter {
    int index;
    std::array<std::uint8_t, 6> address;
  };
  std::vector<Adapter> adapters;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    const fs::path& dir = entry.path();
    if (ReadSmallFile(dir / "type") != "1") continue;  // ARPHRD_ETHER
    if (!fs::exists(dir / "device", ec)) continue;     // physical hardware only
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) continue;
    std::string text = ReadSmallFile(dir / "address");
    std::array<std::uint8_t, 6> address{};
    unsigned parts[6];
    // An address without six hexadecimal parts skips the adapter, so parts is read only when fully
    // filled.
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &parts[0], &parts[1], &parts[2], &parts[3],
                    &parts[4], &parts[5]) != 6) {
      continue;
    }
    for (int i = 0; i < 6; ++i) address[i] = static_cast<std::uint8_t>(parts[i]);
    int index = std::atoi(ReadSmallFile(dir / "ifindex").c_str());
    adapters.push_back({index, address});
  }
  // Directory order is unspecified; sorting by interface index makes the result independent of it.
  std::sort(adapters.begin(), adapters.end(),
            [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  std::vector<std::array<std::uint8_t, 6>> result;
  result.reserve(adapters.size());
  for (const auto& a : adapters) result.push_back(a.address);
  return result;
}

// The first variable that is set and not empty decides alone, even if it yields nothing: LC_ALL=C
// with LANG=de_DE gives an empty string, not "de".
std::string UserLanguageCode() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    const std::string_view locale(value);
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (locale.size() >= 2 && is_letter(locale[0]) && is_letter(locale[1]) &&
        (locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@')) {
      // Setting bit 0x20 lowers an ASCII letter: 'D' (0x44) becomes 'd' (0x64), and a lower-case
      // letter stays as it is. is_letter has already ruled out other characters.
      return {static_cast<char>(locale[0] | 0x20), static_cast<char>(locale[1] | 0x20)};
    }
    return {};  // "C", "POSIX" or a three-letter language: no two-letter name
  }
  return {};
}

std::string SystemReleaseText() {
  struct utsname name {};
  if (::uname(&name) != 0) return {};
  return name.release;
}

std::vector<std::string> UpdateOsNames() {
#if defined(__x86_64__)
  return {"linux", "linux-x64"};
#else
  return {"linux"};
#endif
}

SettingsStore& DefaultSettingsStore() {
  // Never destroyed: settings may be written until the process ends.
  static auto* store = new JsonSettingsFile(XdgConfigHome() / "zelko" / "settings.json");
  return *store;
}

namespace {
fs::path AutostartFile() { return XdgConfigHome() / "autostart" / "zelko.desktop"; }

// Inside a double-quoted Exec argument, ", `, $ and \ need a backslash, and % is doubled.
std::string QuoteExecArgument(const std::string& path) {
  // For example, /opt/a$b/50% becomes "/opt/a\$b/50%%", quotes included.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

// An empty entry counts as off, just like a missing or unreadable one.
bool IsStartAtLoginEnabled() {
  std::error_code ec;
  auto size = fs::file_size(AutostartFile(), ec);
  return !ec && size > 0;
}

bool SetStartAtLogin(bool enable) {
  const fs::path file = AutostartFile();
  std::error_code ec;
  if (!enable) return fs::remove(file, ec) && !ec;
  fs::path exe = GetExecutablePath();
  if (exe.empty()) return false;
  fs::create_directories(file.parent_path(), ec);
  // The entry is written under a temporary name in the same folder and then renamed, so a reader
  // finds the old file or the finished one. The inner block closes the stream before the rename.
  std::string temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zelko\n"
           "Comment=Keeps the clipboards of your computers in step\n"
        << "Exec=" << QuoteExecArgument(exe.string()) << "\n"
        << "X-GNOME-Autostart-enabled=true\n";
    if (!out.flush()) return false;
  }
  fs::rename(temp, file, ec);
  return !ec;
}

DeploymentFolders GetDeploymentFolders() {
  // The copy installed with the program is in <prefix>/share/zelko beside <prefix>/bin.
  const fs::path exe = GetExecutablePath();
  // Going up twice drops the file name and then bin: /usr/bin/zelko leads to /usr/share/zelko.
  // With an unknown program path the second folder stays empty, which HelpFileLines handles.
  return {XdgConfigHome() / "zelko",
          exe.empty() ? fs::path() : exe.parent_path().parent_path() / "share" / "zelko"};
}

std::string TrayPlaceName() { return "tray of a desktop session"; }

std::string HelpFileLines(const fs::path& installed) {
  // A program run from a build tree has no installed folder and reads the source tree's data/.
  const std::string shipped = installed.empty()
                                  ? std::string("<prefix>/share/zelko/ (build tree: data/)")
                                  : installed.string() + "/";
  return "  $XDG_CONFIG_HOME/zelko/settings.json   settings (default ~/.config/zelko)\n"
         "  $XDG_STATE_HOME/zelko/log.txt          log, emptied at every start\n"
         "                                         (default ~/.local/state/zelko)\n"
         "  $XDG_CONFIG_HOME/autostart/zelko.desktop  start at login\n"
         "  " +
         shipped +
         "  deployment settings (TLS material, update feed),\n"
         "      each overridden by the file of the same name in $XDG_CONFIG_HOME/zelko/\n";
}

}  // namespace zelko
