/*
 * Drives the request-response Core by hand, with no sockets and no running clock. A test reports
 * what happened (connections, streams, responses, timer ticks) with an explicit time, then drains
 * two queues: outputs, which are work for the caller such as dialling or opening a stream, and
 * events, which are results for the application. Draining empties a queue, so each check sees what
 * was added since the last drain, and a test must discard earlier items before it counts new ones.
 * Times are offsets from the fixed t0(), so deadlines can be compared exactly.
 */
#include <gtest/gtest.h>

#include "p2p/reqresp/core.hpp"
#include "p2p/tests/support/ids.hpp"

namespace p2p::reqresp {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

using test::t0;

PeerId peer(std::uint8_t n) { return test::numbered_peer(n); }

// One protocol, a 10 s time-out and a stream limit per connection. The deadlines checked below,
// such as t0() + 10s, follow from that 10s, so changing it here breaks them.
Settings settings(ProtocolSupport d = ProtocolSupport::kFull, std::size_t max_streams = 100) {
  return Settings{{{"/test/rr/1", d}}, 10s, max_streams};
}


// Takes until the queue reports empty, and so also serves to throw away outputs a test does not
// care about. Events are untouched.
std::vector<Output> outputs(Core& c) {
  std::vector<Output> v;
  while (auto o = c.take_output()) v.push_back(std::move(*o));
  return v;
}
std::vector<Event> events(Core& c) {
  std::vector<Event> v;
  while (auto e = c.take_event()) v.push_back(std::move(*e));
  return v;
}

TEST(ReqRespCore, RequestAndResponseBackToBack) {
  Core a(settings()), b(settings());
  a.on_connection_established(peer(2), 1, t0());
  b.on_connection_established(peer(1), 7, t0());
  // Peer 2 is already connected, so the request yields a stream to open on connection 1 rather
  // than a dial.
  auto id = a.send_request(peer(2), base::to_bytes("ping"), t0());
  auto out = outputs(a);
  ASSERT_EQ(out.size(), 1u);
  auto& open = std::get<out::OpenStream>(out[0]);
  EXPECT_EQ(open.conn, 1u);
  EXPECT_EQ(open.protocols, std::vector<std::string>{"/test/rr/1"});
  // The stream reaches b.
  auto in = b.on_inbound_stream(peer(1), 7, "/test/rr/1", t0());
  ASSERT_TRUE(in);
  // `open` refers into `out`, which must stay alive and unchanged up to here. The bytes a wants
  // sent are handed straight to b, standing in for the wire.
  b.on_request(*in, open.request, t0());
  auto ev = events(b);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::Request>(ev[0]).request, base::to_bytes("ping"));
  EXPECT_EQ(std::get<event::Request>(ev[0]).protocol, "/test/rr/1");
  ASSERT_TRUE(b.send_response(*in, base::to_bytes("pong"), t0()));
  EXPECT_FALSE(b.send_response(*in, base::to_bytes("again"), t0()));  // one response per request
  auto w = outputs(b);
  ASSERT_EQ(w.size(), 1u);
  b.on_response_written(*in, t0());
  EXPECT_TRUE(std::holds_alternative<event::ResponseSent>(events(b).at(0)));
  a.on_response(id, std::get<out::WriteResponse>(w[0]).response, t0());
  auto got = events(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<event::Response>(got[0]).id, id);
  EXPECT_EQ(std::get<event::Response>(got[0]).response, base::to_bytes("pong"));
  // Each side numbers the connection itself, 1 for a and 7 for b. Both must have given the
  // stream's slot back once the exchange is over.
  EXPECT_EQ(a.streams_on(1), 0u);
  EXPECT_EQ(b.streams_on(7), 0u);
}

