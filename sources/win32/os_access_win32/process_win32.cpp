#include <windows.h>

#include <string>
#include <utility>

#include "platform/process.h"
#include "win32/os_access_win32/command_line.h"
#include "win32/os_access_win32/wide_text.h"

namespace zelko {

std::filesystem::path GetExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    if (buffer.size() >= 32768) return {};  // longer than any Windows path
    buffer.resize(buffer.size() * 2);
  }
}

std::uint64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

namespace {

std::error_code StartDetached(const std::filesystem::path& program, std::wstring line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // No handles are inherited; the new process outlives this one.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup, &process)) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace

std::error_code StartDetachedProcess(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments) {
  std::wstring line;
  AppendCommandLineArgument(line, program.wstring());
  for (const auto& argument : arguments) {
    line.push_back(L' ');
    AppendCommandLineArgument(line, Utf8ToWide(argument));
  }
  return StartDetached(program, std::move(line));
}

std::error_code StartDetachedProcessWithArgumentText(
    const std::filesystem::path& program, std::string_view argument_text,
    const std::vector<ArgumentPlaceholder>& placeholders) {
  return StartDetached(program, CommandLineFromArgumentText(program, argument_text, placeholders));
}

}  // namespace zelko
