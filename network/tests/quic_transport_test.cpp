// The QUIC transport over loopback: listen and dial with the swarm's
// interface, port reuse and the dial-endpoint cache, hole punching (packets,
// hand-over, time-out, HolePunchInProgress, NoActiveListenerForDialAsListener),
// listener close, garbage datagrams; and, in a network namespace it creates
// (root only), listeners on the unspecified address following interface
// addresses.
#include <gtest/gtest.h>

#include <sodium.h>

#include <thread>

#include "network/quic/endpoint.hpp"
#include "network/quic/hole_punching.hpp"
#include "network/quic/transport.hpp"
#include "network/tests/netns.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/tests/support/swarm_node.hpp"

namespace network::quic {
std::uint64_t siphash_for_test(int c, int d, std::uint64_t k0, std::uint64_t k1, base::BytesView m);

namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address;
using Kind = QuicTransportError::Kind;

p2p::Multiaddr ma(const std::string& s) {
  auto m = p2p::Multiaddr::parse(s);
  EXPECT_TRUE(m) << s;
  return m ? *m : p2p::Multiaddr{};
}

struct Peer {
  p2p::Ed25519KeyPair key = p2p::Ed25519KeyPair::generate();
  p2p::PeerId id = p2p::PeerId::from_public_key(key.public_key());
  std::unique_ptr<QuicTransport> t;
  explicit Peer(asio::any_io_executor ex) : t(quic_transport_new(ex, quic_config_new(key, std::nullopt))) {}
  std::unique_ptr<QuicListener> listen(const std::string& addr) {
    auto l = t->open_listener(ma(addr));
    EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
    return l ? std::move(*l) : nullptr;
  }
};

std::string quic_addr(const UdpEndpoint& ep, const std::optional<p2p::PeerId>& peer = std::nullopt) {
  auto m = socket_to_quic_multiaddr(ep, Version::kV1);
  if (peer) m.push_p2p(*peer);
  return m.to_string();
}

// Runs `body` to completion on a fresh io_context (20 s hang guard).
template <typename F>
void run(F body) {
  p2p::test::run(std::move(body), 20s);
}

// One stream each way proves the connection carries data.
asio::awaitable<void> expect_echo(p2p::MuxedConnection& dialer, p2p::MuxedConnection& listener) {
  auto out = co_await dialer.open_stream();
  EXPECT_TRUE(out);
  if (!out) co_return;
  const std::string msg = "over quic";
  EXPECT_TRUE(co_await (*out)->write(base::BytesView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())));
  (*out)->close_write();
  auto in = co_await listener.accept_stream();
  EXPECT_TRUE(in);
  if (!in) co_return;
  auto got = co_await p2p::read_to_end(**in, 1024);
  EXPECT_TRUE(got);
  if (got) {
    EXPECT_EQ(std::string(got->begin(), got->end()), msg);
  }
}

TEST(QuicTransport, ListenDialAndPortReuse) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto la = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    auto lb = b.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    // The first event is the real address of the port-0 bind.
    auto ev = co_await la->next_event();
    EXPECT_EQ(ev.kind, ListenerEvent::Kind::kNewListenAddr);
    EXPECT_EQ(ev.addr.to_string(), quic_addr(la->local_endpoint()));
    EXPECT_NE(la->local_endpoint().port(), 0);
    EXPECT_EQ(la->addresses(), std::vector<p2p::Multiaddr>{ev.addr});

    // The swarm's dial: port reuse, so it leaves from a's listening port.
    auto up = co_await a.t->dial(ma(quic_addr(lb->local_endpoint(), b.id)), std::nullopt);
    EXPECT_TRUE(up) << (up ? "" : up.error().message);
    if (!up) co_return;
    EXPECT_EQ(up->peer, b.id);
    auto in = co_await p2p::accept(*lb);
    EXPECT_TRUE(in && in->conn);
    if (!in || !in->conn) co_return;
    EXPECT_EQ(in->conn->peer, a.id);
    EXPECT_EQ(in->remote_addr.to_string(), quic_addr(la->local_endpoint()));
    EXPECT_EQ(up->remote_addr.to_string(), quic_addr(lb->local_endpoint()));
    EXPECT_FALSE(a.t->cached_dial_endpoint(false));  // the listener served
    co_await expect_echo(*up->conn, *in->conn->conn);

    // Another proven peer than the address names: refused, connection closed.
    Peer other(ex);
    auto wrong = co_await a.t->dial(ma(quic_addr(lb->local_endpoint(), other.id)), std::nullopt);
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_NE(wrong.error().message.find("peer id mismatch"), std::string::npos) << wrong.error().message;
    }
  });
}

