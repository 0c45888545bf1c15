#pragma once

// Every log call carries its source location; the pattern does not print it, but sinks and
// debuggers see it. Messages below the logger's level are filtered before they are formatted.
//
// Text that arrives from the network (names and TXT values of announcements, addresses, feed
// texts, paths built from them) is formatted with "{:?}": fmt writes it quoted, with control
// characters, quotes and invalid UTF-8 escaped, so a peer cannot start a line of its own.

#include <spdlog/spdlog.h>

#define ZELKO_LOG(level, ...)                                                                  \
  ::spdlog::default_logger_raw()->log(                                                         \
      ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__FUNCTION__)}, level, \
      __VA_ARGS__)

#define LOG_TRACE(...) ZELKO_LOG(::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) ZELKO_LOG(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) ZELKO_LOG(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) ZELKO_LOG(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) ZELKO_LOG(::spdlog::level::err, __VA_ARGS__)
