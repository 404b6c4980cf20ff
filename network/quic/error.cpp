/*
 * Turns addresses and transport errors into display text. to_string returns the stored detail for
 * the kinds that carry one and a fixed sentence for the others, adding the remote address for a
 * hole punch.
 */
#include "network/quic/error.hpp"

#include <cstring>

namespace network::quic {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  std::string port = std::to_string(ep.port());
  // Without the brackets the port would run into the address, which has colons of its own.
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

QuicTransportError QuicTransportError::io_errno(int err) { return io(std::error_code(err, std::generic_category())); }

std::string QuicTransportError::to_string() const {
  switch (kind) {
    case Kind::kReach:
    case Kind::kConnection:
    case Kind::kIo:
      return detail;
    case Kind::kHandshakeTimedOut:
      return "Handshake with the remote timed out.";
    case Kind::kNoActiveListenerForDialAsListener:
      return "Tried to dial as listener without an active listener.";
    case Kind::kHolePunchInProgress:
      // The closing parenthesis without an opening one is the fixed text.
      return "Already punching hole for " + (remote ? endpoint_text(*remote) : std::string("?")) + ").";
  }
  return detail;
}

}  // namespace network::quic