TEST(QuicTransport, DialEndpointCacheAndNewPorts) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto lb = b.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    auto target = ma(quic_addr(lb->local_endpoint(), b.id));
    // No listener of a's: the first reusing dial binds the family's dial endpoint, later ones share it.
    auto d1 = co_await a.t->dial_with(target, DialRole::kDialer, PortUse::kReuse);
    EXPECT_TRUE(d1);
    auto cached = a.t->cached_dial_endpoint(false);
    EXPECT_TRUE(cached);
    auto d2 = co_await a.t->dial_with(target, DialRole::kDialer, PortUse::kReuse);
    EXPECT_TRUE(d1 && d2);
    if (!d1 || !d2 || !cached) co_return;
    EXPECT_EQ(d1->local.port(), cached->port());
    EXPECT_EQ(d2->local.port(), cached->port());
    // Role listener with port reuse is an ordinary dial too.
    auto d3 = co_await a.t->dial_with(target, DialRole::kListener, PortUse::kReuse);
    EXPECT_TRUE(d3);
    if (d3) {
      EXPECT_EQ(d3->local.port(), cached->port());
    }
    // New ports: one each, never cached.
    auto n1 = co_await a.t->dial_with(target, DialRole::kDialer, PortUse::kNew);
    auto n2 = co_await a.t->dial_with(target, DialRole::kDialer, PortUse::kNew);
    EXPECT_TRUE(n1 && n2);
    if (n1 && n2) {
      EXPECT_NE(n1->local.port(), n2->local.port());
      EXPECT_NE(n1->local.port(), cached->port());
    }
    EXPECT_EQ(a.t->cached_dial_endpoint(false)->port(), cached->port());
    // A listener of the family evicts the cache; dials then leave from it.
    auto la = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    EXPECT_FALSE(a.t->cached_dial_endpoint(false));
    auto d4 = co_await a.t->dial_with(target, DialRole::kDialer, PortUse::kReuse);
    EXPECT_TRUE(d4);
    if (d4) {
      EXPECT_EQ(d4->local.port(), la->local_endpoint().port());
    }
    // Removed again: the next reusing dial binds a fresh dial endpoint.
    la->close();
    auto d5 = co_await a.t->dial_with(target, DialRole::kDialer, PortUse::kReuse);
    EXPECT_TRUE(d5);
    auto again = a.t->cached_dial_endpoint(false);
    EXPECT_TRUE(again);
    if (d5 && again) {
      EXPECT_EQ(d5->local.port(), again->port());
      EXPECT_NE(d5->local.port(), la->local_endpoint().port());
    }
  });
}

