#pragma once
// Multiaddr: a sequence of (protocol, value) components, in binary form
// (varint code, then a fixed-size or varint-length value) and text form
// ("/ip4/127.0.0.1/tcp/4001/p2p/12D3..."). The protocol table holds every
// protocol of the multiaddr registry so that an address using one this stack
// does not handle is refused by name. A value type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {

// Codes of the protocols handled here.
enum class Proto : std::uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kIp6 = 41,
  kDns = 53,
  kDns4 = 54,
  kDns6 = 55,
  kDnsaddr = 56,
  kUdp = 273,
  kP2pCircuit = 290,
  kP2p = 421,
  kQuicV1 = 461,
};

inline constexpr std::size_t kMaxMultiaddrBytes = 1024;

struct Component {
  Proto proto;
  base::Bytes value;  // binary value, without the length prefix
  bool operator==(const Component&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static base::Result<Multiaddr, Error> parse(std::string_view text);
  static base::Result<Multiaddr, Error> from_bytes(base::BytesView bytes);

  std::string to_string() const;
  base::Bytes to_bytes() const;

  const std::vector<Component>& components() const { return comps_; }
  bool empty() const { return comps_.empty(); }
  Multiaddr& push(Component c) {
    comps_.push_back(std::move(c));
    return *this;
  }
  Multiaddr& push_p2p(const PeerId& id) { return push({Proto::kP2p, id.to_bytes()}); }

  // The peer id of a trailing /p2p component, if any.
  std::optional<PeerId> peer_id() const;
  // This address without a trailing /p2p component.
  Multiaddr without_peer_id() const;
  bool has(Proto p) const;

  bool operator==(const Multiaddr&) const = default;
  bool operator<(const Multiaddr& o) const { return to_bytes() < o.to_bytes(); }

 private:
  std::vector<Component> comps_;
};

// Helpers for IP/TCP addresses.
Multiaddr make_tcp_multiaddr(std::string_view ip, std::uint16_t port);  // ip4 or ip6 text; empty on bad ip
// Port of the first tcp/udp component, host text of the first ip4/ip6.
std::optional<std::uint16_t> port_of(const Multiaddr& a, Proto p);
std::optional<std::string> ip_of(const Multiaddr& a);

}  // namespace p2p
