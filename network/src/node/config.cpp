/*
 * Turns configuration text into the values start-up needs and checks the PCP gateway. The two
 * address parsers give all or nothing: the first bad text ends the call with an error that quotes
 * it. Parsed listen addresses are the input of pcp_pinholes; no function here keeps state.
 */
#include "network/src/node/config.hpp"

#include <algorithm>

namespace network {
namespace {

// "/quic" (draft-29): not dialled by us, but a listen port all the same.
constexpr std::uint32_t kQuicDraft29 = 460;

}  // namespace

base::Result<std::vector<p2p::Multiaddr>, std::string> parse_listen_addrs(const std::vector<std::string>& texts) {
  std::vector<p2p::Multiaddr> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto a = p2p::Multiaddr::parse(t);
    if (!a) return base::err("bad listen addr '" + t + "': " + a.error().to_string());
    out.push_back(std::move(*a));
  }
  return out;
}

base::Result<std::vector<BootstrapPeer>, std::string> parse_bootstrap_peers(const std::vector<std::string>& texts) {
  std::vector<BootstrapPeer> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto a = p2p::Multiaddr::parse(t);
    if (!a) return base::err("bad bootstrap addr '" + t + "': " + a.error().to_string());
    std::optional<p2p::PeerId> peer;
    p2p::Multiaddr dial;
    // Splits the address in one pass: /tcp/4001/p2p/A/p2p-circuit becomes peer A and dial address
    // /tcp/4001/p2p-circuit.
    for (const auto& c : a->components()) {
      if (c.proto != p2p::Proto::kP2p) {
        dial.push(c);
        continue;
      }
      if (peer) continue;
      auto id = p2p::PeerId::from_bytes(c.value);
      if (!id) return base::err("bad bootstrap addr '" + t + "': " + id.error().to_string());
      peer = std::move(*id);
    }
    if (!peer) return base::err("bootstrap addr missing /p2p/ component: " + t);
    out.push_back({std::move(*peer), std::move(dial)});
  }
  return out;
}

std::vector<PcpPinhole> pcp_pinholes(const std::vector<p2p::Multiaddr>& listen) {
  std::vector<PcpPinhole> out;
  // Keeps the first appearance and drops repeats, for instance when an IPv4 and an IPv6 address
  // listen on the same port.
  auto add = [&](PcpPinhole p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& a : listen) {
    std::optional<std::uint16_t> tcp, udp;
    bool quic = false;
    for (const auto& c : a.components()) {
      auto port = [&] {
        // Ports are stored high byte first: 0x0F 0xA1 is 15 * 256 + 161 = 4001. A value of any
        // other length counts as port 0, which is skipped below.
        return static_cast<std::uint16_t>(c.value.size() == 2 ? (c.value[0] << 8) | c.value[1] : 0);
      };
      if (c.proto == p2p::Proto::kTcp) tcp = port();
      if (c.proto == p2p::Proto::kUdp) udp = port();
      if (c.proto == p2p::Proto::kQuicV1 || static_cast<std::uint32_t>(c.proto) == kQuicDraft29) quic = true;
    }
    // Port 0 is no concrete port, so there is nothing to open yet. UDP is decided after the loop
    // because the QUIC component follows the port.
    if (tcp && *tcp != 0) add({kPcpTcp, *tcp});
    if (udp && *udp != 0 && quic) add({kPcpUdp, *udp});
  }
  return out;
}

base::Status<std::string> check_pcp_gateway(const boost::asio::ip::address& gateway) {
  // This test has to come first: to_v6() below throws for a plain IPv4 address. Mapped addresses
  // are IPv4 in IPv6 form and are refused too.
  if (gateway.is_v4() || (gateway.is_v6() && gateway.to_v6().is_v4_mapped())) {
    return base::err("pcp gateway " + gateway.to_string() +
                     " is IPv4: PCP opens IPv6 pinholes, give the router's IPv6 address");
  }
  const auto v6 = gateway.to_v6();
  // Scope id 0 means that no interface was given.
  if (v6.is_link_local() && v6.scope_id() == 0) {
    return base::err("pcp gateway " + gateway.to_string() +
                     " is link-local: add its interface, for example " + gateway.to_string() + "%eth0");
  }
  if (v6.is_unspecified() || v6.is_multicast()) {
    return base::err("pcp gateway " + gateway.to_string() + " is not a router address");
  }
  return {};
}

std::filesystem::path routing_cache_path(const std::filesystem::path& identity_path) {
  // A bare "id.json" has no parent, while "keys/id.json" gives "keys/routing_cache.json".
  if (!identity_path.has_parent_path()) return "routing_cache.json";
  return identity_path.parent_path() / "routing_cache.json";
}

}  // namespace network
