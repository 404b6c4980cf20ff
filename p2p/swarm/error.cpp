/*
 * Gives swarm errors their log text and decides whether repeating a request unchanged could help.
 * For a failed dial that verdict is built from the transport errors of the single addresses.
 */
#include "p2p/swarm/error.hpp"

#include <algorithm>

namespace p2p::swarm {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kNoAddresses: return "no addresses";
    case Errc::kConnectionGone: return "connection gone";
    case Errc::kConnectionClosed: return "connection closed";
    case Errc::kDialFailed: return "dial failed";
    case Errc::kDialDenied: return "dial denied";
    case Errc::kConnectionLimit: return "connection limit";
    case Errc::kStreamFailed: return "stream failed";
    case Errc::kProtocolRefused: return "protocol refused";
    case Errc::kNegotiationFailed: return "negotiation failed";
    case Errc::kShutdown: return "shutdown";
  }
  // Reached for a value outside the enumerators; the switch has no default.
  return "unknown";
}

bool Error::is_fatal() const {
  switch (kind) {
    case Errc::kNoAddresses:
    case Errc::kProtocolRefused:
    case Errc::kNegotiationFailed:
    case Errc::kShutdown:
      return true;
    case Errc::kDialFailed:
      // One address with a passing error makes the dial worth repeating: {fatal, not fatal} gives
      // false. An empty list gives true, as all_of does on an empty range.
      return std::all_of(attempts.begin(), attempts.end(), [](const auto& a) { return a.second.is_fatal(); });
    case Errc::kConnectionGone:
    case Errc::kConnectionClosed:
    case Errc::kDialDenied:
    case Errc::kConnectionLimit:
    case Errc::kStreamFailed:
      return false;
  }
  return true;
}

std::string describe_attempts(const std::vector<std::pair<Multiaddr, TransportError>>& attempts) {
  if (attempts.empty()) return "no addresses to dial";
  std::string s;
  for (const auto& [addr, err] : attempts) {
    // Separator goes before each entry but the first.
    if (!s.empty()) s += "; ";
    s += addr.to_string() + ": " + err.message;
  }
  return s;
}

}  // namespace p2p::swarm
