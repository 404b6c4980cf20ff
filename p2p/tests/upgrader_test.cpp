// The connection upgrade (security and muxer negotiation, Noise, Yamux) over
// an in-memory stream pair: both roles against each other, and the failures
// a caller must be able to tell apart by kind.
#include <gtest/gtest.h>

#include "p2p/multistream/codec.hpp"
#include "p2p/tests/support/memory_stream.hpp"
#include "p2p/tests/support/stream_traffic.hpp"
#include "p2p/tests/support/swarm_node.hpp"
#include "p2p/transport/upgrader.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::MemoryStream;
using test::run;

using UpResult = base::Result<UpgradedStream, TransportError>;

struct Side {
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
};

// Runs both upgrades at once; each result lands in its slot.
asio::awaitable<void> both(asio::any_io_executor ex, const Upgrader& dialer, std::shared_ptr<Stream> a,
                           std::optional<PeerId> expected, const Upgrader& listener, std::shared_ptr<Stream> b,
                           std::optional<UpResult>& da, std::optional<UpResult>& lb) {
  Signal done(ex);
  int left = 2;
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    da.emplace(co_await dialer.upgrade(a, UpgradeRole::kDialer, expected));
    --left;
    done.notify();
  }, asio::detached);
  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
    lb.emplace(co_await listener.upgrade(b, UpgradeRole::kListener, std::nullopt));
    --left;
    done.notify();
  }, asio::detached);
  while (left > 0) co_await done.wait();
}

TEST(Upgrader, DialerAndListenerMeetAndCarryStreams) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Side d, l;
    Upgrader ud(ex, d.key), ul(ex, l.key);
    auto [a, b] = MemoryStream::pair(ex);
    std::optional<UpResult> da, lb;
    co_await both(ex, ud, a, l.id, ul, b, da, lb);
    EXPECT_TRUE(*da) << (*da ? "" : (*da).error().message);
    EXPECT_TRUE(*lb) << (*lb ? "" : (*lb).error().message);
    if (!*da || !*lb) co_return;
    EXPECT_EQ((*da)->peer, l.id);
    EXPECT_EQ((*lb)->peer, d.id);
    // A Yamux stream each way, data both ways.
    auto out = co_await (*da)->conn->open_stream();
    EXPECT_TRUE(out);
    if (!out) co_return;
    base::Bytes hello = base::to_bytes("hello over memory");
    EXPECT_TRUE(co_await (*out)->write(hello));
    (*out)->close_write();
    auto in = co_await (*lb)->conn->accept_stream();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto got = co_await read_to_end(**in, 1024);
    EXPECT_TRUE(got && *got == hello);
    (*da)->conn->close();
    (*lb)->conn->close();
  });
}

// Two connections on one thread, streams both ways read at different paces:
// every stream gets its own bytes, whether the channels share the thread's
// spare receive block (at-once reads) or read into blocks of their own.
TEST(Upgrader, ConcurrentTrafficArrivesIntact) {
  for (bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at-once reads" : "waiting reads");
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Side d, l;
      Upgrader ud(ex, d.key), ul(ex, l.key);
      std::optional<UpResult> da[2], lb[2];
      for (int c = 0; c < 2; ++c) {
        auto [a, b] = MemoryStream::pair(ex);
        a->at_once_reads = b->at_once_reads = at_once;
        co_await both(ex, ud, a, l.id, ul, b, da[c], lb[c]);
        EXPECT_TRUE(*da[c] && *lb[c]);
        if (!*da[c] || !*lb[c]) co_return;
      }
      std::vector<std::pair<MuxedConnection*, MuxedConnection*>> pairs;
      for (int c = 0; c < 2; ++c) pairs.emplace_back((*da[c])->conn.get(), (*lb[c])->conn.get());
      co_await test::exchange_traffic_both_ways(ex, pairs);
      for (int c = 0; c < 2; ++c) {
        (*da[c])->conn->close();
        (*lb[c])->conn->close();
      }
    });
  }
}

