#pragma once
// The answers of the slash commands, written by the gateway itself: the
// model list with its filter and pin marker, the current pin, pinning a
// model or going back to automatic selection, and the help text.
#include <memory>
#include <string>
#include <string_view>

#include "agent/src/gateway/state.hpp"
#include "agent/src/slash/slash.hpp"
#include "base/asio.hpp"

namespace agent::gateway {

// The reply text for `cmd` in the session `session`; may set the session's pin.
boost::asio::awaitable<std::string> handle_slash_command(slash::SlashCommand cmd, std::string session,
                                                         std::shared_ptr<GatewayState> g);

}  // namespace agent::gateway
