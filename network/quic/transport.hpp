#pragma once
// The node's QUIC transport: listeners (one UDP endpoint each, IPv6 ones
// IPv6-only; an unspecified bind follows the host's interface addresses),
// outbound connections that leave from a listening port when one fits (else
// from a per-family dial endpoint, cached until a listener of that family
// opens), and hole punching when this node takes the listening side of a
// direct-connection upgrade. Every connection is a QuicConnection, a
// p2p::MuxedConnection, so the swarm sees it like any other.
// io_context thread only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "network/quic/address.hpp"
#include "network/quic/config.hpp"
#include "network/quic/connection.hpp"
#include "network/quic/error.hpp"
#include "p2p/transport/transport.hpp"

namespace network::quic {

using p2p::DialRole;
using p2p::PortUse;

// Why a dial or listen failed: a QuicTransportError, or (without one) the
// stack's address-not-supported outcome.
struct QuicFailure {
  std::optional<QuicTransportError> quic;
  std::string not_supported;
  std::string to_string() const { return quic ? quic->to_string() : not_supported; }
  // The stack's form: the kind the swarm decides on, the same text.
  p2p::TransportError to_transport_error() const;
};

struct QuicDialed {
  p2p::PeerId peer;  // the proven one (a hole punch may reach another than dialled)
  std::shared_ptr<QuicConnection> conn;
  UdpEndpoint local;
  UdpEndpoint remote;
};

// One listener's events, in order (also readable by tests).
struct ListenerEvent {
  enum class Kind { kNewListenAddr, kExpiredListenAddr, kListenerError, kListenerClosed };
  Kind kind;
  p2p::Multiaddr addr;                       // new / expired
  std::optional<QuicTransportError> error;   // listener error
};

struct TransportState;
struct ListenerCore;

class QuicListener : public p2p::Listener {
 public:
  explicit QuicListener(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
  ~QuicListener() override;
  std::vector<p2p::Multiaddr> addresses() const override;
  boost::asio::awaitable<std::optional<p2p::ListenerEvent>> next() override;
  void close() override;

  std::uint64_t id() const;
  UdpEndpoint local_endpoint() const;
  // The next event of this listener; kListenerClosed is the last.
  boost::asio::awaitable<ListenerEvent> next_event();

 private:
  std::shared_ptr<ListenerCore> core_;
};

class QuicTransport : public p2p::Transport {
 public:
  QuicTransport(boost::asio::any_io_executor ex, QuicTransportConfig config);
  ~QuicTransport() override;

  std::string_view name() const override { return "quic"; }
  bool supports(const p2p::Multiaddr& addr) const override;
  base::Result<std::unique_ptr<p2p::Listener>, p2p::TransportError> listen(const p2p::Multiaddr& addr) override;
  // Every role and port use (dial_with). Unset port use: reuse as dialer;
  // as listener a new port, that is a hole punch from the listener's socket
  // (the peer comes from the address or `expected`).
  boost::asio::awaitable<base::Result<p2p::Upgraded, p2p::TransportError>> dial(const p2p::Multiaddr& addr,
                                                                               std::optional<p2p::PeerId> expected,
                                                                               p2p::DialParams params = {}) override;

  base::Result<std::unique_ptr<QuicListener>, QuicFailure> open_listener(const p2p::Multiaddr& addr);
  // Refusals (address not supported, NoActiveListenerForDialAsListener,
  // HolePunchInProgress, Io) are decided before this returns; the
  // awaitable then only yields them. Nothing is sent before it is awaited.
  boost::asio::awaitable<base::Result<QuicDialed, QuicFailure>> dial_with(const p2p::Multiaddr& addr, DialRole role,
                                                                          PortUse port);

  // Introspection (tests, diagnostics).
  std::optional<UdpEndpoint> cached_dial_endpoint(bool v6) const;
  std::size_t pending_hole_punches() const;
  const std::shared_ptr<const QuicSettings>& settings() const;

 private:
  std::shared_ptr<TransportState> st_;
};

std::unique_ptr<QuicTransport> quic_transport_new(boost::asio::any_io_executor ex, QuicTransportConfig config);

// SipHash-1-3 with both keys zero over (family, IP bytes, port, and for IPv6
// flow info and scope id): the stable listener choice for a remote address.
std::uint64_t socket_address_hash(const UdpEndpoint& ep);

}  // namespace network::quic
