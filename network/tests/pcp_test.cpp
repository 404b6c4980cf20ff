// The PCP client: MAP request layout, response checks in their order, the
// renewal schedule, one exchange against a fake server on [::1], and the
// maintainer in a network namespace whose host has a global-looking IPv6
// address (root only): requests leave from that address, so a server that
// checks the source (as real ones do) confirms the pinholes.
#include <gtest/gtest.h>

#include <thread>

#include "network/src/pcp/client.hpp"
#include "network/src/swarm/ipv6_probe.hpp"
#include "network/tests/netns.hpp"

namespace VELTHORNE_UNITY_ID {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace network::pcp;
using namespace std::chrono_literals;

// Gives every nonce byte the same value, so a test can tell two nonces apart by one number and
// spot a single changed byte.
Nonce nonce_of(std::uint8_t b) {
  Nonce n;
  n.fill(b);
  return n;
}

// A response datagram as a server would build it for `req`.
base::Bytes response_to(base::BytesView req, std::uint8_t code, std::uint32_t lifetime = 7200) {
  // Starts all zero, so the bytes not set below stay 0. `req` must hold at least 60 bytes, since
  // the copy at the end reads up to its byte 59.
  base::Bytes r(60, 0);
  r[0] = 2;
  // The response bit 0x80 on top of opcode 1 (MAP); a bare 0x01 would be a request, which the
  // parser refuses.
  r[1] = 0x81;
  r[3] = code;
  // The lifetime goes out big-endian: 7200 is 0x1C20, so bytes 4 to 7 become 0, 0, 0x1C, 0x20.
  r[4] = static_cast<std::uint8_t>(lifetime >> 24);
  r[5] = static_cast<std::uint8_t>(lifetime >> 16);
  r[6] = static_cast<std::uint8_t>(lifetime >> 8);
  r[7] = static_cast<std::uint8_t>(lifetime);
  std::copy(req.begin() + 24, req.begin() + 60, r.begin() + 24);  // nonce, protocol, ports, address
  return r;
}

// Checks the encoded request byte by byte at fixed offsets, so any shift of a field fails here
// before an exchange is tried.
TEST(PcpWire, MapRequestLayout) {
  PinholeMapping m{nonce_of(0xAB), 7200, 4001, 4001, 17, asio::ip::make_address("2001:db8::2"),
                   asio::ip::make_address("2001:db8::2")};
  const auto req = encode_map_request(m);
  EXPECT_EQ(req[0], 2);
  EXPECT_EQ(req[1], 1);
  // The OR of the two bytes is 0 only when both are 0.
  EXPECT_EQ(req[2] | req[3], 0);
  EXPECT_EQ((base::Bytes{req.begin() + 4, req.begin() + 8}), (base::Bytes{0, 0, 0x1C, 0x20}));  // 7200
  EXPECT_EQ(asio::ip::address_v6(std::array<std::uint8_t, 16>{[&] {
              std::array<std::uint8_t, 16> a;
              std::copy(req.begin() + 8, req.begin() + 24, a.begin());
              return a;
            }()}).to_string(),
            "2001:db8::2");
  EXPECT_EQ((base::Bytes{req.begin() + 24, req.begin() + 36}), base::Bytes(12, 0xAB));
  EXPECT_EQ(req[36], 17);
  // 4001 is 0x0FA1 in network byte order, once for each of the two ports.
  EXPECT_EQ((base::Bytes{req.begin() + 40, req.begin() + 44}), (base::Bytes{0x0F, 0xA1, 0x0F, 0xA1}));
  // The mapping names one address both as client and as external address, so the last 16 bytes
  // must repeat bytes 8 to 23.
  EXPECT_EQ((base::Bytes{req.begin() + 44, req.begin() + 60}), (base::Bytes{req.begin() + 8, req.begin() + 24}));
  // An IPv4 address goes in mapped form.
  m.client = asio::ip::make_address("192.0.2.1");
  const auto v4 = encode_map_request(m);
  EXPECT_EQ((base::Bytes{v4.begin() + 8, v4.begin() + 24}),
            (base::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}));
}