// Every role and port use is reachable through the stack's interface.
TEST(QuicTransport, DialParamsReachEveryRoleAndPortUse) {
  struct Case {
    const char* name;
    p2p::DialParams params;
    bool from_listener_port;
  };
  const Case cases[] = {
      {"dialer, reuse", {p2p::DialRole::kDialer, PortUse::kReuse}, true},
      {"dialer, unset", {p2p::DialRole::kDialer, std::nullopt}, true},
      {"dialer, new", {p2p::DialRole::kDialer, PortUse::kNew}, false},
      {"listener, reuse", {p2p::DialRole::kListener, PortUse::kReuse}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Peer a(ex), b(ex);
      auto la = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
      auto lb = b.listen("/ip4/127.0.0.1/udp/0/quic-v1");
      auto up = co_await a.t->dial(ma(quic_addr(lb->local_endpoint(), b.id)), std::nullopt, c.params);
      EXPECT_TRUE(up) << (up ? "" : up.error().message);
      if (!up) co_return;
      EXPECT_EQ(up->local_addr.to_string() == quic_addr(la->local_endpoint()), c.from_listener_port)
          << up->local_addr.to_string();
    });
  }
  // The listening role with a new port (also its unset default) is a hole punch.
  const p2p::DialParams punches[] = {{p2p::DialRole::kListener, PortUse::kNew}, {p2p::DialRole::kListener, std::nullopt}};
  for (const auto& params : punches) {
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Peer a(ex), b(ex);
      auto la = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
      auto lb = b.listen("/ip4/127.0.0.1/udp/0/quic-v1");
      auto punch = a.t->dial(ma(quic_addr(lb->local_endpoint())), b.id, params);
      EXPECT_EQ(a.t->pending_hole_punches(), 1u);
      co_return;
    });
  }
}

TEST(QuicTransport, Ipv6ListenAndDial) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto lb = b.t->open_listener(ma("/ip6/::1/udp/0/quic-v1"));
    if (!lb) {
      ADD_FAILURE() << "no IPv6 loopback: " << lb.error().to_string();
      co_return;
    }
    auto up = co_await a.t->dial(ma(quic_addr((*lb)->local_endpoint(), b.id)), std::nullopt);
    EXPECT_TRUE(up) << (up ? "" : up.error().message);
    if (up) {
      EXPECT_EQ(up->local_addr.to_string().rfind("/ip6/", 0), 0u);
    }
    EXPECT_TRUE(a.t->cached_dial_endpoint(true));
    EXPECT_FALSE(a.t->cached_dial_endpoint(false));
  });
}

TEST(QuicTransport, RefusedAddresses) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    std::string id = b.id.to_string();
    for (const std::string& addr : std::vector<std::string>{"/ip4/127.0.0.1/tcp/1", "/dns4/localhost/udp/1/quic-v1",
                                   "/ip4/127.0.0.1/udp/1/quic-v1/p2p/" + id + "/p2p-circuit",
                                   "/ip4/0.0.0.0/udp/1/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1"}) {
      auto r = co_await a.t->dial(ma(addr), std::nullopt);
      EXPECT_FALSE(r) << addr;
      if (!r) {
        EXPECT_EQ(r.error().message, "address not supported: " + addr);
      }
    }
    EXPECT_FALSE(a.t->supports(ma("/ip4/127.0.0.1/tcp/1")));
    EXPECT_TRUE(a.t->supports(ma("/ip4/0.0.0.0/udp/0/quic-v1")));
    EXPECT_FALSE(a.t->listen(ma("/ip4/127.0.0.1/udp/0/quic-v1/p2p/" + id + "/p2p-circuit")));
    // Taken port: Io.
    auto l = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    auto taken = b.t->open_listener(ma(quic_addr(l->local_endpoint())));
    EXPECT_FALSE(taken);
    if (!taken) {
      EXPECT_TRUE(taken.error().quic);
      if (taken.error().quic) {
        EXPECT_EQ(taken.error().quic->kind, Kind::kIo);
      }
    }
  });
}

TEST(QuicTransport, HolePunchRefusals) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto somewhere = "/ip4/127.0.0.1/udp/9/quic-v1";
    // No listener to punch from.
    auto r = co_await a.t->dial_with(ma(std::string(somewhere) + "/p2p/" + b.id.to_string()), DialRole::kListener,
                                     PortUse::kNew);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "Tried to dial as listener without an active listener.");
      EXPECT_TRUE(r.error().quic && r.error().quic->kind == Kind::kNoActiveListenerForDialAsListener);
    }
    // Without a peer id: not supported (even with a listener).
    auto l = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    r = co_await a.t->dial_with(ma(somewhere), DialRole::kListener, PortUse::kNew);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_FALSE(r.error().quic);
    }
    // A loopback remote needs a listener with a loopback address.
    Peer c(ex);
    auto wildcard_v6 = c.t->open_listener(ma("/ip6/::1/udp/0/quic-v1"));
    r = co_await c.t->dial_with(ma(std::string(somewhere) + "/p2p/" + b.id.to_string()), DialRole::kListener,
                                PortUse::kNew);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().quic && r.error().quic->kind == Kind::kNoActiveListenerForDialAsListener);
    }
  });
}

