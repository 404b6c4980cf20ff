// Sockets, one-off datagram sends and the interface watcher of the QUIC
// transport. The watcher test runs in a network namespace it creates (root
// only; skipped with a message otherwise).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "network/quic/provider.hpp"
#include "network/tests/netns.hpp"

namespace network::quic {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::make_address;

// Runs one coroutine to its end on `io`. `done` is set only after `body` returns, so a body that
// hangs or throws (the detached handler drops the exception) fails the check below. That ASSERT
// returns from this function only; the calling test carries on.
template <typename F>
void run_io(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, asio::detached);
  // Returns as soon as the context runs out of work, so a passing test does not wait the 20
  // seconds.
  io.run_for(20s);  // hang guard only
  ASSERT_TRUE(done);
}

TEST(QuicSockets, Ipv6ListenerIsDeafToIpv4) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which is read back for the two senders.
  auto s = create_listen_socket(io.get_executor(), {asio::ip::address_v6::any(), 0});
  ASSERT_TRUE(s) << s.error().to_string();
  auto port = s->local_endpoint().port();
  // A connected IPv4 sender learns of the ICMP port-unreachable: nobody listens there.
  udp::socket v4(io, udp::v4());
  // Connecting a UDP socket sends nothing; it fixes the peer, and that is what lets the kernel
  // report the ICMP error on this socket.
  v4.connect({make_address("127.0.0.1"), port});
  v4.send(asio::buffer("v4", 2));
  udp::socket v6(io, udp::v6());
  v6.send_to(asio::buffer("v6", 2), {make_address("::1"), port});
  char buf[8];
  udp::endpoint from;
  std::size_t n = s->receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "v6");  // the IPv4 datagram, sent first, never arrived
  boost::system::error_code ec;
  v4.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(QuicSockets, ListenSocketErrorsAreIo) {
  asio::io_context io;
  auto a = create_listen_socket(io.get_executor(), {make_address("127.0.0.1"), 0});
  ASSERT_TRUE(a);
  // `a` must stay open here, since it is its hold on the port that makes this bind fail.
  auto b = create_listen_socket(io.get_executor(), a->local_endpoint());
  ASSERT_FALSE(b);  // no SO_REUSEPORT: two listeners never split one port's traffic
  EXPECT_EQ(b.error().kind, QuicTransportError::Kind::kIo);
  EXPECT_EQ(b.error().to_string(), std::strerror(EADDRINUSE));
  // An address this host does not have (TEST-NET-1, never sent to).
  auto c = create_listen_socket(io.get_executor(), {make_address("192.0.2.1"), 0});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), std::strerror(EADDRNOTAVAIL));
}

TEST(QuicSockets, DialSocketsTakeFreshPorts) {
  asio::io_context io;
  // All three sockets stay open until the end; had `a` been closed first, the kernel could have
  // given its port to `b`.
  auto a = bind_dial_socket(io.get_executor(), false);
  auto b = bind_dial_socket(io.get_executor(), false);
  auto c = bind_dial_socket(io.get_executor(), true);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->local_endpoint().port(), b->local_endpoint().port());
  EXPECT_TRUE(a->local_endpoint().address().is_unspecified());
  EXPECT_TRUE(c->local_endpoint().address().is_v6());
}

TEST(QuicSockets, SendDatagramLeavesFromTheSocketsPortOnADuplicate) {
  asio::io_context io;
  auto listener = create_listen_socket(io.get_executor(), {make_address("127.0.0.1"), 0});
  auto peer = create_listen_socket(io.get_executor(), {make_address("127.0.0.1"), 0});
  ASSERT_TRUE(listener && peer);
  run_io(io, [&]() -> asio::awaitable<void> {
    std::uint8_t data[64];
    // Bytes 0 to 63, all different, so that shifted or reordered content shows up in the
    // comparison.
    for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i);
    auto r = co_await send_datagram_to(listener->native_handle(), base::BytesView(data, sizeof data),
                                       peer->local_endpoint());
    EXPECT_TRUE(r);
    // An ASSERT macro expands to a plain `return`, which a coroutine may not contain; hence EXPECT
    // followed by an `if` before the result is dereferenced.
    if (r) {
      EXPECT_EQ(*r, 64u);
    }
    // Twice the payload size, so an overlong datagram would give a count other than 64 instead of
    // being cut to fit.
    std::uint8_t got[128];
    udp::endpoint from;
    std::size_t n = co_await peer->async_receive_from(asio::buffer(got), from, asio::use_awaitable);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(std::memcmp(got, data, 64), 0);
    // The peer sees the listener's own address and port as the source, not a fresh port.
    EXPECT_EQ(from, listener->local_endpoint());
    // The original socket still works after its duplicate was closed.
    peer->send_to(asio::buffer("back", 4), listener->local_endpoint());
    n = co_await listener->async_receive_from(asio::buffer(got), from, asio::use_awaitable);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), "back");
    // A closed descriptor cannot be duplicated.
    auto bad = co_await send_datagram_to(-1, base::BytesView(data, 1), peer->local_endpoint());
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().kind, QuicTransportError::Kind::kIo);
    }
  });
}

