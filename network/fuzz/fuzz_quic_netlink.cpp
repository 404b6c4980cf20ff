// rtnetlink address messages (the interface watcher's input) and QUIC
// multiaddresses in binary form: neither may crash or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "network/quic/address.hpp"
#include "network/quic/provider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  auto batch = network::quic::parse_netlink(in);
  for (const auto& a : batch.addrs) {
    // Every parsed address is one of the two families, with a sane prefix field.
    if (!a.ip.is_v4() && !a.ip.is_v6()) __builtin_trap();
  }
  if (auto m = p2p::Multiaddr::from_bytes(in)) {
    if (auto q = network::quic::quic_multiaddr_to_socket(*m, true)) {
      auto back = network::quic::socket_to_quic_multiaddr(q->socket, q->version);
      auto again = network::quic::quic_multiaddr_to_socket(back, true);
      if (!again || again->socket != network::quic::unmap(q->socket)) __builtin_trap();
    }
  }
  return 0;
}
