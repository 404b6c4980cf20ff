#include "base/log.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace base {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::warn;
  std::unordered_map<std::string, spdlog::level::level_enum> modules;
};

std::mutex g_mu;  // guards g_filter, g_sink and logger creation
Filter g_filter;
spdlog::sink_ptr g_sink;
bool g_ready = false;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Unknown level words are ignored: a typo in the filter must not kill the program.
bool parse_level(const std::string& word, spdlog::level::level_enum& out) {
  std::string w;
  for (char c : word) w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (w == "warning") w = "warn";
  if (w == "error") w = "err";
  if (w == "trace" || w == "debug" || w == "info" || w == "warn" || w == "err" || w == "critical" || w == "off") {
    out = spdlog::level::from_str(w);
    return true;
  }
  return false;
}

Filter parse_filter(const char* env) {
  Filter f;
  std::string_view rest = env ? env : "warn";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    spdlog::level::level_enum lvl;
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      if (parse_level(item, lvl)) f.fallback = lvl;
    } else if (parse_level(trim(std::string_view(item).substr(eq + 1)), lvl)) {
      f.modules[trim(std::string_view(item).substr(0, eq))] = lvl;
    }
  }
  return f;
}

// Most specific entry wins: "p2p.noise" matches "p2p.noise", then "p2p".
spdlog::level::level_enum level_for(const Filter& f, std::string_view module) {
  std::string name(module);
  while (true) {
    if (auto it = f.modules.find(name); it != f.modules.end()) return it->second;
    const auto dot = name.find_last_of(".:");
    if (dot == std::string::npos) return f.fallback;
    name.resize(dot);
    while (!name.empty() && (name.back() == ':' || name.back() == '.')) name.pop_back();
  }
}

void init_locked() {
  g_filter = parse_filter(std::getenv(kLogEnvVar));
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  const bool color = std::getenv("NO_COLOR") == nullptr && ::isatty(STDERR_FILENO);
  sink->set_color_mode(color ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc));
  g_sink = sink;
  g_ready = true;
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().clear();
    l->sinks().push_back(g_sink);
    l->set_level(level_for(g_filter, l->name()));
  });
}

}  // namespace

void init_logging() {
  std::lock_guard lock(g_mu);
  init_locked();
}

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  std::lock_guard lock(g_mu);
  if (!g_ready) init_locked();
  const std::string name(module);
  if (auto l = spdlog::get(name)) return l;
  auto l = std::make_shared<spdlog::logger>(name, g_sink);
  l->set_level(level_for(g_filter, name));
  spdlog::register_logger(l);
  return l;
}

}  // namespace base

namespace base::detail {
spdlog::level::level_enum filter_level(const char* filter, std::string_view module) {
  return level_for(parse_filter(filter), module);
}
}  // namespace base::detail
