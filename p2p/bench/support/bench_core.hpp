// The measuring side shared by the transport benchmarks: p2p-bench (TCP +
// Noise + Yamux, p2p/bench/transport.sh) and quic-bench (QUIC,
// network/bench/quic.sh). A program is a thin main that names itself and
// hands over its transport; everything else is here:
//
//   <program> listen [--listen MULTIADDR]...
//       a node serving "/bench/sink/1.0.0" (reads a stream to its end, answers
//       the byte count as 8 bytes big-endian); prints its listen address
//       ending in /p2p/<peer id> and runs until killed.
//   <program> bulk MULTIADDR [--bytes N]
//       one connection, one stream: sends N bytes, waits for the count.
//   <program> setups MULTIADDR [--seconds S] [--concurrency C]
//       dials and closes connections for S seconds.
//   <program> hold MULTIADDR [--count N] [--concurrency C]
//       opens N connections, prints {"event":"ready",...}, keeps them until killed.
//   <program> seal [--seconds S]
//       libsodium's ChaCha20-Poly1305 seal of 65,519-byte records (the largest
//       Noise payload) on this core: the limit one Noise stream can reach.
//   <program> bare [--bytes N]
//       N bytes sealed by a forked sender and opened by a receiver that only
//       reads its socket and opens records in place, over loopback TCP: the
//       most a TCP + Noise receiver reaches on this host.
//
// hold, seal, bare, --count and --concurrency are offered only where
// `BenchProgram::pooled` says so. Results are one JSON object per line on stdout; a failure is
// {"event":"error","message":...} and exit status 1.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/asio.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::benchcore {

// One transport of the node: the listener's or a dialler's (a dialler keeps
// its key alive for as long as the transport).
using TransportFactory =
    std::function<std::unique_ptr<p2p::Transport>(boost::asio::any_io_executor, const p2p::Ed25519KeyPair&)>;

struct BenchProgram {
  std::string_view name;            // in the usage text: "p2p-bench"
  std::string_view default_listen;  // listen address without --listen
  TransportFactory make_transport;
  // Offers hold, seal, bare and --count/--concurrency (the TCP stack's extras).
  bool pooled = false;
  // io_context concurrency hint; each program keeps the one its figures were
  // taken with.
  int concurrency_hint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT;
};

// Parses argv, runs the mode and returns the exit status (modes that end on
// their own exit the process directly, skipping teardown).
int bench_main(int argc, char** argv, const BenchProgram& program);

}  // namespace p2p::benchcore
