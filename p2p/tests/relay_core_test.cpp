// Relay server and client cores talking to each other in memory (every
// message goes through encode/decode), with an injected clock.
#include <gtest/gtest.h>

#include "p2p/relay/client_core.hpp"
#include "p2p/relay/server_core.hpp"
#include "p2p/relay/voucher.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::relay {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

// Runs the relay server and client cores without sockets or timers: the tests supply connection
// ids, source addresses and the time. A hop request yields either a reply or an OpenStop; the
// latter carries a stop message for the destination, and on_stop_reply with its id then settles
// the circuit. On the client, request_reservation has to come before on_reserve_reply, or the
// reply counts as not requested. Both cores queue events until they are taken, so tests that count
// events first drain those left by their setup.
Ed25519KeyPair key_n(std::uint8_t n) { return test::filled_key(n); }
PeerId id_of(const Ed25519KeyPair& k) { return PeerId::from_public_key(k.public_key()); }
// The port is fixed, so two addresses differ by IP alone. That is what the per-IP limits are
// tested with.
Multiaddr addr_from(int a, int b) {
  return make_tcp_multiaddr("10.0." + std::to_string(a) + "." + std::to_string(b), 4001);
}

// Decodes as a hop message, so stop messages make the same trip by hand through decode_stop. A
// message that fails to decode makes value() throw, which fails the test.
template <class T>
HopMessage wire(const T& m) { return decode_hop(encode(m)).value(); }

// Member order matters: relay is derived from relay_key, server is built from relay_key, and
// listen embeds the relay's id. Members are initialised in the order declared, so each must follow
// what it uses.
struct Fixture {
  Ed25519KeyPair relay_key = key_n(200);
  PeerId relay = id_of(relay_key);
  Instant t0 = Instant{} + 1000h;
  // Wall-clock seconds that belong to the instant t0. The server takes both clocks, one for its
  // own timing and one for the expiry it writes into replies.
  std::uint64_t unix0 = 1'700'000'000;
  RelayServerCore server;
  std::vector<Multiaddr> listen{*Multiaddr::parse("/ip4/198.51.100.1/tcp/4001"),
                                *Multiaddr::parse("/ip4/198.51.100.1/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit")};
  explicit Fixture(ServerSettings s = {}) : server(relay_key, std::move(s)) {}

  // Moves the wall clock along with now: t0 + 120 s becomes 1,700,000,120. A time before t0 would
  // wrap in the unsigned cast, so now must not be earlier. The answer has to be a message;
  // std::get throws otherwise.
  HopMessage reserve(const PeerId& peer, ConnectionId conn, const Multiaddr& from, Instant now) {
    auto out = server.on_hop(peer, conn, from, wire(HopMessage{HopType::kReserve, {}, {}, {}, {}}), listen, now,
                             unix0 + static_cast<std::uint64_t>((now - t0) / 1s));
    return wire(std::get<HopMessage>(out));
  }
  // Returns the raw outcome, since a refusal is a HopMessage and an accepted request an OpenStop.
  // The source address is the same for all callers, and the wall clock stays at unix0 whatever now
  // is.
  HopOutcome connect(const PeerId& src, ConnectionId conn, const PeerId& dst, Instant now) {
    return server.on_hop(src, conn, addr_from(9, 9), wire(HopMessage{HopType::kConnect, PeerInfo{dst, {}}, {}, {}, {}}),
                         listen, now, unix0);
  }
  // Empties the server's queue. Calling it and ignoring the result discards the events of the
  // setup, so that later counts start from zero.
  std::vector<ServerEvent> events() {
    std::vector<ServerEvent> out;
    while (auto e = server.take_event()) out.push_back(std::move(*e));
    return out;
  }
};

