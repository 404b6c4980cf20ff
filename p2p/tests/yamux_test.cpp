// Yamux sessions back to back in memory: streams, flow control, limits, bad frames.
#include <gtest/gtest.h>

#include <deque>

#include "p2p/yamux/core.hpp"

namespace p2p::yamux {
namespace VELTHORNE_UNITY_ID {

// Moves output between two sessions until quiet; collects each side's events.
// What it delivered is kept: Data events point into it.
struct Link {
  Session client{Mode::kClient}, server{Mode::kServer};
  std::vector<Event> client_events, server_events;
  // Appending to a deque leaves references to earlier elements valid, which pump() needs: it still
  // holds a while it appends b.
  std::deque<base::Bytes> delivered;
  Link() = default;
  Link(Settings c, Settings s) : client(Mode::kClient, c), server(Mode::kServer, s) {}
  void pump() {
    // Both outputs are taken before either is delivered, so an answer travels in the next round.
    // The cap ends the loop even if the two sessions never stop answering each other.
    for (int i = 0; i < 1000; ++i) {
      auto& a = delivered.emplace_back(client.take_output());
      auto& b = delivered.emplace_back(server.take_output());
      if (a.empty() && b.empty()) break;
      if (!a.empty()) server.on_bytes(a);
      if (!b.empty()) client.on_bytes(b);
    }
    while (auto e = client.take_event()) client_events.push_back(std::move(*e));
    while (auto e = server.take_event()) server_events.push_back(std::move(*e));
  }
  // Picks the events of kind T, in order. A copied Data still points into delivered, so the result
  // must not be used after its Link is gone.
  template <typename T>
  static std::vector<T> of(const std::vector<Event>& ev) {
    std::vector<T> out;
    for (const auto& e : ev)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
};

// Encodes a valid header and then overwrites the version and type bytes, which allows values the
// Type enum has no name for. No payload is appended: len is merely what the header claims.
base::Bytes frame(std::uint8_t version, std::uint8_t type, std::uint16_t fl, std::uint32_t id, std::uint32_t len) {
  base::Bytes b;
  encode_header(Header{0, Type::kData, fl, id, len}, b);
  b[0] = version;
  b[1] = type;
  return b;
}

TEST(Yamux, HeaderCodec) {
  base::Bytes b;
  encode_header(Header{0, Type::kWindowUpdate, flags::kSyn | flags::kFin, 0x01020304, 0xa0b0c0d0}, b);
  // Fields are in network byte order: version 0, type 1, flags 0x0005 (SYN 1 plus FIN 4), then
  // four bytes each of stream id and length, 12 in all.
  EXPECT_EQ(b, (base::Bytes{0, 1, 0, 5, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0}));
  auto h = decode_header(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->stream_id, 0x01020304u);
  EXPECT_EQ(decode_header(frame(1, 0, 0, 1, 0)).error(), Errc::kBadVersion);
  // Type 4 is the first value past the four that Yamux defines, 0 to 3.
  EXPECT_EQ(decode_header(frame(0, 4, 0, 1, 0)).error(), Errc::kBadType);
}

TEST(Yamux, StreamOpenDataCloseBothWays) {
  Link l;
  auto id = l.client.open_stream();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  ASSERT_TRUE(l.client.send(*id, base::to_bytes("hello")));
  // Closes the client's direction and no more: the server can still send "bye" further down, and
  // the stream is forgotten once both sides have closed.
  l.client.close_stream(*id);
  l.pump();
  auto opened = Link::of<event::StreamOpened>(l.server_events);
  ASSERT_EQ(opened.size(), 1u);
  auto data = Link::of<event::Data>(l.server_events);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(base::Bytes(data[0].bytes.begin(), data[0].bytes.end()), base::to_bytes("hello"));
  EXPECT_EQ(Link::of<event::RemoteClosed>(l.server_events).size(), 1u);
  ASSERT_TRUE(l.server.send(1, base::to_bytes("bye")));
  l.server.close_stream(1);
  l.pump();
  EXPECT_EQ(Link::of<event::Data>(l.client_events).size(), 1u);
  // Both directions are closed by now, so neither side may keep an entry for the stream.
  EXPECT_EQ(l.client.stream_count(), 0u);
  EXPECT_EQ(l.server.stream_count(), 0u);
  // Writing after close is refused.
  EXPECT_EQ(l.client.send(*id, base::to_bytes("x")).error(), Errc::kStreamClosed);
}

TEST(Yamux, DataFramesAreSplitAt16KiB) {
  Session s(Mode::kClient);
  auto id = *s.open_stream();
  (void)s.take_output();
  // The output taken just above held the opening frame, so the next output starts with a data
  // header.
  base::Bytes data(40000, 7);
  ASSERT_EQ(*s.send(id, data), 40000u);
  auto out = s.take_output();
  // 40000 bytes go out as 16384 + 16384 + 7232, hence three headers.
  EXPECT_EQ(out.size(), 40000u + 3 * kHeaderSize);
  EXPECT_EQ(decode_header(out)->length, 16384u);
  // A payload sent from the caller's memory gets headers of the same size.
  HeaderBytes h;
  // send_header() is offered 40000 bytes but takes one frame's worth, and the return value tells
  // the caller how many payload bytes must follow.
  ASSERT_EQ(*s.send_header(id, 40000, h), 16384u);
  EXPECT_EQ(decode_header(h)->length, 16384u);
  // The window is charged with what was accepted: 40000 by send() and 16384 by send_header(), not
  // the 40000 offered the second time.
  EXPECT_EQ(s.send_window(id), kDefaultWindow - 40000 - 16384);
}

// The receiver sees frames cut at any byte, or many in one piece.
TEST(Yamux, FramesCutAnywhereAreReassembled) {
  // 1 and 5 cut inside the 12-byte header, 12 is a bare header, 13 a header and one payload byte,
  // 16396 a full frame (16384 + 12), and 100000 exceeds the whole transfer, so everything arrives
  // at once.
  const std::size_t pieces[] = {1, 5, 12, 13, 16396, 100000};
  base::Bytes data(40000);
  // Neighbouring bytes differ, so a lost or shifted byte shows up in the comparison; a constant
  // fill would hide it.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 5 + 3);
  for (std::size_t piece : pieces) {
    SCOPED_TRACE(piece);
    Session client(Mode::kClient), server(Mode::kServer);
    auto id = *client.open_stream();
    ASSERT_EQ(*client.send(id, data), data.size());
    client.close_stream(id);
    // The events are taken after the last piece has been fed and point into this buffer, so it has
    // to stay alive and unchanged until then.
    auto wire = client.take_output();
    for (std::size_t off = 0; off < wire.size(); off += piece)
      server.on_bytes(base::BytesView(wire).subspan(off, std::min(piece, wire.size() - off)));
    base::Bytes got;
    bool opened = false, closed = false;
    while (auto e = server.take_event()) {
      if (std::holds_alternative<event::StreamOpened>(*e)) opened = true;
      if (auto* d = std::get_if<event::Data>(&*e)) got.insert(got.end(), d->bytes.begin(), d->bytes.end());
      if (std::holds_alternative<event::RemoteClosed>(*e)) closed = true;
      EXPECT_FALSE(std::holds_alternative<event::Failed>(*e));
    }
    EXPECT_TRUE(opened);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, data);
  }
}

// Payload is handed out where it lies in the input, never copied; a payload
// cut by the end of an input comes in one event per piece.
TEST(Yamux, PayloadStaysInTheInput) {
  // 0 makes the first input empty, header + 3 splits the payload into 3 and 1497 bytes, header +
  // 1000 into 1000 and 500, and 5 cuts the header itself, so that first input yields no event.
  const std::size_t cuts[] = {0, kHeaderSize + 3, kHeaderSize + 1000, 5};
  base::Bytes data(1500);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + 1);
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    Session client(Mode::kClient), server(Mode::kServer);
    auto id = *client.open_stream();
    // The stream is opened and its events are drained beforehand, so whatever event follows must
    // be Data.
    server.on_bytes(client.take_output());
    while (server.take_event()) {
    }
    ASSERT_EQ(*client.send(id, data), data.size());
    auto wire = client.take_output();
    base::BytesView pieces[2] = {base::BytesView(wire).first(cut), base::BytesView(wire).subspan(cut)};
    base::Bytes got;
    for (auto piece : pieces) {
      server.on_bytes(piece);
      while (auto e = server.take_event()) {
        auto* d = std::get_if<event::Data>(&*e);
        ASSERT_NE(d, nullptr);
        // The bytes must lie within the piece just fed; a copy held in a buffer of the session
        // would fall outside this range.
        EXPECT_GE(d->bytes.data(), piece.data());
        EXPECT_LE(d->bytes.data() + d->bytes.size(), piece.data() + piece.size());
        got.insert(got.end(), d->bytes.begin(), d->bytes.end());
      }
    }
    EXPECT_EQ(got, data);
  }
}