TEST(ReqRespCore, DirectionDecidesWhatIsOffered) {
  Core out_only(settings(ProtocolSupport::kOutbound));
  EXPECT_TRUE(out_only.inbound_protocols().empty());
  EXPECT_FALSE(out_only.on_inbound_stream(peer(2), 1, "/test/rr/1", t0()));
  Core in_only(settings(ProtocolSupport::kInbound));
  // No connection exists, yet the request fails at once with no dial result or timer call needed.
  // The id is still returned, and the refusal arrives as an event carrying it.
  auto id = in_only.send_request(peer(2), {}, t0());
  auto ev = events(in_only);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::OutboundFailed>(ev[0]).id, id);
  EXPECT_EQ(std::get<event::OutboundFailed>(ev[0]).error, OutboundFailure::kUnsupportedProtocols);
}

TEST(ReqRespCore, OutboundFailuresCarryTheRequestId) {
  // `act` is a plain function pointer, so the lambdas below cannot capture; the Core and the
  // request id are passed in instead.
  struct Case { const char* name; OutboundFailure want; void (*act)(Core&, RequestId); bool connect; };
  const Case cases[] = {
      {"dial", OutboundFailure::kDialFailure, [](Core& c, RequestId) { c.on_dial_failure(peer(2), t0()); }, false},
      {"timeout", OutboundFailure::kTimeout, [](Core& c, RequestId) { c.on_timer(t0() + 10s); }, true},
      {"closed", OutboundFailure::kConnectionClosed,
       [](Core& c, RequestId) { c.on_connection_closed(peer(2), 1, t0()); }, true},
      {"unsupported", OutboundFailure::kUnsupportedProtocols,
       [](Core& c, RequestId id) { c.on_outbound_stream_failed(id, OutboundFailure::kUnsupportedProtocols, t0()); }, true},
  };
  for (const auto& k : cases) {
    Core c(settings());
    if (k.connect) c.on_connection_established(peer(2), 1, t0());
    auto id = c.send_request(peer(2), {}, t0());
    auto first = outputs(c);
    ASSERT_EQ(first.size(), 1u) << k.name;
    // The kind of the first output depends on the connection: a request to an unconnected peer
    // must ask for a dial, one to a connected peer must not.
    EXPECT_EQ(std::holds_alternative<out::Dial>(first[0]), !k.connect) << k.name;
    k.act(c, id);
    auto ev = events(c);
    ASSERT_EQ(ev.size(), 1u) << k.name;
    auto& f = std::get<event::OutboundFailed>(ev[0]);
    EXPECT_EQ(f.id, id) << k.name;
    EXPECT_EQ(f.error, k.want) << k.name;
    // Also holds in the dial case, where connection 1 never existed: an unknown connection counts
    // as zero streams.
    EXPECT_EQ(c.streams_on(1), 0u) << k.name;
  }
}

TEST(ReqRespCore, TimeoutCoversTheWholeExchangeAndLateResponsesAreIgnored) {
  Core c(settings());
  c.on_connection_established(peer(2), 1, t0());
  auto id = c.send_request(peer(2), {}, t0());
  // Discards the OpenStream, so that the reset after the time-out is the only output counted
  // below.
  outputs(c);
  EXPECT_EQ(c.next_deadline(), t0() + 10s);
  // One second before the deadline the timer call must change nothing; the next one, exactly at
  // the deadline, must already expire the request.
  c.on_timer(t0() + 9s);
  EXPECT_TRUE(events(c).empty());
  c.on_timer(t0() + 10s);
  auto out = outputs(c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<out::ResetStream>(out[0]).id, id);
  EXPECT_EQ(events(c).size(), 1u);
  // The time-out has already settled this id, so the response must not produce a second outcome
  // for it.
  c.on_response(id, base::to_bytes("late"), t0() + 11s);
  EXPECT_TRUE(events(c).empty());

  // Inbound: a request answered after the deadline is refused.
  auto in = c.on_inbound_stream(peer(2), 1, "/test/rr/1", t0());
  c.on_request(*in, {}, t0());
  events(c);
  // The inbound exchange began at t0(), so it expires at t0() + 10s, although an earlier call
  // already passed t0() + 11s. The Core goes by the time given with each call.
  c.on_timer(t0() + 10s);
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::InboundFailed>(ev[0]).error, InboundFailure::kTimeout);
  EXPECT_FALSE(c.send_response(*in, {}, t0() + 10s));
}

