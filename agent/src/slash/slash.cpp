/*
 * Recognizes slash commands and automatic model names in user text, and keeps the pinned model of
 * each session. Parsing trims the text, splits it at the first white space and matches the command
 * word exactly; whatever does not fit is left as an ordinary prompt. The pin table is separate
 * from parsing: a caller stores a model with set and reads it with lookup, and both refresh the
 * pin's last use under one mutex.
 */
#include "agent/src/slash/slash.hpp"

#include <cstdint>

#include "agent/src/gateway/unicode.hpp"
#include "base/utf8.hpp"

namespace agent::slash {
namespace {

// Position and length of the first Unicode white-space scalar, or npos.
std::pair<std::size_t, std::size_t> find_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t c = 0;
    const std::size_t len = base::utf8::decode(s, i, c);
    // An undecodable byte is stepped over singly, so the scan always advances.
    if (len == 0) {
      ++i;
      continue;
    }
    // The length matters because a space may take several bytes: in "/model", U+3000, "x" the
    // result is {6, 3}, and the argument starts at byte 9.
    if (text::is_unicode_space(c)) return {i, len};
    i += len;
  }
  return {std::string_view::npos, 0};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<SlashCommand> parse_slash_command(std::string_view raw) {
  const std::string_view t = text::trim_unicode(raw);
  if (t.empty() || t[0] != '/') return std::nullopt;
  // Checked after trimming, so a trailing line break is harmless while one inside the text makes
  // it a prompt.
  if (t.find('\n') != std::string_view::npos || t.find('\r') != std::string_view::npos) return std::nullopt;
  const auto [at, len] = find_space(t);
  const std::string_view word = at == std::string_view::npos ? t : t.substr(0, at);
  std::optional<std::string_view> arg;
  if (at != std::string_view::npos) {
    const std::string_view a = text::trim_unicode(t.substr(at + len));
    if (!a.empty()) arg = a;
  }
  if (word == "/models") {
    return ModelsCommand{arg ? std::optional<std::string>(std::string(*arg)) : std::nullopt};
  }
  if (word == "/model") {
    if (!arg) return ShowModelCommand{};
    // A model name is one word, so "/model a b" is a prompt. The /models filter may contain
    // spaces.
    if (find_space(*arg).first != std::string_view::npos) return std::nullopt;
    return SetModelCommand{std::string(*arg)};
  }
  if (word == "/help") {
    if (arg) return std::nullopt;
    return HelpCommand{};
  }
  return std::nullopt;
}

bool is_auto_alias(std::string_view model) {
  const std::string_view t = text::trim_unicode(model);
  return ascii_iequals(t, "auto") || ascii_iequals(t, kAutoModel);
}

bool is_model_id(std::string_view t) { return !protocol::model_id_shape_error(t); }

std::optional<std::string> SessionPinTable::lookup(std::string_view key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pins_.find(key);
  if (it == pins_.end()) return std::nullopt;
  // A pin idle for exactly the limit is still alive; only a longer gap removes it.
  if (now - it->second.last_use > idle_limit_) {
    pins_.erase(it);
    return std::nullopt;
  }
  it->second.last_use = now;
  return it->second.model;
}

void SessionPinTable::set(std::string_view key, std::string model, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Dead pins go first, so a live one is not evicted while they take up room. erase returns the
  // next iterator, as the erased one is no longer valid.
  for (auto it = pins_.begin(); it != pins_.end();) {
    if (now - it->second.last_use > idle_limit_) {
      it = pins_.erase(it);
    } else {
      ++it;
    }
  }
  // Replacing the model of a known session does not grow the map, so nothing is evicted then.
  if (pins_.size() >= max_pins_ && pins_.find(key) == pins_.end()) {
    auto oldest = pins_.begin();
    for (auto it = pins_.begin(); it != pins_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    // With a maximum of 0 the map can be empty here, leaving nothing to erase.
    if (oldest != pins_.end()) pins_.erase(oldest);
  }
  pins_.insert_or_assign(std::string(key), Pin{std::move(model), now});
}

std::size_t SessionPinTable::size() {
  // Counts idle pins too, until a lookup or set removes them.
  std::lock_guard<std::mutex> lock(mu_);
  return pins_.size();
}

}  // namespace agent::slash