// A stream reset locally while its frame is still arriving: the rest of that
// payload and its FIN are dropped, and the frames behind it are read.
TEST(Yamux, ResetDuringPayloadDropsTheRest) {
  Session client(Mode::kClient), server(Mode::kServer);
  auto a = *client.open_stream();
  auto b = *client.open_stream();
  server.on_bytes(client.take_output());
  while (server.take_event()) {
  }
  base::Bytes data(3000, 9);
  ASSERT_EQ(*client.send(a, data), data.size());
  client.close_stream(a);
  ASSERT_EQ(*client.send(b, base::to_bytes("after")), 5u);
  auto wire = client.take_output();
  // Delivers the header of a's frame and 100 of its 3000 payload bytes, leaving the session in the
  // middle of a payload.
  server.on_bytes(base::BytesView(wire).first(kHeaderSize + 100));
  std::size_t before_reset = 0;
  while (auto e = server.take_event())
    if (auto* d = std::get_if<event::Data>(&*e)) before_reset += d->bytes.size();
  EXPECT_EQ(before_reset, 100u);
  server.reset_stream(a);
  // The other 2900 bytes still have to be counted off although nobody wants them. Otherwise
  // payload would be read as a header and b's frame would be lost.
  server.on_bytes(base::BytesView(wire).subspan(kHeaderSize + 100));
  base::Bytes on_b;
  while (auto e = server.take_event()) {
    // b is never closed, so a RemoteClosed here could come from nothing but the FIN of the stream
    // that was reset.
    EXPECT_FALSE(std::holds_alternative<event::RemoteClosed>(*e));
    EXPECT_FALSE(std::holds_alternative<event::Failed>(*e));
    if (auto* d = std::get_if<event::Data>(&*e)) {
      EXPECT_EQ(d->id, b);
      on_b.insert(on_b.end(), d->bytes.begin(), d->bytes.end());
    }
  }
  EXPECT_EQ(on_b, base::to_bytes("after"));
  EXPECT_FALSE(server.failed());
}

