#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelko::testing {

// Copies every line of the default logger, as "[level] message", into memory for the life of
// the object, so tests can check, count and wait for the exact lines a component writes. The
// logger's other sinks keep writing as before.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    std::vector<spdlog::sink_ptr> sinks = previous_->sinks();
    sinks.push_back(sink_);
    auto logger = std::make_shared<spdlog::logger>(previous_->name(), sinks.begin(), sinks.end());
    logger->set_level(std::min(previous_->level(), spdlog::level::info));
    spdlog::set_default_logger(std::move(logger));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  bool Contains(const std::string& needle) const { return Count(needle) > 0; }
  int Count(const std::string& needle) const {
    std::lock_guard lock(sink_->lines_mutex);
    return CountLocked(needle);
  }
  // True once `count` lines hold `needle`; false after `timeout`.
  bool WaitFor(const std::string& needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(sink_->lines_mutex);
    return sink_->changed.wait_for(lock, timeout, [&] { return CountLocked(needle) >= count; });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    Sink() {
      set_formatter_(std::make_unique<spdlog::pattern_formatter>(
          "[%l] %v", spdlog::pattern_time_type::local, std::string()));
    }
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(formatted.data(), formatted.size());
      }
      changed.notify_all();
    }
    void flush_() override {}

    std::mutex lines_mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };

  int CountLocked(const std::string& needle) const {
    return static_cast<int>(
        std::count_if(sink_->lines.begin(), sink_->lines.end(),
                      [&](const auto& l) { return l.find(needle) != std::string::npos; }));
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace zelko::testing
