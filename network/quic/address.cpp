/*
 * Converts between QUIC multiaddresses and UDP socket endpoints. Reading takes an IP, a UDP port
 * and a QUIC version in that order, then optional peer ids; dialling adds stricter checks on top
 * of that parse. Writing goes the other way, first turning IPv4-mapped IPv6 into plain IPv4, and
 * leaves out any peer id.
 */
#include "network/quic/address.hpp"

#include <algorithm>

namespace network::quic {
namespace asio = boost::asio;
using p2p::Component;
using p2p::Multiaddr;
using p2p::Proto;

std::optional<QuicAddress> quic_multiaddr_to_socket(const Multiaddr& addr, bool draft29) {
  const auto& c = addr.components();
  if (c.size() < 3) return std::nullopt;
  // The last /p2p component names the peer.
  const Component* peer = nullptr;
  // Everything after the version must be a /p2p with a decodable id, or the whole address is
  // refused; with several, the last one wins.
  for (std::size_t i = 3; i < c.size(); ++i) {
    if (c[i].proto != Proto::kP2p || !p2p::PeerId::from_bytes(c[i].value)) return std::nullopt;
    peer = &c[i];
  }
  QuicAddress out;
  auto third = static_cast<std::uint32_t>(c[2].proto);
  if (third == static_cast<std::uint32_t>(Proto::kQuicV1)) out.version = Version::kV1;
  else if (draft29 && third == kProtoQuicDraft29) out.version = Version::kDraft29;
  else return std::nullopt;
  if (c[1].proto != Proto::kUdp || c[1].value.size() != 2) return std::nullopt;
  // The port is big-endian: bytes 0x0F 0xA1 give 4001. Zero passes here, since listen addresses
  // may use it.
  std::uint16_t port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  asio::ip::address ip;
  if (c[0].proto == Proto::kIp4 && c[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    // The size test above keeps this copy within the fixed four-byte array.
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    ip = asio::ip::address_v4(b);
  } else if (c[0].proto == Proto::kIp6 && c[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    ip = asio::ip::address_v6(b);
  } else {
    return std::nullopt;
  }
  out.socket = UdpEndpoint(ip, port);
  // Dereferencing without a check holds because the loop above already decoded these same bytes.
  if (peer) out.peer.emplace(*p2p::PeerId::from_bytes(peer->value));
  return out;
}

base::Err<base::Error> address_not_supported(const Multiaddr& addr) {
  return base::err_text("address not supported: " + addr.to_string());
}

// Port 0 and the unspecified address parse but name no destination, so they get the same error as
// an unparsable address.
base::Result<QuicAddress, base::Error> dial_target_from_multiaddr(const Multiaddr& addr, bool draft29) {
  auto q = quic_multiaddr_to_socket(addr, draft29);
  if (!q || q->socket.port() == 0 || q->socket.address().is_unspecified()) return address_not_supported(addr);
  return *q;
}

Multiaddr socket_to_quic_multiaddr(const UdpEndpoint& ep_in, Version v) {
  UdpEndpoint ep = unmap(ep_in);
  Multiaddr m;
  auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    m.push(Component{Proto::kIp4, base::Bytes(b.begin(), b.end())});
  } else {
    auto b = a.to_v6().to_bytes();
    m.push(Component{Proto::kIp6, base::Bytes(b.begin(), b.end())});
  }
  m.push(Component{Proto::kUdp, base::Bytes{static_cast<std::uint8_t>(ep.port() >> 8), static_cast<std::uint8_t>(ep.port())}});
  m.push(Component{v == Version::kV1 ? Proto::kQuicV1 : static_cast<Proto>(kProtoQuicDraft29), {}});
  return m;
}

std::optional<Multiaddr> interface_listen_multiaddr(const UdpEndpoint& local, const asio::ip::address& ip, Version v) {
  // Families are compared before any unmapping, so an IPv6 wildcard socket yields nothing for an
  // IPv4 interface.
  if (local.address().is_v4() != ip.is_v4()) return std::nullopt;
  return socket_to_quic_multiaddr(UdpEndpoint(ip, local.port()), v);
}

UdpEndpoint unmap(const UdpEndpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return UdpEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
  return ep;
}

}  // namespace network::quic
