// p2p-peer feature: the QUIC transport, so every address p2p-peer listens on
// or dials may also be "/ip4|ip6/.../udp/PORT/quic-v1".
#include "network/quic/config.hpp"
#include "network/quic/transport.hpp"
#include "p2p/tools/p2p_peer/feature.hpp"

namespace p2p::peer_tool {
namespace {

class QuicFeature : public Feature {
 public:
  std::string_view name() const override { return "quic"; }
  int parse(Mode, std::span<const std::string>, std::string&) override { return 0; }
  void add_transports(Node& n, std::vector<std::unique_ptr<Transport>>& out) override {
    // A test tool: no identity secret to derive the reset key from, so it is random.
    out.push_back(network::quic::quic_transport_new(n.ex, network::quic::quic_config_new(n.key, std::nullopt)));
  }
};

const Registrar kQuic(5, [] { return std::make_unique<QuicFeature>(); });

}  // namespace
}  // namespace p2p::peer_tool