TEST(Yamux, FlowControlHoldsSenderUntilConsumed) {
  Link l;
  auto id = *l.client.open_stream();
  base::Bytes big(kDefaultWindow + 1000, 1);
  // send() accepts what the window allows and returns that count; the last 1000 bytes are not
  // taken.
  auto n = l.client.send(id, big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kDefaultWindow);  // the rest waits for credit
  EXPECT_EQ(l.client.send_window(id), 0u);
  l.pump();
  EXPECT_EQ(l.client.send_window(id), 0u);  // nothing consumed, no credit back
  // Credit follows consumption, not delivery: the pump above left the window at 0, and this call
  // is what lets the receiver grant more.
  l.server.consume(id, kDefaultWindow);
  l.pump();
  EXPECT_GE(l.client.send_window(id), kDefaultWindow);  // credit returned, grown
  EXPECT_FALSE(Link::of<event::Writable>(l.client_events).empty());
}

TEST(Yamux, WindowGrowthRespectsConnectionLimit) {
  Settings s;
  s.max_connection_receive_window = 2 * kDefaultWindow;  // room for one grown stream
  // The limit applies to the server, which is the receiving side here.
  Link l({}, s);
  auto a = *l.client.open_stream();
  auto b = *l.client.open_stream();
  l.pump();
  for (int round = 0; round < 4; ++round) {
    std::size_t sent[2];
    for (int k = 0; k < 2; ++k) {
      // Each round fills both windows completely and then consumes all of it, the pattern that
      // makes a receiver enlarge its windows. Two windows of kDefaultWindow already add up to the
      // limit.
      base::Bytes chunk(l.client.send_window(k ? b : a), 2);
      sent[k] = *l.client.send(k ? b : a, chunk);
    }
    l.pump();
    for (int k = 0; k < 2; ++k) l.server.consume(k ? b : a, sent[k]);
    l.pump();
  }
  // Sum of windows granted never passes the connection limit.
  EXPECT_LE(std::uint64_t{l.client.send_window(a)} + l.client.send_window(b), 2ull * kDefaultWindow);
}

