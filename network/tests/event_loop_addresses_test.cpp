// The address tests the event loop classifies connections and reachability
// with, case by case.
#include <gtest/gtest.h>

#include "network/src/event_loop/addresses.hpp"
#include "network/tests/support/fake_swarm.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
using network::test::ma;
using el::PathKind;

// Must stay peer 1: the relay tests below compare their result with numbered_peer(1).
const std::string kR = p2p::test::numbered_peer(1).to_string();
const std::string kT = p2p::test::numbered_peer(2).to_string();

// These functions take plain text, so a row may hold something that is no valid address. Each row
// fixes the path kind, the IP text and the label made from both.
TEST(EventLoopAddresses, PathKindIpTextAndLabel) {
  struct Case {
    std::string addr;
    PathKind kind;
    std::optional<std::string> ip;
    std::string_view label;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/4001", PathKind::kTcp, "1.2.3.4", "direct_tcp_v4"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", PathKind::kQuic, "1.2.3.4", "direct_quic_v4"},
      {"/ip6/2001:db8::1/tcp/4001", PathKind::kTcp, "2001:db8::1", "direct_tcp_v6"},
      {"/ip6/2001:db8::1/udp/4001/quic-v1/p2p/" + kT, PathKind::kQuic, "2001:db8::1", "direct_quic_v6"},
      // "/udp/" without QUIC (WebRTC, plain UDP) counts as TCP.
      {"/ip4/1.2.3.4/udp/9/webrtc-direct", PathKind::kTcp, "1.2.3.4", "direct_tcp_v4"},
      // Neither /tcp/ nor /udp/: relayed.
      {"/dns4/relay.example.net", PathKind::kRelay, std::nullopt, "relay"},
      // A DNS name is no IP text: the label falls back to v4.
      {"/dns4/relay.example.net/tcp/443", PathKind::kTcp, std::nullopt, "direct_tcp_v4"},
      {"/ip4/5.6.7.8/tcp/4001/p2p/" + kR + "/p2p-circuit/p2p/" + kT, PathKind::kRelay, "5.6.7.8", "relay"},
      {"/p2p-circuit", PathKind::kRelay, std::nullopt, "relay"},
      // A segment of digits without a dot is no IP text; an unparseable text has none.
      {"/ip4/1234/tcp/1", PathKind::kTcp, std::nullopt, "direct_tcp_v4"},
      // Substring rules: any text with "/tcp/" and "/quic" is QUIC.
      {"garbage/tcp/quic", PathKind::kQuic, std::nullopt, "direct_quic_v4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(el::path_kind_of(c.addr), c.kind) << c.addr;
    EXPECT_EQ(el::ip_text_of(c.addr), c.ip) << c.addr;
    // The label is computed from the two functions' own results, so a row also checks that they
    // fit together.
    EXPECT_EQ(el::path_label(el::path_kind_of(c.addr), el::ip_text_of(c.addr)), c.label) << c.addr;
  }
}

