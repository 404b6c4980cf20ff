#pragma once
// Captures what one module logs during a test (every level), so tests can
// check that a line was written, and how often.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.hpp"

namespace network::test {

class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
    std::size_t thread = 0;  // the writing thread's system id (gettid)
  };

  explicit LogCapture(std::string_view module) : logger_(base::logger(module)) {
    sink_ = std::make_shared<Sink>();
    old_level_ = logger_->level();
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& s = logger_->sinks();
    s.erase(std::remove(s.begin(), s.end(), std::shared_ptr<spdlog::sinks::sink>(sink_)), s.end());
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lk(sink_->m);
    return sink_->lines;
  }
  // Lines that start with `prefix` (a message text; its fields follow).
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool has(std::string_view prefix) const { return count(prefix) > 0; }
  // The first line that starts with `prefix`, or "".
  std::string first(std::string_view prefix) const {
    for (const auto& l : lines())
      if (l.text.rfind(prefix, 0) == 0) return l.text;
    return {};
  }
  void clear() {
    std::lock_guard lk(sink_->m);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex m;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lk(m);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), msg.thread_id});
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace network::test