TEST(Yamux, StreamExceedingWindowFailsConnection) {
  Session s(Mode::kServer);
  // A window update with SYN and a zero increment opens stream 1, so the data frame behind it
  // fails for its size and not for an unknown stream.
  base::Bytes in = frame(0, 1, flags::kSyn, 1, 0);
  base::Bytes data = frame(0, 0, 0, 1, kDefaultWindow + 1);
  in.insert(in.end(), data.begin(), data.end());
  in.resize(in.size() + kDefaultWindow + 1, 0);
  s.on_bytes(in);
  std::vector<Errc> failures;
  while (auto e = s.take_event())
    if (auto* f = std::get_if<event::Failed>(&*e)) failures.push_back(f->error);
  // One failure in total: the payload bytes left in the input must not be parsed and reported as
  // further errors.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], Errc::kWindowExceeded);
  EXPECT_TRUE(s.failed());
  // A GoAway with the protocol-error code went out.
  auto out = s.take_output();
  // Other frames may precede the GoAway, so the header is read from the end of the output.
  auto last = decode_header(base::BytesView(out).last(kHeaderSize));
  EXPECT_EQ(last->type, Type::kGoAway);
  EXPECT_EQ(last->length, 1u);
  // The header alone is enough: the payload is never waited for.
  Session early(Mode::kServer);
  // Two headers, 24 bytes, and no payload. The stream is still reported as opened before the
  // failure.
  early.on_bytes(base::BytesView(in).first(2 * kHeaderSize));
  auto e = early.take_event();
  ASSERT_TRUE(e && std::holds_alternative<event::StreamOpened>(*e));
  e = early.take_event();
  ASSERT_TRUE(e && std::holds_alternative<event::Failed>(*e));
  EXPECT_EQ(std::get<event::Failed>(*e).error, Errc::kWindowExceeded);
}

TEST(Yamux, MoreStreamsThanAllowedAreRefused) {
  Settings s;
  s.max_streams = 3;
  Link l({}, s);
  // Opening succeeds locally without asking the peer, so all five calls work and the limit of 3
  // shows once the frames arrive.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.client.open_stream());
  l.pump();
  EXPECT_EQ(Link::of<event::StreamOpened>(l.server_events).size(), 3u);
  EXPECT_EQ(Link::of<event::StreamRefused>(l.server_events).size(), 2u);
  // Each refused stream is reset towards the client, while the connection and the three accepted
  // streams live on.
  EXPECT_EQ(Link::of<event::Reset>(l.client_events).size(), 2u);
  EXPECT_FALSE(l.server.failed());
  EXPECT_EQ(l.server.stream_count(), 3u);
}

// Each case gets a fresh server session, and the failure must be its first event. Clients use odd
// stream ids, so a SYN for 2 claims an id of the server's own; pings belong on stream 0. The huge
// frame names a stream that was never opened and still reports its size, so that check comes
// first.
TEST(Yamux, BadFramesFailTheConnection) {
  struct Case {
    const char* name;
    base::Bytes input;
    Errc error;
  } cases[] = {
      {"version 1", frame(1, 0, 0, 1, 0), Errc::kBadVersion},
      {"type 9", frame(0, 9, 0, 1, 0), Errc::kBadType},
      {"data on stream 0", frame(0, 0, 0, 0, 0), Errc::kBadStreamId},
      {"SYN with our parity", frame(0, 1, flags::kSyn, 2, 0), Errc::kBadStreamId},
      {"ping on a stream", frame(0, 2, flags::kSyn, 3, 0), Errc::kBadStreamId},
      {"huge data frame", frame(0, 0, 0, 1, 0x7fffffff), Errc::kFrameTooLarge},
  };
  for (auto& c : cases) {
    Session s(Mode::kServer);
    s.on_bytes(c.input);
    auto e = s.take_event();
    ASSERT_TRUE(e) << c.name;
    auto* f = std::get_if<event::Failed>(&*e);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->error, c.error) << c.name;
  }
}

TEST(Yamux, PingAndGoAway) {
  Link l;
  l.client.ping(42);
  l.pump();
  auto acks = Link::of<event::PingAcked>(l.client_events);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].opaque, 42u);
  l.server.go_away(GoAwayCode::kNormal);
  l.pump();
  EXPECT_EQ(Link::of<event::GoAwayReceived>(l.client_events).size(), 1u);
  // Once the peer has said GoAway, new streams are refused locally.
  EXPECT_EQ(l.client.open_stream().error(), Errc::kGoAway);
}

// A peer may have sent data before the reset reached it, so a frame for a forgotten stream is
// normal traffic and no protocol error.
TEST(Yamux, ResetForgetsStreamAndLateFramesAreIgnored) {
  Link l;
  auto id = *l.client.open_stream();
  l.pump();
  l.server.reset_stream(id);
  l.pump();
  EXPECT_EQ(Link::of<event::Reset>(l.client_events).size(), 1u);
  // Data for the forgotten stream is dropped without failing the session.
  l.server.on_bytes(frame(0, 0, 0, id, 0));
  EXPECT_FALSE(l.server.failed());
}

}  // namespace
}  // namespace p2p::yamux