// Each case damages a good response in one place, or in two to show which check comes first, and
// compares the exact error text.
TEST(PcpWire, ResponseChecksInOrder) {
  PinholeMapping m{nonce_of(7), 7200, 4001, 4001, 6, asio::ip::make_address("2001:db8::2"),
                   asio::ip::make_address("2001:db8::2")};
  const auto req = encode_map_request(m);
  auto ok = response_to(req, 0, 120);
  struct Case {
    const char* name;
    base::Bytes datagram;
    std::string error;  // empty: accepted
  };
  // Takes the datagram by value, so each case alters its own copy and `ok` stays valid for the
  // next one.
  auto with = [&](base::Bytes d, std::size_t at, std::uint8_t v) {
    d[at] = v;
    return d;
  };
  // Byte 30 lies inside the nonce (24 to 35) and changes from 7 to 0, while the result code is 8.
  // Expecting the nonce error proves that the nonce is checked before the server's result is
  // believed.
  auto wrong_nonce = with(response_to(req, 8), 30, 0);
  // One byte more than the 60 of a MAP response: extra bytes at the end are ignored, whereas one
  // byte too few is an error.
  auto long_one = ok;
  long_one.push_back(0xEE);
  const Case cases[] = {
      {"59 bytes", base::Bytes(ok.begin(), ok.begin() + 59), "pcp: short response (59 bytes)"},
      {"version 1", with(ok, 0, 1), "pcp: bad version 1"},
      {"request opcode", with(ok, 1, 0x01), "pcp: not a MAP response (opcode byte 0x01)"},
      {"wrong nonce and NoResources", wrong_nonce, "pcp: nonce mismatch"},
      {"NoResources", response_to(req, 8), "pcp: server result NoResources"},
      {"code 5", response_to(req, 5), "pcp: server result Other(5)"},
      {"code 200", response_to(req, 200), "pcp: server result Other(200)"},
      {"AddressMismatch", response_to(req, 12), "pcp: server result AddressMismatch"},
      {"61 bytes", long_one, ""},
      {"60 bytes", ok, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_map_response(c.datagram, m.nonce);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the lines after it dereference the result.
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->lifetime, 120u);
      EXPECT_EQ(r->external_port, 4001);
      EXPECT_EQ(r->protocol, 6);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

// Protocol 17 gives a QUIC address and 6 a TCP one. Any other protocol, or an external address
// that is IPv4 in mapped form, gives none.
TEST(PcpWire, PinholeAddressesAndRenewal) {
  MapResponse r;
  r.external = asio::ip::make_address_v6("2001:db8::2").to_bytes();
  r.external_port = 4001;
  r.protocol = 17;
  EXPECT_EQ(pinhole_multiaddr(r)->to_string(), "/ip6/2001:db8::2/udp/4001/quic-v1");
  r.protocol = 6;
  EXPECT_EQ(pinhole_multiaddr(r)->to_string(), "/ip6/2001:db8::2/tcp/4001");
  r.protocol = 9;
  EXPECT_FALSE(pinhole_multiaddr(r));
  r.protocol = 6;
  r.external = asio::ip::make_address_v6("::ffff:198.51.100.1").to_bytes();
  EXPECT_FALSE(pinhole_multiaddr(r));

  // The expected delays are half of the smallest lifetime, but at least 30 s: {7200, 120} gives 60
  // s, 30 gives 30 s instead of 15, and 3601 gives 1800 s because the division drops the
  // remainder. With nothing granted the delay is 3600 s.
  const std::pair<std::vector<std::uint32_t>, std::chrono::seconds> delays[] = {
      {{7200, 120}, 60s}, {{30}, 30s}, {{3601}, 1800s}, {{7200}, 3600s}, {{}, 3600s}, {{0}, 30s},
  };
  for (const auto& [granted, want] : delays) EXPECT_EQ(renewal_delay(granted), want) << granted.size();
}

// A PCP server on `bind`: answers each request with what `answer` makes of
// it (nothing when empty), after checking that the datagram came from the
// address the request names as its client.
struct FakeServer {
  udp::socket sock;
  // Must be set before the first request arrives, as calling an empty std::function throws. The
  // view points into the buffer of serve() and is valid only during the call.
  std::function<base::Bytes(base::BytesView req, bool source_matches)> answer;
  // Raised before `answer` runs, so the callback sees 1 while it handles the first request.
  int requests = 0;
  int source_mismatches = 0;

  // With port 0 in `bind` the system picks a free port, which port() then reports.
  FakeServer(asio::any_io_executor ex, udp::endpoint bind) : sock(ex, bind) {}
  std::uint16_t port() const { return sock.local_endpoint().port(); }
  // Runs until a receive fails; closing `sock` is how a test ends it. The coroutine uses this
  // object throughout, so the server must outlive it.
  asio::awaitable<void> serve() {
    for (;;) {
      // A datagram longer than this is cut to 1100 bytes by the receive.
      std::array<std::uint8_t, 1100> buf;
      udp::endpoint from;
      boost::system::error_code ec;
      auto n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++requests;
      std::array<std::uint8_t, 16> client;
      std::copy(buf.begin() + 8, buf.begin() + 24, client.begin());
      const bool match = n >= 60 && from.address().is_v6() && from.address().to_v6().to_bytes() == client;
      // The bool counts as 0 or 1, so this adds one for each request whose source differs from the
      // client it names.
      source_mismatches += !match;
      auto out = answer(base::BytesView(buf.data(), n), match);
      // `out` lives in the coroutine frame, so its bytes stay valid until the send completes. A
      // failed send is not reported; the loop just waits for the next request.
      if (!out.empty()) co_await sock.async_send_to(asio::buffer(out), from, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

TEST(PcpExchange, AgainstAFakeServer) {
  struct Case {
    const char* name;
    std::function<base::Bytes(base::BytesView)> answer;
    std::string error;
  };
  // The accepted cases grant 600 s although 7200 is asked for, so the lifetime checked below can
  // only come from the response.
  const Case cases[] = {
      {"success", [](base::BytesView q) { return response_to(q, 0, 600); }, ""},
      {"NoResources", [](base::BytesView q) { return response_to(q, 8); }, "pcp: server result NoResources"},
      {"59 bytes", [](base::BytesView q) { auto r = response_to(q, 0); r.pop_back(); return r; },
       "pcp: short response (59 bytes)"},
      {"wrong nonce", [](base::BytesView q) { auto r = response_to(q, 0); r[24] ^= 1; return r; }, "pcp: nonce mismatch"},
      {"version 1", [](base::BytesView q) { auto r = response_to(q, 0); r[0] = 1; return r; }, "pcp: bad version 1"},
      // A 2000-byte datagram is read as its first 1100 bytes, which still parse.
      {"2000 bytes", [](base::BytesView q) { auto r = response_to(q, 0, 600); r.resize(2000, 0xEE); return r; }, ""},
      {"silence", [](base::BytesView) { return base::Bytes{}; }, "pcp: timeout"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    FakeServer server(ioc.get_executor(), udp::endpoint(asio::ip::make_address("::1"), 0));
    // These cases decide by the request alone; a wrong source is caught by the mismatch count
    // afterwards.
    server.answer = [&](base::BytesView q, bool) { return c.answer(q); };
    asio::co_spawn(ioc, server.serve(), asio::detached);
    std::optional<base::Result<MapResponse, PcpError>> got;
    PinholeMapping m{nonce_of(3), 7200, 4001, 4001, 6, asio::ip::make_address("::1"), asio::ip::make_address("::1")};
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      got.emplace(co_await request_map(asio::ip::make_address("::1"), m, 200ms, server.port()));
      // Aborts the server's pending receive, so serve() returns, the io_context runs out of work
      // and run_for ends well before its 10 s limit.
      server.sock.close();
    }, asio::detached);
    ioc.run_for(10s);
    // `got` is filled only when request_map returns, so an empty one means that the exchange hung,
    // which is different from a time-out error.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(server.requests, 1) << c.name << ": one request, no retransmission";
    EXPECT_EQ(server.source_mismatches, 0) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(*got) << c.name << ": " << got->error().to_string();
      EXPECT_EQ((*got)->lifetime, 600u);
    } else {
      ASSERT_FALSE(*got) << c.name;
      EXPECT_EQ(got->error().to_string(), c.error) << c.name;
    }
  }
}

// Only a literal /ip6 address counts: a /dns6 name does not, nor does an empty multiaddress.
TEST(Ipv6Probe, MultiaddrIsIp6) {
  const std::pair<const char*, bool> cases[] = {
      {"/ip6/::/tcp/4001", true},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", false},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", false},
      {"/dns6/example.com/tcp/1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(network::multiaddr_is_ip6(*p2p::Multiaddr::parse(text)), want) << text;
  EXPECT_FALSE(network::multiaddr_is_ip6(p2p::Multiaddr{}));
}

// --- in a namespace: the host's own address, the maintainer ---

// A namespace with loopback up and, when `v6` is given, a veth pair with both
// ends inside, one holding that address with a default route through it:
// routes exist, and nothing can leave the namespace.
std::unique_ptr<network::test::Netns> v6_namespace(const char* tag, const char* v6) {
  auto ns = std::make_unique<network::test::Netns>(tag);
  if (!ns->ok) return nullptr;
  // Loopback starts down in a new namespace, and the fake server on ::1 needs it.
  bool ok = ns->run("link set lo up");
  if (v6) {
    // Stops at the first command that fails. Both veth ends must be up for the link to have a
    // carrier, and nodad makes the address usable at once instead of after duplicate address
    // detection.
    ok = ok && ns->run("link add v0 type veth peer name v1") && ns->run("link set v0 up") &&
         ns->run("link set v1 up") && ns->run(std::string("-6 addr add ") + v6 + "/64 dev v0 nodad") &&
         ns->run("-6 route add default dev v0");
  }
  return ok ? std::move(ns) : nullptr;
}

// Linux ties a network namespace to a thread, so the body runs on a thread of its own and the
// test's main thread stays where it was. The join lets the body capture locals by reference. If
// entering fails, the ASSERT leaves only the lambda and the body is skipped.
template <typename F>
void in_namespace(const network::test::Netns& ns, F body) {
  std::thread t([&] {
    ASSERT_TRUE(ns.enter());
    body();
  });
  t.join();
}

TEST(PcpNamespace, OwnAddressIsTheGlobalOneTheRouteUses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, ""},                // no IPv6 route at all
      {"fd00::2", ""},              // unique local only
      {"2001:db8::2", "2001:db8::2"},
  };
  for (const auto& [addr, want] : cases) {
    auto ns = v6_namespace("pcpaddr", addr);
    ASSERT_TRUE(ns) << "namespace set-up failed";
    // The init-captures copy the structured bindings, which lambdas could not capture directly
    // before C++20.
    in_namespace(*ns, [&, want = want, addr = addr] {
      auto own = find_global_ipv6();
      EXPECT_EQ(own ? own->to_string() : "", want) << (addr ? addr : "none");
      // The probe is content with any address that has a route, so fd00::2 makes it true although
      // no global address is found.
      EXPECT_EQ(network::probe_outbound_ipv6(), addr != nullptr);
    });
  }
}

TEST(PcpNamespace, MaintainerConfirmsPinholesFromTheOwnAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  auto ns = v6_namespace("pcpmaint", "2001:db8::2");
  ASSERT_TRUE(ns) << "namespace set-up failed";
  in_namespace(*ns, [&] {
    asio::io_context ioc;
    // The maintainer is given only the server's address, so the server has to listen on the fixed
    // port. The private namespace keeps that port free.
    FakeServer server(ioc.get_executor(), udp::endpoint(asio::ip::make_address("::1"), kServerPort));
    // First entry refused (NoResources); the others granted, but only when the
    // request came from the address it names (else AddressMismatch).
    server.answer = [&](base::BytesView q, bool match) {
      if (!match) return response_to(q, 12);
      // 8 for the first request, 0 for the later ones. A grant of 120 s puts the renewal 60 s
      // away, beyond the 20 s run, so no renewal adds to the request count.
      return response_to(q, server.requests == 1 ? 8 : 0, 120);
    };
    asio::co_spawn(ioc, server.serve(), asio::detached);
    auto [tx, rx] = address_channel();
    std::vector<std::string> confirmed;
    // The callback only posts; the channel is drained later on the io_context, outside the
    // sender's call.
    rx.set_notify([&ioc, &rx, &confirmed] {
      asio::post(ioc, [&] {
        for (;;) {
          auto v = rx.try_receive();
          auto* a = std::get_if<p2p::Multiaddr>(&v);
          // Anything other than an address, such as an empty channel, ends the draining.
          if (!a) break;
          confirmed.push_back(a->to_string());
        }
        // Two of the three entries are granted, so the second address completes the test. Without
        // the stop, the run would last its full 20 s.
        if (confirmed.size() >= 2) ioc.stop();
      });
    });
    std::vector<network::PcpPinhole> list{{6, 4001}, {17, 4001}, {6, 4002}};
    asio::co_spawn(ioc, pcp_pinhole_maintainer(list, std::move(tx), asio::ip::make_address("::1")), asio::detached);
    ioc.run_for(20s);
    // For a destination of ::1 the system would by default choose ::1 as the source too, so zero
    // mismatches shows that the client binds to its own address.
    EXPECT_EQ(server.source_mismatches, 0);
    EXPECT_EQ(server.requests, 3);
    EXPECT_EQ(confirmed, (std::vector<std::string>{"/ip6/2001:db8::2/udp/4001/quic-v1", "/ip6/2001:db8::2/tcp/4002"}));
  });
}

}  // namespace