// ---- rtnetlink parsing ----

struct MsgBuilder {
  // Messages lie back to back, each padded to a 4-byte boundary as netlink requires, so one buffer
  // can hold a whole batch for the parser.
  std::vector<std::uint8_t> out;
  // Rounds up to a multiple of 4: 7 gives 10 & ~3 = 8, while 8 stays 8.
  static std::size_t a4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
  // Builds the body, a fixed `ifaddrmsg` followed by the attributes in the order given, then lets
  // `msg` put the netlink header in front.
  void addr(std::uint16_t type, std::uint32_t seq, int family, int ifindex, int prefix,
            std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> attrs) {
    std::vector<std::uint8_t> body(sizeof(ifaddrmsg));
    ifaddrmsg m{};
    m.ifa_family = static_cast<std::uint8_t>(family);
    m.ifa_prefixlen = static_cast<std::uint8_t>(prefix);
    m.ifa_index = static_cast<std::uint32_t>(ifindex);
    std::memcpy(body.data(), &m, sizeof m);
    body.resize(a4(body.size()));
    for (auto& [t, v] : attrs) {
      rtattr ra{};
      ra.rta_type = t;
      // The length covers header and value but not the padding: a 3-byte label gives 7 and takes
      // up 8 bytes. `resize` fills the gap with zeros.
      ra.rta_len = static_cast<std::uint16_t>(sizeof(rtattr) + v.size());
      std::size_t at = body.size();
      body.resize(at + a4(ra.rta_len));
      std::memcpy(body.data() + at, &ra, sizeof ra);
      std::memcpy(body.data() + at + sizeof ra, v.data(), v.size());
    }
    msg(type, seq, body);
  }
  // Also used directly for messages without an address, such as NLMSG_DONE.
  void msg(std::uint16_t type, std::uint32_t seq, const std::vector<std::uint8_t>& body) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + body.size());
    std::size_t at = out.size();
    out.resize(at + a4(h.nlmsg_len));
    std::memcpy(out.data() + at, &h, sizeof h);
    std::memcpy(out.data() + at + sizeof h, body.data(), body.size());
  }
};

// Raw address bytes in network order, as the attributes carry them. Text that is malformed or of
// the other family throws.
std::vector<std::uint8_t> v4(const char* s) {
  auto b = make_address(s).to_v4().to_bytes();
  return {b.begin(), b.end()};
}
std::vector<std::uint8_t> v6(const char* s) {
  auto b = make_address(s).to_v6().to_bytes();
  return {b.begin(), b.end()};
}

TEST(QuicNetlink, ParsesAddressMessages) {
  MsgBuilder m;
  // Point-to-point: IFA_ADDRESS is the peer, IFA_LOCAL ours.
  m.addr(RTM_NEWADDR, 7, AF_INET, 3, 32, {{IFA_ADDRESS, v4("10.0.0.2")}, {IFA_LOCAL, v4("10.0.0.1")}});
  m.addr(RTM_DELADDR, 0, AF_INET6, 4, 64, {{IFA_ADDRESS, v6("2001:db8::5")}});
  // The interface index 5 must come back as the scope id, since a link-local address is ambiguous
  // without it.
  m.addr(RTM_NEWADDR, 0, AF_INET6, 5, 64, {{IFA_ADDRESS, v6("fe80::1")}});
  m.addr(RTM_NEWADDR, 0, AF_INET, 3, 24, {{IFA_LABEL, {'l', 'o', 0}}});    // no address: skipped
  m.addr(RTM_NEWADDR, 0, AF_INET, 3, 24, {{IFA_LOCAL, {1, 2}}});           // short address: skipped
  m.addr(RTM_NEWADDR, 0, AF_PACKET, 3, 24, {{IFA_LOCAL, v4("1.1.1.1")}});  // other family: skipped
  // Carries the same sequence number as the first message; the parser reports it in `done_seqs`,
  // apart from the addresses.
  m.msg(NLMSG_DONE, 7, {0, 0, 0, 0});
  auto b = parse_netlink(base::BytesView(m.out));
  ASSERT_EQ(b.addrs.size(), 3u);
  EXPECT_TRUE(b.addrs[0].added);
  EXPECT_EQ(b.addrs[0].ip, make_address("10.0.0.1"));
  EXPECT_EQ(b.addrs[0].prefix_len, 32);
  EXPECT_EQ(b.addrs[0].ifindex, 3);
  EXPECT_EQ(b.addrs[0].seq, 7u);
  EXPECT_FALSE(b.addrs[1].added);
  EXPECT_EQ(b.addrs[1].ip, make_address("2001:db8::5"));
  EXPECT_EQ(b.addrs[2].ip.to_v6().scope_id(), 5u);  // link-local keeps its interface
  EXPECT_EQ(b.done_seqs, std::vector<std::uint32_t>{7});
}

