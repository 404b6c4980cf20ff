/*
 * Answers questions about peer addresses, given parsed or as text: what kind of path one is, which
 * IP it names, whether it is global and which relay it goes through. The functions keep no state.
 * Text is judged by substring where that is enough and parsed otherwise, and text that does not
 * parse gives no result or is skipped. A circuit component decides the matter: such an address is
 * relayed, never direct, concrete or global.
 */
#include "network/src/event_loop/addresses.hpp"

#include <algorithm>
#include <array>

namespace network::event_loop {
namespace {

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

bool dotted_digits(std::string_view seg) {
  if (!has(seg, ".")) return false;
  return std::all_of(seg.begin(), seg.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool v4_excluded(const std::array<std::uint8_t, 4>& b) {
  const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  struct Net { std::uint32_t base; int bits; };
  static constexpr Net kNets[] = {
      {0x0A000000, 8},   // 10/8
      {0x7F000000, 8},   // 127/8
      {0xAC100000, 12},  // 172.16/12
      {0xC0A80000, 16},  // 192.168/16
      {0xA9FE0000, 16},  // 169.254/16
      {0x64400000, 10},  // 100.64/10
      {0xC0000200, 24},  // 192.0.2/24
      {0xC6336400, 24},  // 198.51.100/24
      {0xCB007100, 24},  // 203.0.113/24
  };
  if (v == 0 || v == 0xFFFFFFFF) return true;
  for (const auto& n : kNets) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - n.bits);
    if ((v & mask) == n.base) return true;
  }
  return false;
}

// Needs all 16 bytes; is_global_address checks the size first.
bool v6_excluded(const base::Bytes& b) {
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;      // :: and ::1
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  if ((b[0] & 0xFE) == 0xFC) return true;                          // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;          // fe80::/10
  return false;
}

}  // namespace

PathKind path_kind_of(std::string_view t) {
  // Tested first, because a relayed address can also contain the relay's own /tcp/ or /udp/ part.
  if (has(t, "p2p-circuit")) return PathKind::kRelay;
  if (has(t, "/tcp/") || has(t, "/udp/")) return has(t, "/quic") ? PathKind::kQuic : PathKind::kTcp;
  return PathKind::kRelay;
}

std::optional<std::string> first_ip_text(const p2p::Multiaddr& a) { return p2p::ip_of(a); }

std::optional<std::string> ip_text_of(std::string_view t) {
  std::size_t pos = 0;
  while (pos <= t.size()) {
    const std::size_t end = std::min(t.find('/', pos), t.size());
    const std::string_view seg = t.substr(pos, end - pos);
    pos = end + 1;
    if (seg == "ip4" || seg == "ip6") continue;
    if (dotted_digits(seg)) return std::string(seg);
    if (has(seg, ":") && !has(seg, "p2p")) return std::string(seg);
  }
  auto parsed = p2p::Multiaddr::parse(t);
  if (!parsed) return std::nullopt;
  return first_ip_text(*parsed);
}

std::string_view path_label(PathKind kind, const std::optional<std::string>& ip) {
  // An absent IP gets the v4 label.
  const bool v6 = ip && ip->find(':') != std::string::npos;
  switch (kind) {
    case PathKind::kRelay: return "relay";
    case PathKind::kTcp: return v6 ? "direct_tcp_v6" : "direct_tcp_v4";
    case PathKind::kQuic: return v6 ? "direct_quic_v6" : "direct_quic_v4";
  }
  return "relay";
}

bool is_circuit_text(std::string_view t) { return has(t, "/p2p-circuit"); }

// Looser than is_global_address: private addresses and those without an IP pass.
bool is_concrete_address(const p2p::Multiaddr& a) {
  if (a.has(p2p::Proto::kP2pCircuit)) return false;
  for (const auto& c : a.components()) {
    if (c.proto == p2p::Proto::kIp4 && c.value.size() == 4 && c.value[0] == 127) return false;
    if (c.proto == p2p::Proto::kIp6 && c.value.size() == 16 &&
        std::all_of(c.value.begin(), c.value.begin() + 15, [](std::uint8_t x) { return x == 0; }) && c.value[15] == 1)
      return false;
  }
  return true;
}

bool is_global_address(const p2p::Multiaddr& a) {
  if (a.has(p2p::Proto::kP2pCircuit)) return false;
  bool any_ip = false;
  for (const auto& c : a.components()) {
    if (c.proto == p2p::Proto::kIp4 && c.value.size() == 4) {
      any_ip = true;
      if (v4_excluded({c.value[0], c.value[1], c.value[2], c.value[3]})) return false;
    } else if (c.proto == p2p::Proto::kIp6 && c.value.size() == 16) {
      any_ip = true;
      if (v6_excluded(c.value)) return false;
    }
  }
  // An address without an IP, such as a DNS name, is not global; among several IPs, one excluded
  // is enough to refuse.
  return any_ip;
}

bool has_direct_address(const std::vector<p2p::Multiaddr>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(), [](const p2p::Multiaddr& a) { return !a.has(p2p::Proto::kP2pCircuit); });
}

bool mentions_bootstrap_ip(const std::vector<p2p::Multiaddr>& addrs, const std::vector<std::string>& ips) {
  for (const auto& a : addrs) {
    for (const auto& c : a.components()) {
      if (c.proto != p2p::Proto::kIp4 && c.proto != p2p::Proto::kIp6) continue;
      // Each IP is wrapped alone so that ip_of writes it in the same form as in bootstrap_ips_of,
      // which the string comparison relies on.
      p2p::Multiaddr one;
      one.push(c);
      if (auto t = p2p::ip_of(one); t && contains_text(ips, *t)) return true;
    }
  }
  return false;
}

// The last valid peer id before the first circuit component is the relay: /p2p/R/p2p-circuit/p2p/D
// gives R, as the scan stops before D. Without a circuit component there is no relay, even when a
// peer id is present.
std::optional<p2p::PeerId> relay_peer_of(const p2p::Multiaddr& a) {
  std::optional<p2p::PeerId> relay;
  for (const auto& c : a.components()) {
    if (c.proto == p2p::Proto::kP2pCircuit) return relay;
    if (c.proto == p2p::Proto::kP2p) {
      if (auto id = p2p::PeerId::from_bytes(c.value)) relay = *id;
    }
  }
  return std::nullopt;
}

std::optional<p2p::PeerId> relay_peer_of_text(std::string_view t) {
  auto a = p2p::Multiaddr::parse(t);
  if (!a) return std::nullopt;
  return relay_peer_of(*a);
}

// Entries that yield no IP are left out, so the result may be shorter than the input and does not
// match it by index; duplicates stay.
std::vector<std::string> bootstrap_ips_of(const std::vector<std::string>& addrs) {
  std::vector<std::string> ips;
  for (const auto& t : addrs) {
    auto a = p2p::Multiaddr::parse(t);
    if (!a) continue;
    if (auto ip = first_ip_text(*a)) ips.push_back(*ip);
  }
  return ips;
}

bool contains_text(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace network::event_loop
