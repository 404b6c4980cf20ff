#pragma once
// Small text helpers shared by the adapters.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent {

inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
inline std::string_view trim_end_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}
inline std::string_view trim_start_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}
inline std::string_view trim_ascii(std::string_view s) { return trim_start_ascii(trim_end_ascii(s)); }

// True when every code point is Unicode White_Space (empty text included).
bool is_blank_unicode(std::string_view s);
// The same set, trimmed from both ends.
std::string_view trim_unicode(std::string_view s);

inline std::string ascii_lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}
inline std::string ascii_upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

inline nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

// Optional text as a view of the same text, and back as an owned copy.
inline std::optional<std::string_view> borrowed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
inline std::optional<std::string> owned(const std::optional<std::string_view>& s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// A plain decimal: one optional "+", then one or more ASCII digits, no
// overflow ("-8", "+", "1e3" and "" do not parse).
std::optional<std::uint64_t> parse_plain_u64(std::string_view s);
// The pieces between runs of ASCII white space.
std::vector<std::string_view> split_ascii_ws(std::string_view s);

// Unreserved bytes copied, every other byte as %XX (upper-case hex).
std::string percent_encode_component(std::string_view s);

}  // namespace agent
