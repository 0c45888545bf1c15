#pragma once

// Every log call carries its source location; the pattern does not print it, but sinks and
// debuggers see it. Messages below info are filtered before they are formatted.

#include <spdlog/spdlog.h>

#define ZELKO_LOG(level, ...)                                                                  \
  ::spdlog::default_logger_raw()->log(                                                         \
      ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__FUNCTION__)}, level, \
      __VA_ARGS__)

#define LOG_TRACE(...) ZELKO_LOG(::spdlog::level::trace, __VA_ARGS__)
#define LOG_INFO(...) ZELKO_LOG(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) ZELKO_LOG(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) ZELKO_LOG(::spdlog::level::err, __VA_ARGS__)