// A connection closed while a stream the peer opened waits to be accepted
// is freed once its loops end: that stream must not keep it alive.
TEST(Upgrader, ClosedConnectionWithUnacceptedStreamIsFreed) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Side d, l;
    Upgrader ud(ex, d.key), ul(ex, l.key);
    auto [a, b] = MemoryStream::pair(ex);
    std::optional<UpResult> da, lb;
    co_await both(ex, ud, a, l.id, ul, b, da, lb);
    EXPECT_TRUE(*da && *lb);
    if (!*da || !*lb) co_return;
    auto out = co_await (*da)->conn->open_stream();
    EXPECT_TRUE(out && co_await (*out)->write(base::to_bytes("x")));
    std::weak_ptr<MuxedConnection> listener = (*lb)->conn;
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ((*lb)->conn->stream_count(), 1u);  // opened, never accepted
    (*lb)->conn->close();
    lb.reset();
    // Its loops end on their own turns of the executor: wait for them, not
    // for a fixed time (a loaded machine runs them late).
    for (int i = 0; i < 500 && !listener.expired(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(listener.expired());
    (*da)->conn->close();
  });
}

TEST(Upgrader, WrongPeerIsRefusedOnBothSides) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Side d, l, other;
    Upgrader ud(ex, d.key), ul(ex, l.key);
    auto [a, b] = MemoryStream::pair(ex);
    std::optional<UpResult> da, lb;
    co_await both(ex, ud, a, other.id, ul, b, da, lb);
    EXPECT_FALSE(*da);
    if (!*da) {
      EXPECT_EQ((*da).error().kind, TransportErrc::kPeerIdMismatch);
      EXPECT_TRUE((*da).error().is_fatal());
      EXPECT_EQ((*da).error().message, "noise: peer id mismatch");
    }
    EXPECT_FALSE(*lb);  // the dialler hung up mid-handshake
  });
}

// A listener facing a peer that does not follow the steps.
struct Spoilt {
  const char* name;
  base::Bytes sent;  // what the peer sends, then it waits
  TransportErrc kind;
  const char* text;  // part of the message
  bool fatal;
};

base::Bytes line(std::string_view s) {
  base::Bytes out;
  multistream::append_message(out, s);
  return out;
}

base::Bytes cat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Upgrader, ListenerFailuresHaveTheirKind) {
  const base::Bytes header = line("/multistream/1.0.0");
  Spoilt cases[] = {
      {"offers no security protocol we speak", cat(header, line("/tls/1.0.0")), TransportErrc::kTimeout,
       "upgrade timed out", false},
      {"malformed negotiation", base::to_bytes("\x05hello"), TransportErrc::kSecurity, "security negotiation: ", true},
      {"stops mid-handshake", cat(header, line("/noise")), TransportErrc::kTimeout, "upgrade timed out", false},
      {"garbage instead of the first noise message", cat(cat(header, line("/noise")), base::Bytes{0, 3, 1, 2, 3}),
       TransportErrc::kSecurity, "noise: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Side l;
      UpgradeSettings s;
      s.timeout = 200ms;
      Upgrader ul(ex, l.key, s);
      auto [peer, b] = MemoryStream::pair(ex);
      EXPECT_TRUE(co_await peer->write(c.sent));
      auto r = co_await ul.upgrade(b, UpgradeRole::kListener, std::nullopt);
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
      EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().is_fatal(), c.fatal);
    });
  }
}

TEST(Upgrader, DialerSendsProposalAndHandshakeTogether) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Side d;
    UpgradeSettings s;
    s.timeout = 100ms;
    Upgrader ud(ex, d.key, s);
    auto [a, peer] = MemoryStream::pair(ex);
    // Nobody answers: the one write holds the header, the proposal and the
    // first Noise message (32 bytes of ephemeral key behind a 2-byte length).
    auto r = co_await ud.upgrade(a, UpgradeRole::kDialer, std::nullopt);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, TransportErrc::kTimeout);
    }
    const base::Bytes expect_head = cat(line("/multistream/1.0.0"), line("/noise"));
    EXPECT_EQ(a->written, expect_head.size() + 2 + 32);
  });
}

}  // namespace
}  // namespace p2p