// A hole punch that nobody answers from the punched address: packets go out
// from the listening port, a second punch is refused while the first lives,
// an inbound connection from the same IP but another port is an ordinary
// incoming one, and the punch times out.
TEST(QuicTransport, HolePunchTimesOutAndIgnoresOtherPorts) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto la = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    // The remote's "listening port": a plain socket counting what arrives.
    udp::socket remote(ex, UdpEndpoint(make_address("127.0.0.1"), 0));
    auto remote_ep = remote.local_endpoint();
    auto target = ma(quic_addr(remote_ep, b.id));
    std::size_t punches = 0, other = 0;
    bool from_listener_port = true;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::uint8_t buf[2048];
      for (;;) {
        UdpEndpoint from;
        boost::system::error_code ec;
        auto n = co_await remote.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (n == kPunchPacketSize) ++punches;
        else ++other;
        from_listener_port = from_listener_port && from == la->local_endpoint();
      }
    }, asio::detached);

    auto first = a.t->dial_with(target, DialRole::kListener, PortUse::kNew);
    EXPECT_EQ(a.t->pending_hole_punches(), 1u);
    auto second = co_await a.t->dial_with(target, DialRole::kListener, PortUse::kNew);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().to_string(), "Already punching hole for " + endpoint_text(remote_ep) + ").");
      EXPECT_TRUE(second.error().quic && second.error().quic->kind == Kind::kHolePunchInProgress);
    }
    // b dials a from a fresh port: not the punched address, so a reports it as incoming.
    bool inbound_seen = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto d = co_await b.t->dial_with(ma(quic_addr(la->local_endpoint(), a.id)), DialRole::kDialer, PortUse::kNew);
      EXPECT_TRUE(d);
      auto in = co_await p2p::accept(*la);
      inbound_seen = in && in->conn && in->conn->peer == b.id;
    }, asio::detached);

    auto r = co_await std::move(first);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "Handshake with the remote timed out.");
      EXPECT_TRUE(r.error().quic && r.error().quic->kind == Kind::kHandshakeTimedOut);
    }
    EXPECT_TRUE(inbound_seen);
    EXPECT_GE(punches, 2u);  // the first at once, then at least one more within 5 s
    EXPECT_EQ(other, 0u);
    EXPECT_TRUE(from_listener_port);
    // The timed-out entry is stale: the next attempt starts.
    EXPECT_EQ(a.t->pending_hole_punches(), 0u);
    auto third = a.t->dial_with(target, DialRole::kListener, PortUse::kNew);
    EXPECT_EQ(a.t->pending_hole_punches(), 1u);
    boost::system::error_code ec;
    remote.close(ec);
  });
}

