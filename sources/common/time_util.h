#pragma once

#include <chrono>
#include <cstdint>

namespace zelko {

// File-system times count 100-ns intervals since 1601-01-01; the wire and the model use
// whole seconds since 1970-01-01, with 0 meaning "not known".
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;
inline constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;

constexpr std::int64_t FileTimeToUnixSeconds(std::int64_t filetime) {
  return (filetime - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond;
}
constexpr std::int64_t UnixSecondsToFileTime(std::int64_t seconds) {
  return seconds * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
}

inline std::int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline std::int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// For time-outs and idle times.
inline std::int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace zelko
