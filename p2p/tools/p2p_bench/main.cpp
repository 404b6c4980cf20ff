// p2p-bench: the measuring side of p2p/bench/transport.sh over TCP + Noise +
// Yamux. Modes, options and output: p2p/bench/support/bench_core.hpp.
//
//   p2p-bench listen [--listen MULTIADDR]...
//   p2p-bench bulk MULTIADDR [--bytes N]
//   p2p-bench setups MULTIADDR [--seconds S] [--concurrency C]
//   p2p-bench hold MULTIADDR [--count N] [--concurrency C]
//   p2p-bench seal [--seconds S]
#include "p2p/bench/support/bench_core.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

int main(int argc, char** argv) {
  const p2p::benchcore::BenchProgram program{
      .name = "p2p-bench",
      .default_listen = "/ip4/127.0.0.1/tcp/0",
      .make_transport = [](boost::asio::any_io_executor ex,
                           const p2p::Ed25519KeyPair& key) -> std::unique_ptr<p2p::Transport> {
        return std::make_unique<p2p::tcp::TcpTransport>(ex, key);
      },
      .pooled = true,
      .concurrency_hint = 1,
  };
  return p2p::benchcore::bench_main(argc, argv, program);
}
