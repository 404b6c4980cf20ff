/*
 * Adds a ring-buffer sink to a module's logger for the lifetime of the object, then takes that
 * sink out again and restores the level.
 */
#pragma once
// Captures what one module's logger writes while the capture lives.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace fakes {

class LogCapture {
 public:
  // Lowers the module's level to info for the capture's life.
  explicit LogCapture(const char* module) : logger_(base::logger(module)), level_(logger_->level()) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    // Level numbers grow with severity, so a logger already at debug keeps its finer output.
    if (level_ > spdlog::level::info) logger_->set_level(spdlog::level::info);
  }
  ~LogCapture() {
    logger_->set_level(level_);
    auto& s = logger_->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  // Holds the last 128 messages; older ones are overwritten, and contains() no longer finds them.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128);
};

}  // namespace fakes
