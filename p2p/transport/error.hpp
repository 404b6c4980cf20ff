#pragma once
// Why a transport could not listen, dial or upgrade a connection: a kind the
// caller decides on (is_fatal: the same attempt at the same address will
// fail again; otherwise it may succeed later) and the display text, which
// names the step and its cause ("tcp connect /ip4/1.2.3.4/tcp/1: Connection
// refused", "noise: peer id mismatch"). A plain value.
#include <string>

#include "base/result.hpp"

namespace p2p {

enum class TransportErrc {
  kUnsupportedAddress,  // the transport does not take this address
  kUnsupported,         // it cannot do what was asked (dial as listener, no listener to punch from)
  kPeerIdMismatch,      // the proven peer is not the one dialled
  kSecurity,            // security negotiation or handshake failed
  kMuxer,               // multiplexer negotiation failed
  kIo,                  // a socket or the stream underneath failed
  kTimeout,             // connect or upgrade took too long
  kRefused,             // the remote refused (a relay without a reservation, a full relay)
  kBusy,                // ours is in use for the same thing (a hole punch already running)
  kClosed,              // the transport or listener closed meanwhile
  kDenied,              // a limit of ours refused it (the swarm's connection limits)
};
// Short names of the kinds ("io", "timeout"), for logs.
const char* to_string(TransportErrc e);

struct TransportError {
  TransportErrc kind = TransportErrc::kIo;
  std::string message;

  bool is_fatal() const;
  const std::string& to_string() const { return message; }
  bool operator==(const TransportError&) const = default;
};

inline base::Err<TransportError> transport_err(TransportErrc kind, std::string message) {
  return base::Err<TransportError>{TransportError{kind, std::move(message)}};
}

}  // namespace p2p
