// quic-bench: the measuring side of network/bench/quic.sh over the QUIC
// transport (the TCP counterpart is p2p-bench; same sink protocol and output).
// Modes, options and output: p2p/bench/support/bench_core.hpp.
//
//   quic-bench listen [--listen MULTIADDR]...
//   quic-bench bulk MULTIADDR [--bytes N]
//   quic-bench setups MULTIADDR [--seconds S]
#include "network/quic/transport.hpp"
#include "p2p/bench/support/bench_core.hpp"

int main(int argc, char** argv) {
  const p2p::benchcore::BenchProgram program{
      .name = "quic-bench",
      .default_listen = "/ip4/127.0.0.1/udp/0/quic-v1",
      .make_transport = [](boost::asio::any_io_executor ex,
                           const p2p::Ed25519KeyPair& key) -> std::unique_ptr<p2p::Transport> {
        return network::quic::quic_transport_new(ex, network::quic::quic_config_new(key, std::nullopt));
      },
  };
  return p2p::benchcore::bench_main(argc, argv, program);
}