TEST(RelayCore, ReservationRoundTripWithVoucher) {
  Fixture f;
  auto a_key = key_n(1);
  PeerId a = id_of(a_key);
  RelayClientCore client(a);
  auto req = wire(client.request_reservation(f.relay, f.t0));
  auto reply = wire(std::get<HopMessage>(f.server.on_hop(a, 1, addr_from(0, 1), req, f.listen, f.t0, f.unix0)));
  ASSERT_EQ(reply.status, Status::kOk);
  ASSERT_TRUE(reply.reservation && reply.limit);
  // The expiry is in wall-clock seconds, one hour after the request, while the limit below is a
  // length of time and not a date.
  EXPECT_EQ(reply.reservation->expire, f.unix0 + 3600);
  EXPECT_EQ(reply.limit->duration, 3600u);
  EXPECT_EQ(reply.limit->data, 209'715'200u);
  // The circuit address is not advertised; the direct one carries the relay id.
  ASSERT_EQ(reply.reservation->addrs.size(), 1u);
  EXPECT_EQ(reply.reservation->addrs[0].peer_id(), f.relay);
  auto v = open_voucher(*reply.reservation->voucher);
  ASSERT_TRUE(v);
  // The expiry in the voucher must equal the one in the reservation; both are what the client gets
  // to compare with its clock.
  EXPECT_EQ(*v, (Voucher{f.relay, a, f.unix0 + 3600}));

  client.on_reserve_reply(f.relay, reply, f.t0, f.unix0);
  auto ev = client.take_event();
  ASSERT_TRUE(ev);
  auto* ok = std::get_if<client_event::ReservationAccepted>(&*ev);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->renewal);
  ASSERT_EQ(ok->circuit_addrs.size(), 1u);
  EXPECT_EQ(ok->circuit_addrs[0].to_string(),
            "/ip4/198.51.100.1/tcp/4001/p2p/" + f.relay.to_string() + "/p2p-circuit/p2p/" + a.to_string());
  EXPECT_TRUE(client.has_reservation(f.relay));

  // Renewal is due after three quarters of the time, not before; it renews
  // the same reservation on the server.
  EXPECT_TRUE(client.due_renewals(f.t0 + 2699s).empty());
  // Three quarters of 3,600 s is 2,700 s, so the check one second earlier finds nothing due.
  auto due = client.due_renewals(f.t0 + 2700s);
  ASSERT_EQ(due, std::vector<PeerId>{f.relay});
  auto req2 = wire(client.request_reservation(f.relay, f.t0 + 2700s));
  auto reply2 = wire(std::get<HopMessage>(
      f.server.on_hop(a, 1, addr_from(0, 1), req2, f.listen, f.t0 + 2700s, f.unix0 + 2700)));
  client.on_reserve_reply(f.relay, reply2, f.t0 + 2700s, f.unix0 + 2700);
  ev = client.take_event();
  ASSERT_TRUE(ev && std::holds_alternative<client_event::ReservationAccepted>(*ev));
  EXPECT_TRUE(std::get<client_event::ReservationAccepted>(*ev).renewal);
  // The same peer on the same connection replaces its entry instead of adding one.
  EXPECT_EQ(f.server.reservation_count(), 1u);
  auto sev = f.events();
  // One event for the first reservation and one for the renewal; the flag on the second tells them
  // apart.
  ASSERT_EQ(sev.size(), 2u);
  EXPECT_TRUE(std::get<server_event::ReservationAccepted>(sev[1]).renewed);
}

