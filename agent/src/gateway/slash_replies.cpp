/*
 * Turns a parsed slash command into the text shown to the user, and keeps the session's model
 * choice in the gateway's session_pins. The help and show commands answer from fixed text and the
 * pin alone; listing and setting a model first await the served list. Only a set command that is
 * accepted writes a pin; the other paths leave it as it was.
 */
#include "agent/src/gateway/slash_replies.hpp"

#include <algorithm>

#include "agent/src/gateway/dispatch.hpp"

namespace agent::gateway {
namespace {

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through unchanged and the
// locale plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr const char* kHelp =
    "Velthorne gateway commands:\n"
    "• `/models [filter]` — list the models currently served on the network\n"
    "• `/model <id>` — route this session to a specific model\n"
    "• `/model auto` — let the gateway pick a served model automatically (default)\n"
    "• `/model` — show the current selection\n"
    "• `/help` — show this message\n"
    "\n"
    "Handled by Velthorne (not your model); they cost no inference.";

std::string list_models(const std::vector<std::string>& served, const std::optional<std::string>& filter,
                        const std::optional<std::string>& pin) {
  if (served.empty()) return "No models are being served on the network yet — try again once a provider announces.";
  const bool pinned = pin && !slash::is_auto_alias(*pin);
  const std::string needle = filter ? ascii_lower(*filter) : std::string();
  std::string lines;
  for (const auto& m : served) {
    // The filter is a substring match that ignores ASCII case: "LLA" keeps "llama-x". An empty
    // filter matches every model.
    if (filter && ascii_lower(m).find(needle) == std::string::npos) continue;
    if (!lines.empty()) lines += '\n';
    lines += "• " + m;
    if (pin && *pin == m) lines += "  ● (current)";
  }
  // Reached only with a filter set, since without one each served model adds a line; that is why
  // filter can be dereferenced here. The count is of all served models, not of matches.
  if (lines.empty()) {
    return "No served model matches '" + *filter + "'. Use `/models` to see all " + std::to_string(served.size()) +
           " live model(s).";
  }
  const std::string header =
      pinned ? "Models on the network — `" + *pin + "` pinned:" : std::string("Models on the network — auto-selecting:");
  return header + "\n" + lines + "\n\nPin one with `/model <id>`, or `/model auto` for automatic.";
}

}  // namespace

boost::asio::awaitable<std::string> handle_slash_command(slash::SlashCommand cmd, std::string session,
                                                         std::shared_ptr<GatewayState> g) {
  std::vector<std::string> served;
  if (std::holds_alternative<slash::ModelsCommand>(cmd) || std::holds_alternative<slash::SetModelCommand>(cmd)) {
    served = co_await served_model_list(*g);
  }
  // Looked up after the await, so a pin changed while this coroutine was suspended is seen.
  const auto pin = g->session_pins.lookup(session);
  if (std::holds_alternative<slash::HelpCommand>(cmd)) co_return std::string(kHelp);
  if (std::holds_alternative<slash::ShowModelCommand>(cmd)) {
    if (!pin || slash::is_auto_alias(*pin)) {
      co_return std::string(
          "No model pinned — requests use `velthorne/auto` (automatic selection).\n"
          "Pin one with `/model <id>`; list with `/models`.");
    }
    co_return "Current model: `" + *pin + "`.\nChange with `/model <id>`, list with `/models`, reset with `/model auto`.";
  }
  if (const auto* m = std::get_if<slash::ModelsCommand>(&cmd)) co_return list_models(served, m->filter, pin);
  // SetModelCommand is the alternative left by the checks above; std::get would throw for a new
  // one. The reference points into cmd, which the coroutine frame owns.
  const auto& want = std::get<slash::SetModelCommand>(cmd).model;
  std::string reply;
  std::string new_pin;
  if (slash::is_auto_alias(want)) {
    reply = "Now using `velthorne/auto` — the gateway picks a served model automatically.";
    new_pin = std::string(slash::kAutoModel);
  } else if (const bool is_served = std::find(served.begin(), served.end(), want) != served.end();
             !(is_served && want.size() <= slash::kMaxModelIdBytes) && !slash::is_model_id(want)) {
    // Not a model id: pinned, it would be one more text kept an hour and
    // echoed back to the session.
    co_return "Not pinned: a model id is at most " + std::to_string(slash::kMaxModelIdBytes) +
        " bytes of letters, digits and . _ - : / @ +, starting with a letter or digit. `/models` lists what's live.";
  } else if (is_served) {
    reply = "Now using `" + want + "`.";
    new_pin = want;
  } else {
    reply = "Pinned `" + want +
            "`, but it isn't in the current served list — requests will try it and fall back to `velthorne/auto` if "
            "no provider is found. `/models` shows what's live";
    new_pin = want;
  }
  // Refused ids have returned by now, so an earlier pin survives a bad request.
  g->session_pins.set(session, std::move(new_pin));
  co_return reply;
}

}  // namespace agent::gateway