TEST(ReqRespCore, StreamLimitPerConnection) {
  Core c(settings(ProtocolSupport::kFull, 2));
  c.on_connection_established(peer(2), 1, t0());
  auto r1 = c.send_request(peer(2), {}, t0());
  c.send_request(peer(2), {}, t0());
  auto r3 = c.send_request(peer(2), {}, t0());
  EXPECT_EQ(outputs(c).size(), 2u);  // the third waits
  // Both slots are held by outbound requests, and the inbound stream below is refused for it: the
  // two directions share one count.
  EXPECT_EQ(c.streams_on(1), 2u);
  // Inbound streams beyond the limit are refused and reported.
  EXPECT_FALSE(c.on_inbound_stream(peer(2), 1, "/test/rr/1", t0()));
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::InboundFailed>(ev[0]).error, InboundFailure::kStreamLimit);
  // Finishing r1 frees a slot, and the same call starts r3 without a timer tick, so the count goes
  // from 2 to 1 and back to 2.
  c.on_response(r1, {}, t0());
  auto out = outputs(c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<out::OpenStream>(out[0]).id, r3);
  EXPECT_EQ(c.streams_on(1), 2u);
}

// Requests beyond the stream limit wait per peer: a freed slot goes to the
// oldest waiting request of that peer only, a started request gets the
// whole time-out from its start, one still waiting times out on its own
// deadline, and a failed dial fails every request waiting for it, once each.
TEST(ReqRespCore, WaitingRequestsPerPeerOldestFirstWithTheirOwnDeadlines) {
  Core c(settings(ProtocolSupport::kFull, 1));
  c.on_connection_established(peer(2), 1, t0());
  c.on_connection_established(peer(3), 2, t0());
  const auto a2 = c.send_request(peer(2), {}, t0());
  const auto b2 = c.send_request(peer(2), {}, t0());
  const auto c2 = c.send_request(peer(2), {}, t0());
  const auto a3 = c.send_request(peer(3), {}, t0());
  const auto b3 = c.send_request(peer(3), {}, t0());
  // Drains all outputs but keeps the ids of opened streams, in order; other kinds are dropped
  // unseen.
  auto opened = [&] {
    std::vector<RequestId> ids;
    for (auto& o : outputs(c))
      if (auto* s = std::get_if<out::OpenStream>(&o)) ids.push_back(s->id);
    return ids;
  };
  EXPECT_EQ(opened(), (std::vector<RequestId>{a2, a3}));

  // b2 starts now, at 1 s, so its deadline becomes t0() + 11s instead of the t0() + 10s it had
  // while waiting.
  c.on_response(a2, {}, t0() + 1s);
  EXPECT_EQ(opened(), (std::vector<RequestId>{b2}));
  // A failed stream frees its slot just as a response does. b3 starts at 2 s and so runs until
  // t0() + 12s.
  c.on_outbound_stream_failed(a3, OutboundFailure::kIo, t0() + 2s);
  EXPECT_EQ(opened(), (std::vector<RequestId>{b3}));
  events(c);

  // c2 still waits with the deadline of its send; b2 and b3 started later.
  EXPECT_EQ(c.next_deadline(), t0() + 10s);
  c.on_timer(t0() + 10s);
  EXPECT_TRUE(outputs(c).empty());  // no stream to reset
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::OutboundFailed>(ev[0]).id, c2);
  EXPECT_EQ(std::get<event::OutboundFailed>(ev[0]).error, OutboundFailure::kTimeout);
  // With c2 gone, the earliest deadline is b2's, 1 s + 10 s; b3's at 12 s comes after it.
  EXPECT_EQ(c.next_deadline(), t0() + 11s);

  // Without a connection: each asks for a dial, and its failure fails them all.
  const auto d4 = c.send_request(peer(4), {}, t0() + 3s);
  const auto e4 = c.send_request(peer(4), {}, t0() + 3s);
  for (auto& o : outputs(c)) EXPECT_TRUE(std::holds_alternative<out::Dial>(o));
  c.on_dial_failure(peer(4), t0() + 4s);
  ev = events(c);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<event::OutboundFailed>(ev[0]).id, d4);
  EXPECT_EQ(std::get<event::OutboundFailed>(ev[1]).id, e4);
  EXPECT_EQ(std::get<event::OutboundFailed>(ev[1]).error, OutboundFailure::kDialFailure);
  // The first failure removed both requests, so a repeated report finds nothing left to fail.
  c.on_dial_failure(peer(4), t0() + 5s);
  EXPECT_TRUE(events(c).empty());
  EXPECT_EQ(c.next_deadline(), t0() + 11s);
}

