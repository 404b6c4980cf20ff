/*
 * Parses the filter text into a table of levels, installs one shared standard-error sink that
 * escapes control characters, and hands out named loggers writing to it. A logger's level is
 * looked up in the table when the logger is created, and again for every registered logger
 * whenever set-up runs. The table, the sink and the ready flag are shared state under one mutex.
 * Set-up runs either explicitly or on the first request for a logger.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/escape.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::warn;
  std::unordered_map<std::string, spdlog::level::level_enum> modules;
};

std::mutex g_mu;  // guards g_filter, g_sink and logger creation
Filter g_filter;
spdlog::sink_ptr g_sink;
// Also under g_mu. Until init_locked sets it, g_sink is null and no logger may be built on it.
bool g_ready = false;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Ignores case and writes `out` only on success. The explicit word list is needed because spdlog's
// from_str answers `off` for a word it does not know, so a typing error would silence the log.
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

// A module name as the loggers are named: "p2p.noise", "velthorne_network::pcp".
bool valid_module(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

struct Parsed {
  Filter filter;
  FilterProblems problems;
};

Parsed parse_filter(const char* env) {
  Parsed out;
  if (env == nullptr) return out;
  if (!utf8::valid(env)) {
    out.problems.not_utf8 = true;
    return out;
  }
  Filter f;
  std::string_view rest = env;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item = trim(rest.substr(0, comma));
    // Without a comma, substr above took all that was left, and the empty view ends the loop.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Empty items, as in "info,,p2p=debug" or after a last comma, are skipped and not counted as
    // rejected.
    if (item.empty()) continue;
    spdlog::level::level_enum lvl;
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      if (parse_level(item, lvl)) {
        f.fallback = lvl;
        continue;
      }
    } else {
      // The split is at the first '=' and both sides are trimmed: "p2p = debug" reads as
      // p2p=debug, while "a=b=info" is rejected because "b=info" is no level.
      const std::string module = trim(std::string_view(item).substr(0, eq));
      if (valid_module(module) && parse_level(trim(std::string_view(item).substr(eq + 1)), lvl)) {
        // A module named twice keeps its last level, as repeated bare levels do above.
        f.modules[module] = lvl;
        continue;
      }
    }
    out.problems.rejected.push_back(item);
  }
  // On any rejection the partly filled `f` is dropped and out.filter keeps its defaults: warn, no
  // modules.
  if (out.problems.rejected.empty()) out.filter = std::move(f);
  return out;
}

// Most specific entry wins: "p2p.noise" matches "p2p.noise", then "p2p".
spdlog::level::level_enum level_for(const Filter& f, std::string_view module) {
  std::string name(module);
  while (true) {
    if (auto it = f.modules.find(name); it != f.modules.end()) return it->second;
    const auto dot = name.find_last_of(".:");
    if (dot == std::string::npos) return f.fallback;
    // Cuts the last part, then the separators left at the end: "a::b" becomes "a:" and then "a".
    // The name shrinks each round, so the loop ends at the fallback.
    name.resize(dot);
    while (!name.empty() && (name.back() == ':' || name.back() == '.')) name.pop_back();
  }
}

// A cheap first test that may answer true needlessly: printable non-ASCII text then goes through
// escape_controls and comes out unchanged.
bool needs_escape(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return true;  // bytes above ASCII are looked at closely
  }
  return false;
}

// The pattern formatter, given each message with its controls escaped.
class EscapingFormatter final : public spdlog::formatter {
 public:
  explicit EscapingFormatter(std::unique_ptr<spdlog::formatter> inner) : inner_(std::move(inner)) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!needs_escape(payload)) {
      inner_->format(msg, dest);
      return;
    }
    const std::string escaped = escape_controls(payload);
    spdlog::details::log_msg copy(msg);
    // The payload is only a view, so `escaped` must live until the inner formatter has written to
    // `dest`.
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    inner_->format(copy, dest);
    // The colour sink reads where the level's colour goes from the message it passed.
    msg.color_range_start = copy.color_range_start;
    msg.color_range_end = copy.color_range_end;
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EscapingFormatter>(inner_->clone());
  }

 private:
  std::unique_ptr<spdlog::formatter> inner_;
};

// The caller must hold g_mu. Kept apart from init_logging because logger() already has the
// non-recursive mutex locked when it needs set-up.
FilterProblems init_locked() {
  Parsed parsed = parse_filter(std::getenv(kLogEnvVar));
  g_filter = std::move(parsed.filter);
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  const bool color = std::getenv("NO_COLOR") == nullptr && ::isatty(STDERR_FILENO);
  sink->set_color_mode(color ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<EscapingFormatter>(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc)));
  g_sink = sink;
  g_ready = true;
  // spdlog holds its registry lock during this walk, so the callback must not call spdlog::get or
  // register a logger.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().clear();
    l->sinks().push_back(g_sink);
    l->set_level(level_for(g_filter, l->name()));
  });
  return std::move(parsed.problems);
}

}  // namespace

FilterProblems init_logging() {
  std::lock_guard lock(g_mu);
  return init_locked();
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](const char* prefix, unsigned v) {
    out += prefix;
    out += kHex[(v >> 4) & 0xf];
    out += kHex[v & 0xf];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        // For example, the escape byte 0x1b becomes \x1b.
        hex("\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8::decode(text, i, cp);
    // Length 0 is taken as an undecodable byte: it alone is escaped and decoding resumes at the
    // next one.
    if (len == 0) {
      hex("\\x", c);
      ++i;
    } else if (cp >= 0x80 && cp <= 0x9f) {
      hex("\\u00", cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string describe(const FilterProblems& p) {
  if (p.empty()) return {};
  std::string out = kLogEnvVar;
  if (p.not_utf8) {
    out += " is not valid UTF-8";
  } else {
    out += p.rejected.size() == 1 ? ": directive " : ": directives ";
    for (std::size_t i = 0; i < p.rejected.size(); ++i) {
      if (i) out += ", ";
      out += '"' + p.rejected[i] + '"';
    }
    out += " not understood (a directive is a level, or module=level)";
  }
  // Must agree with the default of Filter::fallback, which parse_filter leaves in place after any
  // problem.
  out += "; using the filter \"warn\"";
  return out;
}

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  std::lock_guard lock(g_mu);
  // Set-up on demand; the filter problems it returns are dropped on this path.
  if (!g_ready) init_locked();
  const std::string name(module);
  // register_logger throws on a name already taken. Holding g_mu from this lookup to the
  // registration keeps two threads from both creating the same logger.
  if (auto l = spdlog::get(name)) return l;
  auto l = std::make_shared<spdlog::logger>(name, g_sink);
  l->set_level(level_for(g_filter, name));
  spdlog::register_logger(l);
  return l;
}

}  // namespace base

namespace base::detail {
// Works on the given text alone, touching neither the environment nor the shared state, so it
// needs no lock.
spdlog::level::level_enum filter_level(const char* filter, std::string_view module) {
  return level_for(parse_filter(filter).filter, module);
}
FilterProblems filter_problems(const char* filter) { return parse_filter(filter).problems; }
}  // namespace base::detail
