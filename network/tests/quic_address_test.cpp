// QUIC multiaddress ↔ socket address rules, and the transport's error texts.
#include <gtest/gtest.h>

#include "network/quic/address.hpp"
#include "network/quic/error.hpp"
#include "p2p/core/keys.hpp"

namespace network::quic {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;

// Text that does not parse fails the test but yields an empty multiaddress, so the remaining cases
// still run.
p2p::Multiaddr ma(const std::string& s) {
  auto m = p2p::Multiaddr::parse(s);
  EXPECT_TRUE(m) << s;
  return m ? *m : p2p::Multiaddr{};
}

// Makes a fresh key on each call, so two calls give two different peers.
std::string some_peer() { return p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate().public_key()).to_string(); }

TEST(QuicAddress, ParsesAndRefuses) {
  std::string id = some_peer(), id2 = some_peer();
  struct Case {
    std::string addr;
    bool ok;
    std::string socket;  // endpoint_text when ok
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true, "127.0.0.1:4001"},
      {"/ip6/::1/udp/4001/quic-v1", true, "[::1]:4001"},
      {"/ip4/0.0.0.0/udp/0/quic-v1", true, "0.0.0.0:0"},
      {"/ip4/1.2.3.4/udp/5/quic-v1/p2p/" + id, true, "1.2.3.4:5"},
      {"/ip4/1.2.3.4/udp/5/quic-v1/p2p/" + id + "/p2p/" + id2, true, "1.2.3.4:5"},
      {"/ip4/1.2.3.4/udp/5", false, ""},
      {"/ip4/1.2.3.4/tcp/5/quic-v1", false, ""},
      {"/dns4/example.com/udp/5/quic-v1", false, ""},
      {"/ip4/1.2.3.4/udp/5/quic-v1/p2p/" + id + "/p2p-circuit", false, ""},
      {"/ip4/1.2.3.4/udp/5/quic-v1/p2p-circuit/p2p/" + id, false, ""},
      {"/udp/5/ip4/1.2.3.4/quic-v1", false, ""},
  };
  for (const auto& c : cases) {
    auto r = quic_multiaddr_to_socket(ma(c.addr), false);
    EXPECT_EQ(r.has_value(), c.ok) << c.addr;
    // Looks at the result only when success was both expected and obtained; a mismatch has already
    // been reported above.
    if (r && c.ok) {
      EXPECT_EQ(endpoint_text(r->socket), c.socket) << c.addr;
      EXPECT_EQ(r->version, Version::kV1);
    }
  }
  // The last /p2p component names the peer.
  auto two = quic_multiaddr_to_socket(ma("/ip4/1.2.3.4/udp/5/quic-v1/p2p/" + id + "/p2p/" + id2), false);
  ASSERT_TRUE(two);
  ASSERT_TRUE(two->peer);
  EXPECT_EQ(two->peer->to_string(), id2);
  // Components the text parser does not take: "/quic" (draft-29), "/webtransport".
  auto draft = ma("/ip4/1.2.3.4/udp/5");
  // Pushed as a raw component with an empty value. The same address is then refused or accepted
  // depending only on the second argument, which enables draft-29.
  draft.push({static_cast<p2p::Proto>(kProtoQuicDraft29), {}});
  EXPECT_FALSE(quic_multiaddr_to_socket(draft, false));
  auto d29 = quic_multiaddr_to_socket(draft, true);
  ASSERT_TRUE(d29);
  EXPECT_EQ(d29->version, Version::kDraft29);
  auto wt = ma("/ip4/1.2.3.4/udp/5/quic-v1");
  wt.push({static_cast<p2p::Proto>(465), {}});
  // A valid QUIC prefix is not enough: a trailing component other than /p2p makes the whole
  // address refused.
  EXPECT_FALSE(quic_multiaddr_to_socket(wt, false));
}

// Dialling is stricter than parsing: an unspecified address or port 0 names no destination, so
// both are refused here although the parser takes them. A malformed address gives the same error,
// which quotes the address as it was given.
TEST(QuicAddress, DialTargetRefusesPortZeroAndUnspecified) {
  for (const char* a : {"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip6/::/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1",
                        "/ip4/127.0.0.1/tcp/1/quic-v1"}) {
    auto r = dial_target_from_multiaddr(ma(a), false);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().message, std::string("address not supported: ") + a);
  }
  EXPECT_TRUE(dial_target_from_multiaddr(ma("/ip4/127.0.0.1/udp/9/quic-v1"), false));
}

TEST(QuicAddress, SocketToMultiaddr) {
  using asio::ip::make_address;
  EXPECT_EQ(socket_to_quic_multiaddr({make_address("10.0.0.1"), 7}, Version::kV1).to_string(),
            "/ip4/10.0.0.1/udp/7/quic-v1");
  // The version alone picks the last component: /quic for draft-29, /quic-v1 for version 1.
  EXPECT_EQ(socket_to_quic_multiaddr({make_address("fe80::1"), 7}, Version::kDraft29).to_string(),
            "/ip6/fe80::1/udp/7/quic");
  // What a dual-stack socket reports for an IPv4 peer.
  EXPECT_EQ(socket_to_quic_multiaddr({make_address("::ffff:1.2.3.4"), 7}, Version::kV1).to_string(),
            "/ip4/1.2.3.4/udp/7/quic-v1");
  UdpEndpoint local(make_address("0.0.0.0"), 4242);
  EXPECT_EQ(interface_listen_multiaddr(local, make_address("192.168.1.5"), Version::kV1)->to_string(),
            "/ip4/192.168.1.5/udp/4242/quic-v1");
  // An IPv6 interface cannot be reached through an IPv4 socket, so there is no address to
  // announce.
  EXPECT_FALSE(interface_listen_multiaddr(local, make_address("::1"), Version::kV1));
}

// The texts are compared whole, so any change of wording or punctuation fails here.
TEST(QuicTransportError, DisplayTexts) {
  using asio::ip::make_address;
  EXPECT_EQ(QuicTransportError::handshake_timed_out().to_string(), "Handshake with the remote timed out.");
  EXPECT_EQ(QuicTransportError::no_active_listener().to_string(),
            "Tried to dial as listener without an active listener.");
  EXPECT_EQ(QuicTransportError::hole_punch_in_progress({make_address("1.2.3.4"), 5}).to_string(),
            "Already punching hole for 1.2.3.4:5).");
  // IPv6 addresses are put in brackets, which keeps the port's colon apart from those of the
  // address.
  EXPECT_EQ(QuicTransportError::hole_punch_in_progress({make_address("2001:db8::1"), 443}).to_string(),
            "Already punching hole for [2001:db8::1]:443).");
  // connection() and reach() pass their text through unchanged, with no prefix.
  EXPECT_EQ(QuicTransportError::connection("peer closed").to_string(), "peer closed");
  EXPECT_EQ(QuicTransportError::reach("bad").to_string(), "bad");
  // Compared with strerror itself rather than a fixed string, since that text depends on the
  // platform.
  EXPECT_EQ(QuicTransportError::io_errno(ECONNREFUSED).to_string(), std::strerror(ECONNREFUSED));
}

}  // namespace
}  // namespace network::quic