TEST(EventLoopAddresses, GlobalAndConcrete) {
  struct Case {
    std::string addr;
    bool global;
    bool concrete;
  };
  const Case cases[] = {
      {"/ip4/8.8.8.8/tcp/1", true, true},
      {"/ip4/100.64.0.1/tcp/1", false, true},
      {"/ip4/100.128.0.1/tcp/1", true, true},
      {"/ip4/172.31.0.1/tcp/1", false, true},
      {"/ip4/172.32.0.1/tcp/1", true, true},
      {"/ip4/224.0.0.1/udp/1", true, true},  // multicast counts as global
      {"/ip4/0.0.0.0/tcp/1", false, true},   // unspecified: not global, but concrete
      {"/ip4/255.255.255.255/udp/1", false, true},
      {"/ip4/10.9.8.7/tcp/1", false, true},
      {"/ip4/192.168.1.1/tcp/1", false, true},
      {"/ip4/169.254.3.4/tcp/1", false, true},
      {"/ip4/192.0.2.5/tcp/1", false, true},
      {"/ip4/198.51.100.5/tcp/1", false, true},
      {"/ip4/203.0.113.5/tcp/1", false, true},
      {"/ip4/127.0.0.1/tcp/1", false, false},
      {"/ip4/127.255.0.9/tcp/1", false, false},
      {"/ip6/::1/tcp/1", false, false},
      {"/ip6/::/tcp/1", false, true},
      {"/ip6/2001:db8::1/tcp/1", false, true},
      {"/ip6/fd00::1/tcp/1", false, true},
      {"/ip6/fc00::1/tcp/1", false, true},
      {"/ip6/fe80::1/tcp/1", false, true},
      {"/ip6/febf::1/tcp/1", false, true},
      {"/ip6/fec0::1/tcp/1", true, true},
      {"/ip6/2606:4700::1/udp/1/quic-v1", true, true},
      {"/dns4/example.net/tcp/1", false, true},  // no IP component
      {"/ip4/8.8.8.8/tcp/1/p2p/" + kR + "/p2p-circuit", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(el::is_global_address(ma(c.addr)), c.global) << c.addr;
    EXPECT_EQ(el::is_concrete_address(ma(c.addr)), c.concrete) << c.addr;
  }
}

// The relay is the peer named just before /p2p-circuit; a peer after it is the destination and
// must not be returned.
TEST(EventLoopAddresses, RelayPeerOfCircuitAddresses) {
  const auto r = p2p::test::numbered_peer(1);
  EXPECT_EQ(el::relay_peer_of(ma("/ip4/1.2.3.4/tcp/1/p2p/" + kR + "/p2p-circuit")), r);
  EXPECT_EQ(el::relay_peer_of(ma("/ip4/1.2.3.4/tcp/1/p2p/" + kR + "/p2p-circuit/p2p/" + kT)), r);
  // The relay reports its own address: same relay, other text.
  EXPECT_EQ(el::relay_peer_of_text("/ip4/9.9.9.9/udp/5/quic-v1/p2p/" + kR + "/p2p-circuit/p2p/" + kT), r);
  // Without /p2p-circuit the named peer is the remote end itself, not a relay.
  EXPECT_EQ(el::relay_peer_of(ma("/ip4/1.2.3.4/tcp/1/p2p/" + kR)), std::nullopt);
  // Here the only peer is the destination, so there is no relay to report.
  EXPECT_EQ(el::relay_peer_of(ma("/p2p-circuit/p2p/" + kT)), std::nullopt);
  // Text that does not parse gives an empty result, not an error.
  EXPECT_EQ(el::relay_peer_of_text("not an address"), std::nullopt);
}

TEST(EventLoopAddresses, BootstrapIpsAndLists) {
  // Four entries yield two IPs, in list order: the DNS name and the junk entry are skipped without
  // spoiling the rest.
  const std::vector<std::string> builtin = {"/ip4/198.18.0.1/tcp/4001/p2p/" + kR, "/ip6/2001:db8:1::1/tcp/4001/p2p/" + kR,
                                            "/dns4/x.example/tcp/4001/p2p/" + kR, "junk"};
  const auto ips = el::bootstrap_ips_of(builtin);
  EXPECT_EQ(ips, (std::vector<std::string>{"198.18.0.1", "2001:db8:1::1"}));
  // Only the IP has to match: the built-in entry is TCP with a peer ID, this one QUIC without.
  EXPECT_TRUE(el::mentions_bootstrap_ip({ma("/ip6/2001:db8:1::1/udp/4001/quic-v1")}, ips));
  // Differs from the built-in address in the last group alone, so a shared prefix is not enough.
  EXPECT_FALSE(el::mentions_bootstrap_ip({ma("/ip6/2001:db8:1::2/udp/4001/quic-v1")}, ips));
  // One direct address is enough, even when a circuit address comes before it.
  EXPECT_TRUE(el::has_direct_address({ma("/ip4/1.1.1.1/tcp/1/p2p/" + kR + "/p2p-circuit"), ma("/ip4/2.2.2.2/tcp/1")}));
  EXPECT_FALSE(el::has_direct_address({ma("/ip4/1.1.1.1/tcp/1/p2p/" + kR + "/p2p-circuit")}));
  // An empty list has no direct address.
  EXPECT_FALSE(el::has_direct_address({}));
}

}  // namespace
