#include "common/logging_setup.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace zelko {

namespace {
constexpr std::size_t kRotatedFiles = 1;  // log.txt and one log.1.txt

// The library takes file names in the system's own form (wide on Windows), so a folder with
// characters outside the ANSI code page still opens.
spdlog::filename_t LogFileName(const std::filesystem::path& file) { return file.native(); }
}  // namespace

std::filesystem::path RotatedLogPath(const std::filesystem::path& file) {
  // The library's own naming: the index goes before the extension.
  return spdlog::sinks::rotating_file_sink_mt::calc_filename(LogFileName(file), 1);
}

bool SetupLogging(const std::filesystem::path& file, LogStart start, std::size_t cap_bytes) {
  constexpr auto kLevel = spdlog::level::info;
  // Each start begins with an empty log: both files of the last run go. The rotating sink
  // opens for appending, so log.txt has to be gone before it opens; errors surface there.
  if (start == LogStart::kEmpty) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::filesystem::remove(RotatedLogPath(file), ignored);
  }
  spdlog::sink_ptr sink;
  bool ok = true;
  try {
    // The library creates missing folders and retries each open 5 times, 10 ms apart.
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(LogFileName(file), cap_bytes,
                                                                  kRotatedFiles);
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "zelko: %s; running without a log file\n", e.what());
    sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    ok = false;
  }
  sink->set_level(kLevel);
  sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%L] %v");
  auto logger = std::make_shared<spdlog::logger>("main", sink);
  spdlog::drop("main");
  spdlog::set_default_logger(logger);
  spdlog::set_level(kLevel);
  spdlog::flush_every(std::chrono::seconds(1));
  return ok;
}

}  // namespace zelko
