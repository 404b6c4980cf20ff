#pragma once
// Why the swarm could not do what a behaviour or the application asked
// (reach a peer, open a stream, dial): a kind to decide on, is_fatal() for
// whether asking again as it is can succeed, and the display text. A dial's
// per-address transport errors ride along. A plain value.
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/transport/error.hpp"

namespace p2p::swarm {

enum class Errc {
  kNoAddresses,         // not connected and no address known to dial
  kConnectionGone,      // the connection asked for is not (or no longer) open
  kConnectionClosed,    // it closed while the stream was being opened
  kDialFailed,          // every address failed (attempts)
  kDialDenied,          // the dial's condition was not met (already connected or dialling)
  kConnectionLimit,     // a connection limit of the swarm refused it
  kStreamFailed,        // the multiplexer could not open a stream
  kProtocolRefused,     // the peer answered "na" to every protocol offered
  kNegotiationFailed,   // protocol negotiation broke
  kShutdown,            // the swarm is being destroyed
};
// Short names of the kinds ("dial failed"), for logs.
const char* to_string(Errc e);

struct Error {
  Errc kind = Errc::kDialFailed;
  std::string message;
  std::vector<std::pair<Multiaddr, TransportError>> attempts;  // kDialFailed: one per address tried

  // True when the same request fails again until something changes on the
  // peer's side: a refused protocol, broken negotiation, a dial whose every
  // address failed for good, nothing to dial.
  bool is_fatal() const;
  const std::string& to_string() const { return message; }
  bool operator==(const Error&) const = default;
};

inline base::Err<Error> swarm_err(Errc kind, std::string message) {
  return base::Err<Error>{Error{kind, std::move(message), {}}};
}

// "addr: error; addr: error", or "no addresses to dial".
std::string describe_attempts(const std::vector<std::pair<Multiaddr, TransportError>>& attempts);

}  // namespace p2p::swarm
