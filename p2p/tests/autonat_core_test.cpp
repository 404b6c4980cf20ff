// AutoNAT v2 client core against a small in-memory server that follows the
// protocol (with switches for the ways a server or network can behave).
#include <gtest/gtest.h>

#include "p2p/autonat/client_core.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::autonat {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

PeerId peer_n(std::uint8_t n) { return test::filled_peer(n); }
Multiaddr addr_n(int n) { return make_tcp_multiaddr("203.0.113." + std::to_string(n), 4001); }

struct FakeServer {
  bool reachable = true;
  bool refuse = false;
  bool wrong_nonce = false;
  std::uint32_t addr_idx = 0;
  std::uint64_t want_data = 0;
  std::uint64_t data_received = 0;
  std::optional<DialBackResponse> dial_back_answer;

  // Runs one probe to the end against `c`, every message through the codec.
  void serve(AutonatClientCore& c, const Probe& p) {
    auto req = std::get<DialRequest>(decode_message(encode(Message{p.request})).value());
    ASSERT_EQ(req.addrs.size(), 1u);
    if (want_data) {
      auto data = c.on_dial_data_request(p.id, std::get<DialDataRequest>(
                                                   decode_message(encode(Message{DialDataRequest{0, want_data}})).value()));
      if (!data) return;
      for (const auto& d : *data) {
        ASSERT_LE(d.data.size(), kMaxDialDataChunk);
        data_received += std::get<DialDataResponse>(decode_message(encode(Message{d})).value()).data.size();
      }
    }
    DialResponse resp{ResponseStatus::kOk, addr_idx, DialStatus::kOk};
    if (refuse) {
      resp = DialResponse{ResponseStatus::kDialRefused, 0, DialStatus::kUnused};
    } else if (!reachable) {
      resp.dial_status = DialStatus::kDialError;
    } else {
      DialBack back{wrong_nonce ? req.nonce + 1 : req.nonce};
      dial_back_answer = c.on_dial_back(decode_dial_back(encode(back)).value());
    }
    c.on_dial_response(p.id, std::get<DialResponse>(decode_message(encode(Message{resp})).value()));
  }
};

TEST(AutonatCore, VerdictsFromServerBehaviour) {
  struct Case {
    const char* name;
    FakeServer server;
    int want;  // 0 confirmed, 1 rejected, 2 failed
    ProbeErrc err;
  };
  FakeServer reachable;
  FakeServer natted;
  natted.reachable = false;
  FakeServer liar;
  liar.wrong_nonce = true;
  FakeServer refuser;
  refuser.refuse = true;
  FakeServer bad_idx;
  bad_idx.addr_idx = 3;
  FakeServer greedy;
  greedy.want_data = 100'001;
  FakeServer costly;
  costly.want_data = 30'000;
  const Case cases[] = {
      {"reachable", reachable, 0, {}},
      {"behind NAT", natted, 1, {}},
      {"dial-back with a wrong nonce", liar, 2, ProbeErrc::kDialBackMissing},
      {"server refuses to dial", refuser, 2, ProbeErrc::kRefused},
      {"address index not ours", bad_idx, 2, ProbeErrc::kBadAddressIndex},
      {"dial data above the limit", greedy, 2, ProbeErrc::kDialDataTooLarge},
      {"dial data paid", costly, 0, {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    AutonatClientCore client;
    client.add_server(peer_n(1));
    ASSERT_TRUE(client.add_candidate(addr_n(1)));
    auto probe = client.poll(Instant{} + 1h, 0xfeedfacecafebeef);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->request.nonce, 0xfeedfacecafebeefu);
    c.server.serve(client, *probe);
    auto ev = client.take_event();
    ASSERT_TRUE(ev);
    ASSERT_EQ(static_cast<int>(ev->index()), c.want);
    if (c.want == 0) {
      EXPECT_EQ(std::get<client_event::AddressConfirmed>(*ev).addr, addr_n(1));
    }
    if (c.want == 2) {
      EXPECT_EQ(std::get<client_event::ProbeFailed>(*ev).error, c.err);
    }
    EXPECT_EQ(c.server.data_received, c.name == std::string("dial data paid") ? 30'000u : 0u);
    if (c.server.wrong_nonce) {
      EXPECT_FALSE(c.server.dial_back_answer);  // left unanswered
    }
    EXPECT_FALSE(client.take_event());
  }
}

TEST(AutonatCore, CandidatesAndSchedule) {
  AutonatClientCore client;
  const Instant t0 = Instant{} + 1h;
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(client.add_candidate(addr_n(i)));
  EXPECT_FALSE(client.add_candidate(addr_n(11)));  // at most 10
  EXPECT_FALSE(client.add_candidate(addr_n(1)));   // already known
  EXPECT_FALSE(client.poll(t0, 1));                // no server yet
  client.add_server(peer_n(1));
  client.add_server(peer_n(2));

  // One probe every 5 s, each candidate once before any is retested, servers in turn.
  std::vector<Multiaddr> seen;
  Instant t = t0;
  for (int i = 0; i < 10; ++i) {
    auto p = client.poll(t, std::uint64_t(i));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->server, peer_n(i % 2 == 0 ? 1 : 2));
    EXPECT_FALSE(client.poll(t + 4999ms, 99));
    seen.push_back(p->addr);
    client.on_stream_failed(p->id);
    t += 5s;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 10u);
  auto again = client.poll(t, 50);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->addr, addr_n(1));  // the one tested longest ago
  auto next = client.poll(t + 5s, 52);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->addr, addr_n(2));  // addr 1 is still in flight
  client.on_stream_failed(next->id);

  // A candidate with a probe in flight is not probed twice; removing the
  // server fails its probes.
  client.remove_candidate(addr_n(2));
  EXPECT_EQ(client.candidate_count(), 9u);
  client.remove_server(peer_n(1));
  client.remove_server(peer_n(2));
  int failed = 0;
  while (auto e = client.take_event()) failed += std::holds_alternative<client_event::ProbeFailed>(*e);
  EXPECT_EQ(failed, 12);
  EXPECT_FALSE(client.poll(t + 1h, 51));
}

