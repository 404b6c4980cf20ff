#pragma once
// The node's transport: an ordered choice of the circuit relay v2 client
// transport, the node's own QUIC transport and TCP. The swarm asks them in
// that order; the first that supports an address decides (an address with
// /p2p-circuit goes to the relay, /udp/../quic-v1 to QUIC, /tcp to TCP, and
// a DNS name to none). Relayed and TCP connections are secured with Noise
// (each with its own configuration from the node's key) and multiplexed with
// Yamux; QUIC brings TLS 1.3 and its own streams.
// Built on the node thread; used only by the swarm there.
#include <memory>
#include <vector>

#include "base/asio.hpp"
#include "network/src/identity/identity.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "p2p/transport/transport.hpp"
#include "p2p/yamux/core.hpp"

namespace network {

// Yamux on TCP and relayed connections: a 1 GiB connection window, 512
// streams, 16 KiB data frames, nothing readable once the session is gone.
p2p::yamux::Settings node_yamux_settings();
// No-delay, a backlog of 1,024, outbound connections from a listening port,
// lazy multistream-select.
p2p::tcp::Settings node_tcp_settings();

std::unique_ptr<p2p::Transport> build_tcp_transport(boost::asio::any_io_executor ex, const p2p::Ed25519KeyPair& key);

struct NodeTransport {
  std::vector<std::unique_ptr<p2p::Transport>> members;  // relay, QUIC, TCP: the order they are asked in
  std::unique_ptr<p2p::relay::ClientBehaviour> relay_client;  // steers the relay member
};

// The QUIC member's stateless-reset key comes from the identity's secret, so
// a restarted node resets its old connections' peers.
NodeTransport build_node_transport(boost::asio::any_io_executor ex, const NodeIdentity& identity);

}  // namespace network