// Requests waiting for a stream slot fail with their peer's last connection,
// not at their time-out; while another connection stands they wait on.
TEST(ReqRespCore, WaitingRequestsFailWhenThePeersLastConnectionCloses) {
  // One stream per connection and two connections to the same peer give room for two running
  // requests; the other two must wait.
  Core c(settings(ProtocolSupport::kFull, 1));
  c.on_connection_established(peer(2), 1, t0());
  c.on_connection_established(peer(2), 2, t0());
  const auto on1 = c.send_request(peer(2), {}, t0());
  const auto on2 = c.send_request(peer(2), {}, t0());
  const auto waits = c.send_request(peer(2), {}, t0());
  const auto later = c.send_request(peer(2), {}, t0());
  EXPECT_EQ(outputs(c).size(), 2u);
  auto failed = [&] {
    std::vector<std::pair<RequestId, OutboundFailure>> v;
    for (auto& e : events(c))
      if (auto* f = std::get_if<event::OutboundFailed>(&e)) v.emplace_back(f->id, f->error);
    return v;
  };
  using V = std::vector<std::pair<RequestId, OutboundFailure>>;
  c.on_connection_closed(peer(2), 1, t0() + 1s);
  EXPECT_EQ(failed(), (V{{on1, OutboundFailure::kConnectionClosed}}));
  EXPECT_TRUE(outputs(c).empty());  // connection 2 is still full
  c.on_connection_closed(peer(2), 2, t0() + 2s);
  // The request running on the closed connection is reported first, then the waiting ones in the
  // order they were sent.
  EXPECT_EQ(failed(), (V{{on2, OutboundFailure::kConnectionClosed},
                         {waits, OutboundFailure::kConnectionClosed},
                         {later, OutboundFailure::kConnectionClosed}}));
  EXPECT_TRUE(outputs(c).empty());  // nothing dialled for them
  // No deadline at all remains, which shows the waiting requests were removed and not just
  // reported; the timer call after it must therefore stay silent.
  EXPECT_FALSE(c.next_deadline());
  c.on_timer(t0() + 10s);
  EXPECT_TRUE(failed().empty());
  // A request sent afterwards dials as before.
  c.send_request(peer(2), {}, t0() + 3s);
  auto out = outputs(c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<out::Dial>(out[0]));
}

TEST(ReqRespCore, ConnectionClosedFailsInboundExchanges) {
  Core c(settings());
  c.on_connection_established(peer(2), 1, t0());
  auto in = c.on_inbound_stream(peer(2), 1, "/test/rr/1", t0());
  ASSERT_TRUE(in);
  // The stream was accepted but no request has been read from it yet. The exchange is tracked from
  // acceptance, so closing the connection must still report it under the id handed out then.
  c.on_connection_closed(peer(2), 1, t0());
  auto ev = events(c);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<event::InboundFailed>(ev[0]).id, *in);
  EXPECT_EQ(std::get<event::InboundFailed>(ev[0]).error, InboundFailure::kConnectionClosed);
}

}  // namespace
}  // namespace p2p::reqresp