TEST(RelayCore, ClientRefusesBadReplies) {
  Fixture f;
  PeerId a = id_of(key_n(1));
  PeerId b = id_of(key_n(2));
  auto good = f.reserve(a, 1, addr_from(0, 1), f.t0);
  auto for_b = f.reserve(b, 2, addr_from(0, 2), f.t0);  // voucher names b, not a
  // An unchanged copy. The table makes the client ask b for it, so the voucher names and is signed
  // by a relay other than the one asked.
  auto wrong_relay = good;
  auto forged = good;
  // Peer, relay and expiry are all right here; the signing key alone is wrong.
  forged.reservation->voucher = seal_voucher(Voucher{f.relay, a, f.unix0 + 3600}, key_n(3));
  auto stale = good;
  // Expiry equal to the current second already counts as expired. The voucher keeps its later
  // time, so it is the reservation's own field that decides this case.
  stale.reservation->expire = f.unix0;
  auto no_res = good;
  no_res.reservation.reset();

  struct Case {
    const char* name;
    PeerId relay;
    HopMessage reply;
    ReserveErrc want;
  };
  const Case cases[] = {
      {"voucher for another peer", f.relay, for_b, ReserveErrc::kBadVoucher},
      {"voucher signed by another key", f.relay, forged, ReserveErrc::kBadVoucher},
      {"reply from another relay", b, wrong_relay, ReserveErrc::kBadVoucher},
      {"already expired", f.relay, stale, ReserveErrc::kExpired},
      {"no reservation", f.relay, no_res, ReserveErrc::kUnexpected},
      {"refused", f.relay, HopMessage{HopType::kStatus, {}, {}, {}, Status::kReservationRefused},
       ReserveErrc::kRefused},
      {"not a status", f.relay, HopMessage{HopType::kConnect, {}, {}, {}, {}}, ReserveErrc::kUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case keeps a request or reservation of one case from affecting the next.
    RelayClientCore client(a);
    // Without this request the replies would fail as kNotRequested before showing the error under
    // test.
    client.request_reservation(c.relay, f.t0);
    client.on_reserve_reply(c.relay, c.reply, f.t0, f.unix0);
    auto ev = client.take_event();
    ASSERT_TRUE(ev);
    auto* fail = std::get_if<client_event::ReservationFailed>(&*ev);
    ASSERT_TRUE(fail);
    EXPECT_EQ(fail->error, c.want);
    EXPECT_FALSE(client.has_reservation(c.relay));
  }
  RelayClientCore client(a);  // a reply nobody asked for
  client.on_reserve_reply(f.relay, good, f.t0, f.unix0);
  EXPECT_EQ(std::get<client_event::ReservationFailed>(*client.take_event()).error, ReserveErrc::kNotRequested);
}

TEST(RelayCore, ReservationCountLimits) {
  Fixture f;
  PeerId a = id_of(key_n(1));
  // Connections count separately, so one peer holds four reservations here. They also fill 4 of
  // the 64 places used below.
  for (ConnectionId c = 1; c <= 4; ++c) EXPECT_EQ(f.reserve(a, c, addr_from(1, 1), f.t0).status, Status::kOk);
  EXPECT_EQ(f.reserve(a, 5, addr_from(1, 1), f.t0).status, Status::kReservationRefused);  // 4 per peer
  // 64 in all: 60 more peers (one address each, so the per-IP bucket is not hit).
  for (std::uint8_t n = 10; n < 70; ++n)
    ASSERT_EQ(f.reserve(id_of(key_n(n)), 100 + n, addr_from(2, n), f.t0).status, Status::kOk);
  EXPECT_EQ(f.server.reservation_count(), 64u);
  // This peer and address are new, so neither the per-peer count nor an address bucket can be the
  // cause; the total is.
  EXPECT_EQ(f.reserve(id_of(key_n(80)), 999, addr_from(3, 1), f.t0).status, Status::kReservationRefused);
  // A renewal still goes through when full.
  EXPECT_EQ(f.reserve(a, 1, addr_from(1, 1), f.t0 + 1s).status, Status::kOk);
  // Expiry frees the slots.
  f.server.on_tick(f.t0 + 3600s);
  // The renewal came at t0 + 1 s and runs until 3,601 s, while the other 63 end at exactly 3,600
  // s.
  EXPECT_EQ(f.server.reservation_count(), 1u);  // only the renewed one is left
  // A reservation is bound to its connection and goes with it, without waiting for expiry.
  f.server.on_connection_closed(1);
  EXPECT_EQ(f.server.reservation_count(), 0u);
}

TEST(RelayCore, TokenBucketsPerPeerAndPerIp) {
  Fixture f;
  PeerId a = id_of(key_n(1));
  // Per peer id: 30 requests, then one more each 120 s.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(f.reserve(a, 1, addr_from(1, std::uint8_t(i)), f.t0).status, Status::kOk);
  // All requests use connection 1 and so renew one reservation, which keeps the count limits out
  // of play. The changing addresses do the same for the per-IP bucket.
  EXPECT_EQ(f.reserve(a, 1, addr_from(1, 200), f.t0).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(f.reserve(a, 1, addr_from(1, 200), f.t0 + 119s).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(f.reserve(a, 1, addr_from(1, 200), f.t0 + 120s).status, Status::kOk);
  // The token that came back at 120 s was spent at once, so a second later the bucket is empty
  // again.
  EXPECT_EQ(f.reserve(a, 1, addr_from(1, 200), f.t0 + 121s).status, Status::kResourceLimitExceeded);

  // Per IP: 60 requests from one address, whoever sends them.
  Fixture g;
  auto ip = addr_from(5, 5);
  for (std::uint8_t n = 0; n < 60; ++n) ASSERT_EQ(g.reserve(id_of(key_n(n)), n, ip, g.t0).status, Status::kOk);
  // 60 reservations are held at this point, below the total of 64, and the peer is new. The
  // refusal can thus come from the address bucket.
  EXPECT_EQ(g.reserve(id_of(key_n(100)), 100, ip, g.t0).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(g.reserve(id_of(key_n(100)), 100, ip, g.t0 + 60s).status, Status::kOk);
  // A neighbouring address has its own bucket, even with the first one used up.
  EXPECT_EQ(g.reserve(id_of(key_n(101)), 101, addr_from(5, 6), g.t0).status, Status::kOk);
}

// A caller-supplied limiter: refuses listed peers, counts what it is asked.
struct BanList final : AdmissionLimiter {
  // Read on each call, so a test can change the list after the server has been built.
  std::vector<PeerId> banned;
  // Goes up before the lookup, so refused requests are counted as well as admitted ones.
  int asked = 0;
  bool admits(const PeerId& p, const Multiaddr&, Instant) override {
    ++asked;
    return std::find(banned.begin(), banned.end(), p) == banned.end();
  }
};

TEST(RelayCore, CallerLimitersRefuseReservationsAndCircuits) {
  auto res_ban = std::make_shared<BanList>();
  auto circ_ban = std::make_shared<BanList>();
  ServerSettings s;
  // The test keeps its own shared pointer, so it can still set the bans and read the counter after
  // the settings have moved into the server.
  s.reservation_limiters.push_back(res_ban);
  s.circuit_limiters.insert(s.circuit_limiters.begin(), circ_ban);  // first in its list
  Fixture f(std::move(s));
  PeerId a = id_of(key_n(1)), b = id_of(key_n(2));
  res_ban->banned = {a};
  circ_ban->banned = {b};
  EXPECT_EQ(f.reserve(a, 1, addr_from(0, 1), f.t0).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(f.reserve(b, 2, addr_from(0, 2), f.t0).status, Status::kOk);
  EXPECT_EQ(res_ban->asked, 2);
  // b is banned from opening circuits; a may open one to b.
  auto denied = std::get<HopMessage>(f.connect(b, 2, a, f.t0));
  // a holds no reservation, as its request was refused above, yet the answer is the limiter's
  // status and not kNoReservation: limiters are asked before the reservation is looked up.
  EXPECT_EQ(denied.status, Status::kResourceLimitExceeded);
  EXPECT_TRUE(std::holds_alternative<OpenStop>(f.connect(a, 1, b, f.t0)));
  EXPECT_EQ(circ_ban->asked, 2);
}

TEST(RelayCore, CircuitRequestsAndStopReplies) {
  Fixture f;
  PeerId a = id_of(key_n(1)), b = id_of(key_n(2)), c = id_of(key_n(3));
  ASSERT_EQ(f.reserve(b, 20, addr_from(0, 2), f.t0).status, Status::kOk);
  f.events();

  struct Case {
    const char* name;
    HopMessage msg;
    Status want;
  };
  const Case cases[] = {
      {"no peer", HopMessage{HopType::kConnect, {}, {}, {}, {}}, Status::kMalformedMessage},
      {"to the relay itself", HopMessage{HopType::kConnect, PeerInfo{f.relay, {}}, {}, {}, {}}, Status::kNoReservation},
      {"to an unreserved peer", HopMessage{HopType::kConnect, PeerInfo{c, {}}, {}, {}, {}}, Status::kNoReservation},
      {"status on hop", HopMessage{HopType::kStatus, {}, {}, {}, Status::kOk}, Status::kUnexpectedMessage},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Calls the server directly because the connect helper can build just one kind of message.
    auto out = f.server.on_hop(a, 10, addr_from(0, 1), wire(cs.msg), f.listen, f.t0, f.unix0);
    ASSERT_TRUE(std::holds_alternative<HopMessage>(out));
    EXPECT_EQ(std::get<HopMessage>(out).status, cs.want);
  }
  EXPECT_EQ(f.server.on_malformed_hop().status, Status::kMalformedMessage);

  // Accepted: the stop CONNECT names the source and the limits; b answers.
  auto open = std::get<OpenStop>(f.connect(a, 10, b, f.t0));
  // The stop message must go out on the connection that holds b's reservation, here 20, and not on
  // the one the request came from.
  EXPECT_EQ(open.dst_conn, 20u);
  auto stop = decode_stop(encode(open.stop)).value();
  EXPECT_EQ(stop.type, StopType::kConnect);
  EXPECT_EQ(stop.peer->id, a);
  EXPECT_EQ(stop.limit, (Limit{3600, 209'715'200}));
  RelayClientCore b_client(b);
  std::optional<PeerId> src;
  // Answering needs no client state; the source peer comes back through the second argument.
  auto answer = decode_stop(encode(RelayClientCore::answer_stop(stop, src))).value();
  EXPECT_EQ(src, a);
  auto hop_ok = wire(f.server.on_stop_reply(open.id, answer, f.t0));
  EXPECT_EQ(hop_ok.status, Status::kOk);
  // The circuit counts as open after b's OK has been handed in.
  EXPECT_EQ(f.server.circuit_count(), 1u);

  // b refuses (or its stream fails): the source hears CONNECTION_FAILED.
  auto open2 = std::get<OpenStop>(f.connect(a, 10, b, f.t0));
  // The source does not learn b's own reason: permission denied reaches it as a failed connection.
  // The missing reply below, for a stream that broke, gives the same status.
  EXPECT_EQ(f.server.on_stop_reply(open2.id, StopMessage{StopType::kStatus, {}, {}, Status::kPermissionDenied}, f.t0).status,
            Status::kConnectionFailed);
  auto open3 = std::get<OpenStop>(f.connect(a, 10, b, f.t0));
  EXPECT_EQ(f.server.on_stop_reply(open3.id, std::nullopt, f.t0).status, Status::kConnectionFailed);
  // Still the one accepted circuit; the two failed attempts leave nothing behind.
  EXPECT_EQ(f.server.circuit_count(), 1u);

  // A malformed stop message gets an error status, and no source.
  EXPECT_EQ(RelayClientCore::answer_stop(StopMessage{StopType::kConnect, {}, {}, {}}, src).status,
            Status::kMalformedMessage);
  // src still held a from the accepted request, so this shows that a failed answer clears it.
  EXPECT_FALSE(src);
  EXPECT_EQ(RelayClientCore::answer_stop(StopMessage{StopType::kStatus, {}, {}, Status::kOk}, src).status,
            Status::kUnexpectedMessage);
}

TEST(RelayCore, CircuitLimits) {
  Fixture f;
  PeerId a = id_of(key_n(1)), b = id_of(key_n(2));
  ASSERT_EQ(f.reserve(b, 20, addr_from(0, 2), f.t0).status, Status::kOk);
  std::vector<CircuitId> ids;
  for (int i = 0; i < 4; ++i) {
    auto open = std::get<OpenStop>(f.connect(a, 10, b, f.t0));
    // The OK settles the pending circuit, and its id stays the handle for counting bytes
    // afterwards.
    f.server.on_stop_reply(open.id, StopMessage{StopType::kStatus, {}, {}, Status::kOk}, f.t0);
    ids.push_back(open.id);
  }
  // 4 per source peer (pending ones count too).
  EXPECT_EQ(std::get<HopMessage>(f.connect(a, 10, b, f.t0)).status, Status::kResourceLimitExceeded);
  f.events();

  // Byte budget, per direction: 200 MiB each way pass, one byte more in
  // either direction closes the circuit.
  EXPECT_TRUE(f.server.on_relayed(ids[0], true, 209'715'199));
  EXPECT_TRUE(f.server.on_relayed(ids[0], false, 209'715'200));
  EXPECT_TRUE(f.server.on_relayed(ids[0], true, 1));
  EXPECT_FALSE(f.server.on_relayed(ids[0], false, 1));
  // An id that is no longer known also gives false, so a caller can stop relaying on false without
  // telling the two apart.
  EXPECT_FALSE(f.server.on_relayed(ids[0], true, 1));  // gone
  auto ev = f.events();
  ASSERT_EQ(ev.size(), 1u);
  auto closed = std::get<server_event::CircuitClosed>(ev[0]);
  EXPECT_EQ(closed.reason, CircuitCloseReason::kDataLimit);
  // The byte that broke the limit is included: 209,715,200 from the source plus 209,715,201 from
  // the destination makes 419,430,401.
  EXPECT_EQ(closed.bytes, 2 * 209'715'200u + 1);
  EXPECT_EQ(closed.from_src, 209'715'200u);
  EXPECT_EQ(closed.from_dst, 209'715'201u);
  EXPECT_EQ(closed.src, a);

  // Duration: closed at 3,600 s, not before; the next deadline says when.
  EXPECT_EQ(f.server.next_deadline(), f.t0 + 3600s);
  f.server.on_tick(f.t0 + 3599s);
  // Three, because the first circuit was already closed by its byte budget.
  EXPECT_EQ(f.server.circuit_count(), 3u);
  f.server.on_tick(f.t0 + 3600s);
  EXPECT_EQ(f.server.circuit_count(), 0u);
  int durations = 0;
  // Other events may be queued as well, since b's reservation ends at the same instant, so the
  // loop picks out circuit closings.
  for (auto& e : f.events())
    if (auto* c = std::get_if<server_event::CircuitClosed>(&e)) durations += c->reason == CircuitCloseReason::kDurationLimit;
  EXPECT_EQ(durations, 3);

  // The destination's connection closing ends its circuits.
  ASSERT_EQ(f.reserve(b, 21, addr_from(0, 2), f.t0 + 3600s).status, Status::kOk);
  auto open = std::get<OpenStop>(f.connect(a, 11, b, f.t0 + 3600s));
  f.server.on_stop_reply(open.id, StopMessage{StopType::kStatus, {}, {}, Status::kOk}, f.t0 + 3600s);
  f.events();
  f.server.on_connection_closed(21);
  ev = f.events();
  // Exactly one event: the reservation that goes with the connection is dropped without one of its
  // own.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<server_event::CircuitClosed>(ev[0]).reason, CircuitCloseReason::kClosed);
  EXPECT_EQ(std::get<HopMessage>(f.connect(a, 11, b, f.t0 + 3600s)).status, Status::kNoReservation);
}

TEST(RelayCore, ExpiredReservationNotConnectable) {
  Fixture f;
  PeerId a = id_of(key_n(1)), b = id_of(key_n(2));
  ASSERT_EQ(f.reserve(b, 20, addr_from(0, 2), f.t0).status, Status::kOk);
  // No tick has run yet, so the server compares the expiry with the request's time instead of
  // relying on the cleanup. The last instant, 3,600 s itself, is already too late.
  EXPECT_EQ(std::get<HopMessage>(f.connect(a, 10, b, f.t0 + 3600s)).status, Status::kNoReservation);
  f.server.on_tick(f.t0 + 3600s);
  bool expired = false;
  for (auto& e : f.events()) expired |= std::holds_alternative<server_event::ReservationExpired>(e);
  EXPECT_TRUE(expired);
}

}  // namespace
}  // namespace p2p::relay
