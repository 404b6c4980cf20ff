/*
 * Builds the transports a node dials and listens through, from one executor and one identity. The
 * same Yamux settings go to TCP and to the relay client's upgrade, so both kinds of connection are
 * multiplexed alike. The relay client comes in two halves that work together: its transport joins
 * the list and its behaviour goes out beside it.
 */
#include "network/src/transport/node_transport.hpp"

#include "network/quic/config.hpp"
#include "network/quic/transport.hpp"

namespace network {

p2p::yamux::Settings node_yamux_settings() {
  p2p::yamux::Settings y;
  y.max_connection_receive_window = std::uint64_t{1} << 30;
  y.max_streams = 512;
  y.max_data_frame = 16384;
  y.read_after_close = false;
  return y;
}

p2p::tcp::Settings node_tcp_settings() {
  p2p::tcp::Settings t;
  t.no_delay = true;
  t.backlog = 1024;
  t.port_reuse = true;
  t.multistream.lazy = true;
  t.yamux = node_yamux_settings();
  return t;
}

std::unique_ptr<p2p::Transport> build_tcp_transport(boost::asio::any_io_executor ex, const p2p::Ed25519KeyPair& key) {
  return std::make_unique<p2p::tcp::TcpTransport>(ex, key, node_tcp_settings());
}

NodeTransport build_node_transport(boost::asio::any_io_executor ex, const NodeIdentity& identity) {
  auto tcp = build_tcp_transport(ex, identity.keypair);
  auto quic = quic::quic_transport_new(ex, quic::quic_config_new(identity.keypair, identity.seed.view()));
  p2p::relay::ClientSettings rs;
  rs.upgrade.multistream.lazy = true;
  rs.upgrade.yamux = node_yamux_settings();
  auto relay = p2p::relay::make_client(ex, identity.keypair, rs);
  NodeTransport t;
  // Order matters: a circuit address can also carry its relay's /tcp or /udp parts.
  t.members.push_back(std::move(relay.transport));
  t.members.push_back(std::move(quic));
  t.members.push_back(std::move(tcp));
  t.relay_client = std::move(relay.behaviour);
  return t;
}

}  // namespace network