// The punched remote dials back from the punched address: the inbound
// connection becomes the result of the punching dial, and is not reported
// as incoming.
TEST(QuicTransport, HolePunchHandsOverTheInboundConnection) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex), impostor(ex);
    auto la = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    auto lb = b.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    auto punch = a.t->dial_with(ma(quic_addr(lb->local_endpoint(), b.id)), DialRole::kListener, PortUse::kNew);
    std::optional<base::Result<QuicDialed, QuicFailure>> b_side;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // b's dial leaves from its listening port, the address a punches towards.
      b_side = co_await b.t->dial_with(ma(quic_addr(la->local_endpoint(), a.id)), DialRole::kDialer, PortUse::kReuse);
    }, asio::detached);
    auto r = co_await std::move(punch);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (!r) co_return;
    EXPECT_EQ(r->peer, b.id);
    EXPECT_EQ(r->remote, lb->local_endpoint());
    EXPECT_TRUE(r->conn->is_server());
    EXPECT_EQ(a.t->pending_hole_punches(), 0u);
    // The next inbound connection the listener reports is a later one, from a fresh port.
    auto later = co_await b.t->dial_with(ma(quic_addr(la->local_endpoint(), a.id)), DialRole::kDialer, PortUse::kNew);
    EXPECT_TRUE(later);
    auto in = co_await p2p::accept(*la);
    EXPECT_TRUE(in && in->conn);
    if (in && in->conn && later) {
      EXPECT_EQ(in->remote_addr.to_string(), quic_addr(UdpEndpoint(make_address("127.0.0.1"), later->local.port())));
    }
    EXPECT_TRUE(b_side && *b_side);
    if (b_side && *b_side) co_await expect_echo(*(**b_side).conn, *r->conn);

    // Through the stack's interface, an inbound connection proving another
    // peer than dialled is refused (the transport itself returns it, with a warning).
    auto limp = impostor.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    auto wrong = a.t->dial(ma(quic_addr(limp->local_endpoint(), b.id)), std::nullopt, {p2p::DialRole::kListener, std::nullopt});
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await impostor.t->dial_with(ma(quic_addr(la->local_endpoint(), a.id)), DialRole::kDialer, PortUse::kReuse);
    }, asio::detached);
    auto w = co_await std::move(wrong);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_NE(w.error().message.find("peer id mismatch"), std::string::npos) << w.error().message;
    }
  });
}

TEST(QuicTransport, ClosingAListenerClosesConnectionsThatReusedItsPort) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto la = a.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    auto lb = b.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    auto up = co_await a.t->dial(ma(quic_addr(lb->local_endpoint(), b.id)), std::nullopt);
    EXPECT_TRUE(up);
    if (!up) co_return;
    EXPECT_EQ(up->local_addr.to_string(), quic_addr(la->local_endpoint()));
    auto in = co_await p2p::accept(*lb);
    la->close();
    EXPECT_TRUE(up->conn->is_closed());
    // b learns of it: its side ends too.
    if (in && in->conn) {
      auto s = co_await in->conn->conn->accept_stream();
      EXPECT_FALSE(s);
    }
    auto ev = co_await la->next_event();  // the new address, then closed
    while (ev.kind != ListenerEvent::Kind::kListenerClosed) ev = co_await la->next_event();
    EXPECT_FALSE(co_await p2p::accept(*la));
  });
}

TEST(QuicTransport, GarbageDatagramsLeaveTheListenerWorking) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto lb = b.listen("/ip4/127.0.0.1/udp/0/quic-v1");
    udp::socket junk(ex, UdpEndpoint(make_address("127.0.0.1"), 0));
    std::vector<std::uint8_t> buf(1400);
    for (std::size_t len : {0, 1, 5, 21, 64, 1199, 1200, 1400}) {
      randombytes_buf(buf.data(), buf.size());
      junk.send_to(asio::buffer(buf.data(), len), lb->local_endpoint());
      // A long header of v1 with nonsense after it.
      buf[0] = 0xc0;
      buf[1] = 0, buf[2] = 0, buf[3] = 0, buf[4] = 1;
      junk.send_to(asio::buffer(buf.data(), len), lb->local_endpoint());
    }
    auto up = co_await a.t->dial(ma(quic_addr(lb->local_endpoint(), b.id)), std::nullopt);
    EXPECT_TRUE(up) << (up ? "" : up.error().message);
    auto in = co_await p2p::accept(*lb);
    EXPECT_TRUE(in && in->conn) << (in ? in->error.message : "closed");
  });
}