TEST(QuicNetlink, TruncatedInputStopsCleanly) {
  MsgBuilder m;
  m.addr(RTM_NEWADDR, 0, AF_INET, 1, 8, {{IFA_LOCAL, v4("127.0.0.1")}});
  m.addr(RTM_NEWADDR, 0, AF_INET, 1, 8, {{IFA_LOCAL, v4("127.0.0.2")}});
  // Each message is 16 + 8 + 4 + 4 = 32 bytes, so `cut` runs from 0 to 63: below 32 no message is
  // whole, from 32 on just the first.
  for (std::size_t cut = 0; cut < m.out.size(); ++cut) {
    auto b = parse_netlink(base::BytesView(m.out.data(), cut));
    EXPECT_LE(b.addrs.size(), 1u) << cut;  // the second message is never whole
  }
  // An attribute claiming more than its message holds.
  MsgBuilder bad;
  bad.addr(RTM_NEWADDR, 0, AF_INET, 1, 8, {{IFA_LOCAL, v4("127.0.0.1")}});
  // Offset 24 is the start of the first attribute. On a little-endian host its length goes from 8
  // to 255, though only 8 bytes remain.
  bad.out[sizeof(nlmsghdr) + sizeof(ifaddrmsg)] = 0xff;  // rta_len low byte
  EXPECT_TRUE(parse_netlink(base::BytesView(bad.out)).addrs.empty());
}

// ---- the watcher, in a namespace of our own ----

TEST(QuicInterfaceWatcher, ReportsCurrentThenNewAndRemovedAddresses) {
  network::test::Netns ns("w");
  if (!ns.ok) GTEST_SKIP() << "needs root and `ip netns` to create a network namespace";
  ASSERT_TRUE(ns.run("link set lo up"));
  // Written by the thread and read here only after the join, so neither this nor `error` needs a
  // lock.
  std::vector<InterfaceEvent> events;
  std::string error;
  // A network namespace is entered per thread, so a thread of its own keeps the test runner in its
  // original one. Failures travel back through `error`.
  std::thread t([&] {
    if (!ns.enter()) {
      error = "cannot enter namespace";
      return;
    }
    // Created after entering, because a socket belongs to the namespace its thread is in when it
    // is opened.
    asio::io_context io;
    auto w = interface_watcher_new(io.get_executor());
    if (!w) {
      error = w.error().to_string();
      return;
    }
    // Searches all events so far, so lo's two addresses may arrive in either order.
    auto want = [&](InterfaceEvent::Kind k, const char* ip) {
      for (auto& e : events)
        if (e.kind == k && e.ip == make_address(ip)) return true;
      return false;
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // Waits for one event and stores it; on failure it records the error and returns false,
      // which ends the coroutine.
      auto next = [&]() -> asio::awaitable<bool> {
        auto e = co_await (*w)->next();
        if (!e) {
          error = e.error().to_string();
          co_return false;
        }
        events.push_back(*e);
        co_return true;
      };
      // The addresses present at start: lo's.
      while (!(want(InterfaceEvent::Kind::kUp, "127.0.0.1") && want(InterfaceEvent::Kind::kUp, "::1")))
        if (!co_await next()) co_return;
      // Changed only after both lo addresses were seen, which fixes this address's events at
      // positions 2 and 3.
      if (!ns.run("addr add 10.77.0.1/24 dev lo")) error = "addr add failed";
      while (!want(InterfaceEvent::Kind::kUp, "10.77.0.1"))
        if (!co_await next()) co_return;
      if (!ns.run("addr del 10.77.0.1/24 dev lo")) error = "addr del failed";
      while (!want(InterfaceEvent::Kind::kDown, "10.77.0.1"))
        if (!co_await next()) co_return;
      // Ends `run_for` at once, even if the watcher still has an operation pending.
      io.stop();
    }, asio::detached);
    // A timeout leaves `error` empty but the event list short, so the size check below catches it.
    io.run_for(20s);  // hang guard only
  });
  t.join();
  // Checked before the count, since its text explains why events are absent.
  ASSERT_EQ(error, "");
  // Exactly: lo's two addresses up, then ours up and down; nothing twice.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], (InterfaceEvent{InterfaceEvent::Kind::kUp, make_address("10.77.0.1"), 24}));
  EXPECT_EQ(events[3], (InterfaceEvent{InterfaceEvent::Kind::kDown, make_address("10.77.0.1"), 24}));
}

}  // namespace
}  // namespace network::quic
