#include <gtest/gtest.h>

#include "p2p/mdns/core.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::mdns {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

using test::t0;

PeerId peer(std::uint8_t n) { return test::numbered_peer(n); }

std::vector<base::Bytes> sent(Core& c) {
  std::vector<base::Bytes> v;
  while (auto o = c.take_output()) v.push_back(std::get<out::SendPacket>(*o).packet);
  return v;
}

TEST(MdnsCore, TwoNodesFindEachOtherThroughQueryAndResponse) {
  Core a(peer(1), random_peer_name(), {}, t0()), b(peer(2), random_peer_name(), {}, t0());
  a.set_listen_addrs({*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")});
  b.set_listen_addrs({*Multiaddr::parse("/ip4/10.0.0.2/tcp/4002"), *Multiaddr::parse("/ip6/::1/tcp/4002")});
  a.on_timer(t0());  // first query at once
  auto q = sent(a);
  ASSERT_EQ(q.size(), 1u);
  // The multicast query reaches both, the asker included.
  a.on_packet(q[0], t0());
  b.on_packet(q[0], t0());
  auto ra = sent(a), rb = sent(b);
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  for (auto* c : {&a, &b}) {
    c->on_packet(ra[0], t0());
    c->on_packet(rb[0], t0());
  }
  auto e = a.take_event();
  ASSERT_TRUE(e);
  auto& d = std::get<event::Discovered>(*e);
  EXPECT_EQ(d.peer, peer(2));
  // IPv4 only: the ip6 address is neither announced nor taken.
  EXPECT_EQ(d.addrs, std::vector<Multiaddr>{*Multiaddr::parse("/ip4/10.0.0.2/tcp/4002")});
  EXPECT_FALSE(a.take_event());  // itself not discovered
  ASSERT_TRUE(b.take_event());
  EXPECT_EQ(a.next_deadline(), t0() + 300s);

  // A repeat only refreshes; the entry expires 360 s after the last sighting.
  a.on_packet(rb[0], t0() + 100s);
  EXPECT_FALSE(a.take_event());
  a.on_timer(t0() + 400s);
  sent(a);
  EXPECT_FALSE(a.take_event());
  a.on_timer(t0() + 460s);
  auto x = a.take_event();
  ASSERT_TRUE(x);
  EXPECT_EQ(std::get<event::Expired>(*x).peer, peer(2));
}

TEST(MdnsCore, MalformedPacketsDroppedWithoutAnswer) {
  Core a(peer(1), "name", {}, t0());
  a.set_listen_addrs({*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")});
  base::Bytes loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 12, 0, 1};
  a.on_packet(loop, t0());
  EXPECT_EQ(a.dropped(), 1u);
  EXPECT_TRUE(sent(a).empty());
  // A response whose TXT strings are not multiaddresses yields nothing.
  Packet p = make_response("x", {"not-an-address", "/ip4/1.2.3.4/tcp/1"}, 360);
  a.on_packet(build(p), t0());
  EXPECT_FALSE(a.take_event());
}

TEST(MdnsCore, PeerNameIsALowerCaseLabel) {
  auto n = random_peer_name();
  EXPECT_EQ(n.size(), 32u);
  for (char c : n) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
}

}  // namespace
}  // namespace p2p::mdns
