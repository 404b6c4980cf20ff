#pragma once
// QuicTransportError: the error value of the whole QUIC transport (sockets,
// endpoints, dials, hole punches, handshakes, connections). `to_string()`
// gives the fixed display texts; Reach, Connection and Io carry the text of
// the failure underneath. A plain value.
#include <optional>
#include <string>
#include <system_error>

#include "base/asio.hpp"

namespace network::quic {

// "a.b.c.d:port" for IPv4, "[address]:port" for IPv6.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);

struct QuicTransportError {
  enum class Kind {
    kReach,       // the QUIC machinery refused to start a connection
    kConnection,  // a connection failed or was lost
    kIo,          // an operating-system error
    kHandshakeTimedOut,
    kNoActiveListenerForDialAsListener,
    kHolePunchInProgress,
  };

  Kind kind = Kind::kIo;
  std::string detail;                                      // Reach, Connection, Io
  std::optional<boost::asio::ip::udp::endpoint> remote;    // HolePunchInProgress

  static QuicTransportError reach(std::string text) { return {Kind::kReach, std::move(text), std::nullopt}; }
  static QuicTransportError connection(std::string text) { return {Kind::kConnection, std::move(text), std::nullopt}; }
  static QuicTransportError io(std::string text) { return {Kind::kIo, std::move(text), std::nullopt}; }
  static QuicTransportError io(const std::error_code& ec) { return io(ec.message()); }
  static QuicTransportError io(const boost::system::error_code& ec) { return io(ec.message()); }
  // From errno.
  static QuicTransportError io_errno(int err);
  static QuicTransportError handshake_timed_out() { return {Kind::kHandshakeTimedOut, {}, std::nullopt}; }
  static QuicTransportError no_active_listener() { return {Kind::kNoActiveListenerForDialAsListener, {}, std::nullopt}; }
  static QuicTransportError hole_punch_in_progress(const boost::asio::ip::udp::endpoint& remote) {
    return {Kind::kHolePunchInProgress, {}, remote};
  }

  std::string to_string() const;
  bool operator==(const QuicTransportError&) const = default;
};

}  // namespace network::quic