TEST(QuicTransport, ListenerChoiceIsStable) {
  // SipHash-2-4 reference vector (key 00..0f, message 00..0e) checks the
  // round structure the 1-3 variant shares.
  std::uint8_t msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash_for_test(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, base::BytesView(msg, 15)),
            0xa129ca6149be45e5ULL);
  UdpEndpoint x(make_address("10.1.2.3"), 4001), y(make_address("10.1.2.3"), 4002);
  EXPECT_EQ(socket_address_hash(x), socket_address_hash(x));
  EXPECT_NE(socket_address_hash(x), socket_address_hash(y));
}

// ---- the unspecified address, in a namespace of our own ----

TEST(QuicTransportNetns, UnspecifiedListenerFollowsInterfaceAddresses) {
  network::test::Netns ns("t");
  if (!ns.ok) GTEST_SKIP() << "needs root and `ip netns` to create a network namespace";
  ASSERT_TRUE(ns.run("link set lo up"));
  std::string error;
  std::thread t([&] {
    if (!ns.enter()) {
      error = "cannot enter namespace";
      return;
    }
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Peer a(ex), b(ex);
      auto l = a.listen("/ip4/0.0.0.0/udp/0/quic-v1");
      auto port = l->local_endpoint().port();
      auto at = [port](const char* ip) { return "/ip4/" + std::string(ip) + "/udp/" + std::to_string(port) + "/quic-v1"; };
      // Only IPv4 interface addresses, with the port the OS picked (lo has ::1 too).
      auto ev = co_await l->next_event();
      EXPECT_EQ(ev.kind, ListenerEvent::Kind::kNewListenAddr);
      EXPECT_EQ(ev.addr.to_string(), at("127.0.0.1"));
      EXPECT_EQ(l->addresses(), std::vector<p2p::Multiaddr>{ma(at("127.0.0.1"))});

      EXPECT_TRUE(ns.run("addr add 10.77.0.1/24 dev lo"));
      ev = co_await l->next_event();
      EXPECT_EQ(ev.kind, ListenerEvent::Kind::kNewListenAddr);
      EXPECT_EQ(ev.addr.to_string(), at("10.77.0.1"));
      auto change = co_await p2p::accept(*l);  // the swarm hears of it as a new address list
      EXPECT_TRUE(change && change->addresses);
      if (change && change->addresses) {
        EXPECT_EQ(change->addresses->size(), 2u);
      }

      // A loopback dial picks this listener while it has a loopback address...
      auto lb = b.listen("/ip4/127.0.0.1/udp/0/quic-v1");
      auto d = co_await a.t->dial_with(ma(quic_addr(lb->local_endpoint(), b.id)), DialRole::kDialer, PortUse::kReuse);
      EXPECT_TRUE(d);
      if (d) {
        EXPECT_EQ(d->local.port(), port);
      }
      EXPECT_FALSE(a.t->cached_dial_endpoint(false));

      // ...and no longer once 127.0.0.1 is gone (10.77.0.1 stays, on lo).
      EXPECT_TRUE(ns.run("addr del 127.0.0.1/8 dev lo"));
      ev = co_await l->next_event();
      EXPECT_EQ(ev.kind, ListenerEvent::Kind::kExpiredListenAddr);
      EXPECT_EQ(ev.addr.to_string(), at("127.0.0.1"));
      EXPECT_EQ(l->addresses(), std::vector<p2p::Multiaddr>{ma(at("10.77.0.1"))});
      auto gone = a.t->dial_with(ma("/ip4/127.0.0.1/udp/9/quic-v1"), DialRole::kDialer, PortUse::kReuse);
      EXPECT_TRUE(a.t->cached_dial_endpoint(false));  // bound for this dial instead
      (void)gone;
      EXPECT_TRUE(ns.run("addr del 10.77.0.1/24 dev lo"));
      ev = co_await l->next_event();
      EXPECT_EQ(ev.kind, ListenerEvent::Kind::kExpiredListenAddr);
      EXPECT_EQ(ev.addr.to_string(), at("10.77.0.1"));
    });
  });
  t.join();
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace network::quic
