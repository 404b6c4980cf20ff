#pragma once
// UDP hole punching for dials in which this node takes the listening side:
// random 64-byte datagrams from the listening port towards the remote (every
// 10–200 ms, first at once) open this node's NAT mapping while the remote's
// own dial arrives as an inbound connection on the listener. The inbound
// connection is handed over through a PunchState; whichever comes first —
// that hand-over, a send error, or the time-out — ends the attempt.
// io_context thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/asio.hpp"
#include "network/quic/connection.hpp"
#include "network/quic/error.hpp"
#include "network/quic/provider.hpp"
#include "p2p/transport/signal.hpp"

namespace network::quic {

inline constexpr std::size_t kPunchPacketSize = 64;
inline constexpr int kPunchMinGapMs = 10;
inline constexpr int kPunchMaxGapMs = 200;

// Shared by the transport (which hands an inbound connection over), the
// punching task and the waiting dial.
struct PunchState {
  explicit PunchState(boost::asio::any_io_executor ex) : signal(ex) {}
  p2p::Signal signal;
  std::shared_ptr<QuicConnection> handed;    // the inbound connection from the remote
  std::optional<QuicTransportError> error;   // a punch packet could not be sent
  bool timed_out = false;
  bool receiver_done = false;                // the dial ended or was dropped: stop
  std::size_t packets_sent = 0;
  // Tests: called after each packet sent.
  std::function<void(std::size_t n)> on_packet;
};

// Sends punch packets from a duplicate of the listening socket until the
// receiver is done, a send fails (error) or `timeout` passes (timed_out).
// The duplicate closes when this ends.
boost::asio::awaitable<void> punch_until_timeout(std::shared_ptr<PunchState> st, DupFd socket, UdpEndpoint remote,
                                                 std::chrono::milliseconds timeout);

// Marks the receiver done when the dial that owns it ends or is dropped.
class PunchReceiver {
 public:
  explicit PunchReceiver(std::shared_ptr<PunchState> st) : st_(std::move(st)) {}
  PunchReceiver(PunchReceiver&&) noexcept = default;
  PunchReceiver& operator=(PunchReceiver&&) = delete;
  ~PunchReceiver();
  PunchState& state() const { return *st_; }
  const std::shared_ptr<PunchState>& shared() const { return st_; }

 private:
  std::shared_ptr<PunchState> st_;
};

// The hole-punch dial: punches, waits for the hand-over, then for its
// handshake. Ends with the inbound connection's (peer, connection), its
// handshake error, Io or HandshakeTimedOut. `expected` only feeds the
// warning when the inbound connection proves another peer.
boost::asio::awaitable<base::Result<std::pair<p2p::PeerId, std::shared_ptr<QuicConnection>>, QuicTransportError>>
punch_dial_attempt(PunchReceiver receiver, DupFd socket, UdpEndpoint remote, p2p::PeerId expected,
                   std::chrono::milliseconds timeout);

}  // namespace network::quic
