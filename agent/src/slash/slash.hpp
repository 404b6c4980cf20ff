#pragma once
// Slash commands typed as a chat message ("/models", "/model <id>",
// "/model", "/help"), the per-session model pins they set, and the names
// that ask the gateway to choose the model itself.
//
// Threading: parse_slash_command and is_auto_alias are pure. The pin table's
// mutex guards its map; every access holds it for one lookup or one
// sweep-and-insert, never across a wait.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/src/peer_record.hpp"

namespace agent::slash {

struct ModelsCommand {
  std::optional<std::string> filter;
  bool operator==(const ModelsCommand&) const = default;
};
struct ShowModelCommand {
  bool operator==(const ShowModelCommand&) const = default;
};
struct SetModelCommand {
  std::string model;
  bool operator==(const SetModelCommand&) const = default;
};
struct HelpCommand {
  bool operator==(const HelpCommand&) const = default;
};
using SlashCommand = std::variant<ModelsCommand, ShowModelCommand, SetModelCommand, HelpCommand>;

// The command in `text`, or nothing for an ordinary prompt.
std::optional<SlashCommand> parse_slash_command(std::string_view text);

// "auto" or "velthorne/auto", ASCII case ignored, white space around allowed.
bool is_auto_alias(std::string_view model);

inline constexpr std::string_view kAutoModel = "velthorne/auto";
// The most session pins a gateway keeps.
inline constexpr std::size_t kMaxSessionPins = 1024;
inline constexpr std::size_t kMaxModelIdBytes = protocol::kMaxModelIdBytes;

// A text of a model id's shape, the one records are checked for
// (protocol::model_id_shape_error): "qwen2.5:7b", "hf.co/org/Model-GGUF:Q4_K_M".
bool is_model_id(std::string_view text);

class SessionPinTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SessionPinTable(Clock::duration idle_limit = std::chrono::seconds(3600),
                           std::size_t max_pins = kMaxSessionPins)
      : idle_limit_(idle_limit), max_pins_(max_pins) {}

  // The session's pinned model, refreshed; a pin idle longer than the limit
  // is removed and nothing is returned.
  std::optional<std::string> lookup(std::string_view session_key, Clock::time_point now = Clock::now());
  // Removes every dead pin, then pins `model` for the session; a new
  // session in a full table takes the place of the longest unused pin.
  void set(std::string_view session_key, std::string model, Clock::time_point now = Clock::now());
  std::size_t size();
  Clock::duration idle_limit() const { return idle_limit_; }

 private:
  struct Pin {
    std::string model;
    Clock::time_point last_use;
  };
  const Clock::duration idle_limit_;
  const std::size_t max_pins_;
  std::mutex mu_;  // guards pins_
  std::map<std::string, Pin, std::less<>> pins_;
};

inline std::optional<std::string> session_pin_lookup(SessionPinTable& t, std::string_view key) {
  return t.lookup(key);
}

}  // namespace agent::slash
