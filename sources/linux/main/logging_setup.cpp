#include "linux/main/logging_setup.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>

#include "linux/os_access/xdg.h"

namespace zelko {

std::filesystem::path DefaultLogPath() { return XdgStateHome() / "zelko" / "log.txt"; }

bool SetupLogging(const std::filesystem::path& file, bool truncate) {
  constexpr auto kLevel = spdlog::level::info;
  spdlog::sink_ptr sink;
  bool ok = true;
  try {
    // Truncate mode: the file is opened "wb" and closed (emptying it), then opened "ab"; the
    // library creates missing folders and retries each open 5 times, 10 ms apart.
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), truncate);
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