// An address through a relay is the relay's to be reached at, not ours: no
// server can dial us back there, whatever its first IP says.
TEST(AutonatCore, CircuitAddressesAreNoCandidates) {
  AutonatClientCore client;
  const std::string via = "/ip4/198.51.100.1/tcp/4001/p2p/" + peer_n(9).to_string() + "/p2p-circuit";
  for (const auto& text : {via, via + "/p2p/" + peer_n(3).to_string()}) {
    auto a = Multiaddr::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_FALSE(client.add_candidate(*a)) << text;
  }
  EXPECT_EQ(client.candidate_count(), 0u);
  EXPECT_TRUE(client.add_candidate(addr_n(1)));
}

// A slot is held while the address is still ours: a listen address until it
// expires, an observed one while a peer that saw us there is connected and
// we still listen on its port.
TEST(AutonatCore, CandidateSlotsAreFreedWhenTheAddressIsNoLongerOurs) {
  AutonatClientCore client;
  auto ma = [](const std::string& t) { return *Multiaddr::parse(t); };
  const auto listen = ma("/ip4/203.0.113.50/tcp/4001");
  const auto seen_tcp = ma("/ip4/198.51.100.7/tcp/4001");
  const auto seen_udp = ma("/ip4/198.51.100.7/udp/4001/quic-v1");
  const auto seen_v6 = ma("/ip6/2001:db8::7/tcp/4001");
  const auto moved = ma("/ip4/198.51.100.8/tcp/4001");
  auto has = [&](const Multiaddr& a) { return client.has_candidate(a); };
  ASSERT_TRUE(client.add_candidate(listen));
  ASSERT_TRUE(client.add_candidate(seen_tcp, peer_n(1)));
  EXPECT_FALSE(client.add_candidate(seen_tcp, peer_n(2)));  // a second observer of the same address
  ASSERT_TRUE(client.add_candidate(seen_udp, peer_n(3)));
  ASSERT_TRUE(client.add_candidate(seen_v6, peer_n(4)));
  EXPECT_FALSE(client.add_candidate(listen, peer_n(5)));  // our own, observed too
  EXPECT_EQ(client.candidate_count(), 4u);

  // Observers leave: an address goes with the last of them, ours stays.
  client.forget_observer(peer_n(1));
  EXPECT_TRUE(has(seen_tcp));
  client.forget_observer(peer_n(2));
  EXPECT_FALSE(has(seen_tcp));
  client.forget_observer(peer_n(5));
  EXPECT_TRUE(has(listen));
  client.forget_observer(peer_n(9));  // never observed anything
  EXPECT_EQ(client.candidate_count(), 3u);

  // A peer's new observation replaces its old one.
  ASSERT_TRUE(client.add_candidate(moved, peer_n(3)));
  EXPECT_FALSE(has(seen_udp));
  EXPECT_TRUE(has(moved));

  // We stop listening on IPv4 TCP 4001: the listen address goes, and the
  // observed address on that port, but not while another listener keeps
  // the port, and not the IPv6 one.
  ASSERT_TRUE(client.add_candidate(seen_tcp, peer_n(6)));
  client.on_listen_addr_expired(listen, {ma("/ip4/192.168.1.5/tcp/4001")});
  EXPECT_FALSE(has(listen));
  EXPECT_TRUE(has(seen_tcp));
  client.on_listen_addr_expired(ma("/ip4/192.168.1.5/tcp/4001"), {ma("/ip6/2001:db8::5/tcp/4001")});
  EXPECT_FALSE(has(seen_tcp));
  EXPECT_FALSE(has(moved));
  EXPECT_TRUE(has(seen_v6));
  EXPECT_EQ(client.candidate_count(), 1u);

  // Freed slots take new candidates: a long-running node keeps probing what is current.
  for (int i = 1; i <= 9; ++i) EXPECT_TRUE(client.add_candidate(addr_n(i), peer_n(static_cast<std::uint8_t>(20 + i))));
  EXPECT_FALSE(client.add_candidate(addr_n(10), peer_n(30)));
  client.forget_observer(peer_n(21));
  EXPECT_TRUE(client.add_candidate(addr_n(10), peer_n(30)));
}

}  // namespace
}  // namespace p2p::autonat
