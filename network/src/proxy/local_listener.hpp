#pragma once
// The answer to the ProxyDial command. A loopback listener that is closed as
// soon as its address is reported would hand the caller a dead address, and
// no service stands behind one: the command is refused instead, so a caller
// learns at once to use the proxy forward. Node thread.
#include <string>

#include "network/src/handle/command.hpp"

namespace network {

inline constexpr const char* kProxyDialUnsupported = "proxy dial not supported";

// Answers `reply` with the error "proxy dial not supported"; a caller that
// stopped waiting changes nothing.
void proxy_local_listener(std::string target, Reply<TextResult> reply);

}  // namespace network
