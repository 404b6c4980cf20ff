// A gateway client that leaves: in the middle of a streamed answer the
// consumer stops polling the provider, tries nobody else, co-signs nothing,
// blames no provider and gives its permit back; before an open, no open is
// sent; a buffered answer that comes whole after it left is booked.
#include <gtest/gtest.h>

#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"

namespace VELTHORNE_UNITY_ID {

using fakes::Action;
using fakes::done_frame;
using fakes::Reply;
using fakes::text_frame;

TEST(ConsumerClientGone, TheStreamIsGivenUpAtTheNextPoll) {
  fakes::ConsumerRig rig;
  std::vector<base::Bytes> frames;
  for (int i = 0; i < 200; ++i) frames.push_back(text_frame("."));
  frames.push_back(done_frame(200));
  fakes::ModelProvider p(frames);
  p.produce_on_poll(1);
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a", p.public_key_hex())});
  rig.net.peer("p2p-a", p.script());

  boost::asio::io_context io;
  auto [tx, rx] = agent::make_worker_channel();
  auto req = rig.request();
  req.events = std::move(tx);
  auto limit = agent::GenerationLimit::create(1);
  req.permit = limit->acquire();
  int texts = 0;
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        // The gateway's part when its client leaves: give the channel up.
        while (auto ev = co_await rx.async_recv()) {
          if (std::holds_alternative<agent::WorkerText>(*ev) && ++texts == 3) rx.abandoner()();
        }
      },
      boost::asio::detached);
  io.run();  // returns once the consumer has ended

  EXPECT_EQ(texts, 3);
  // The open, the polls that brought the three pieces, and at most the one in
  // flight when the client left: far from the 200 a finished stream takes.
  EXPECT_LE(rig.net.kinds("p2p-a").size(), 5u);
  EXPECT_TRUE(p.receipts().empty());
  EXPECT_EQ(rig.net.discover_calls("m"), 1);  // no second pass
  EXPECT_EQ(rig.net.forget_calls("m"), 0);
  EXPECT_FALSE(rig.state->reputation.provider_reputation("vel-a", 0).has_value());  // nobody blamed
  EXPECT_EQ(limit->available(), 1u);
}

// A client already gone when the request starts: nothing is opened for it.
TEST(ConsumerClientGone, NothingIsOpenedForAClientAlreadyGone) {
  fakes::ConsumerRig rig;
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a"), fakes::candidate("b")});
  fakes::ModelProvider p({done_frame(1)});
  rig.net.peer("p2p-a", p.script());
  rig.net.peer("p2p-b", p.script());
  boost::asio::io_context io;
  auto req = rig.request();
  {
    auto [tx, rx] = agent::make_worker_channel();
    req.events = std::move(tx);
  }  // gone before the request starts
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
  io.run();
  EXPECT_TRUE(rig.net.requests("p2p-a").empty());
  EXPECT_TRUE(rig.net.requests("p2p-b").empty());
  EXPECT_FALSE(rig.state->reputation.provider_reputation("vel-a", 0).has_value());
  EXPECT_FALSE(rig.state->reputation.provider_reputation("vel-b", 0).has_value());
  EXPECT_EQ(rig.net.forget_calls("m"), 0);
}

// A client that leaves while the first provider fails: the failure is still
// that provider's, but no other is tried and no second pass runs.
TEST(ConsumerClientGone, AClientGoneDuringAFailedAttemptGetsNoOtherAttempt) {
  fakes::ConsumerRig rig;
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a"), fakes::candidate("b")});
  auto [tx, rx] = agent::make_worker_channel();
  auto leave = rx.abandoner();
  const fakes::PeerScript fails = [leave](base::BytesView) -> Action {
    leave();  // the client goes while the open is under way
    return fakes::Fail{"connection reset"};
  };
  rig.net.peer("p2p-a", fails);
  rig.net.peer("p2p-b", fails);
  boost::asio::io_context io;
  auto req = rig.request();
  req.events = std::move(tx);
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
  io.run();
  EXPECT_EQ(rig.net.requests("p2p-a").size() + rig.net.requests("p2p-b").size(), 1u);
  const bool a_blamed = rig.state->reputation.provider_reputation("vel-a", 0).has_value();
  const bool b_blamed = rig.state->reputation.provider_reputation("vel-b", 0).has_value();
  EXPECT_NE(a_blamed, b_blamed);
  EXPECT_EQ(rig.net.discover_calls("m"), 1);
  EXPECT_EQ(rig.net.forget_calls("m"), 0);
}

// A buffered answer that arrives whole after its client left is booked: the
// provider did the work and delivered it, so the receipt is exchanged and the
// usage row, the metrics and the reputation count it.
TEST(ConsumerClientGone, ABufferedAnswerThatArrivesAfterItsClientLeftIsBooked) {
  auto cfg = fakes::booking_config();
  ASSERT_TRUE(cfg.store.has_value());
  fakes::ConsumerRig rig(fakes::quick_timings(), cfg);
  fakes::ModelProvider p({text_frame("hi"), done_frame(5)});
  auto [tx, rx] = agent::make_worker_channel();
  auto leave = rx.abandoner();
  auto real = p.script();
  rig.net.peer("p2p-a", [real, leave](base::BytesView payload) -> Action {
    if (fakes::kind_of(payload) == 0x13) return Reply{base::to_bytes("no stream here")};  // buffered only
    if (fakes::kind_of(payload) == 0x10) leave();  // the client goes while the answer is generated
    return real(payload);
  });
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a", p.public_key_hex())});
  boost::asio::io_context io;
  auto req = rig.request();
  req.events = std::move(tx);
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
  io.run();
  EXPECT_EQ(rig.net.kinds("p2p-a"), (std::vector<std::uint8_t>{0x13, 0x10, 0x12}));
  ASSERT_EQ(p.receipts().size(), 1u);
  EXPECT_EQ(p.receipts()[0].tokens, 5u);
  EXPECT_TRUE(rig.state->reputation.provider_reputation("vel-a", 0).has_value());
  const auto m = cfg.metrics->metrics_snapshot();
  EXPECT_EQ(m.requests_consumed, 1u);
  EXPECT_EQ(m.tokens_consumed, 5u);
  const auto rows = protocol::store_recent_ledger_rows(*cfg.store);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().kind, "used");
  EXPECT_EQ(rows->front().tokens, 5u);
}

// No buffered serve is started for a client that is gone: neither for a
// provider known to serve buffered only, nor after a stream open that found
// the provider cannot stream while the client left.
TEST(ConsumerClientGone, NoBufferedServeIsSentForAClientThatIsGone) {
  for (const bool known_buffered : {true, false}) {
    SCOPED_TRACE(known_buffered ? "known buffered-only" : "found at the open");
    fakes::ConsumerRig rig;
    fakes::ModelProvider p({text_frame("hi"), done_frame(5)});
    auto [tx, rx] = agent::make_worker_channel();
    auto leave = rx.abandoner();
    auto real = p.script();
    rig.net.peer("p2p-a", [real, leave](base::BytesView payload) -> Action {
      if (fakes::kind_of(payload) == 0x13) {
        leave();  // the client goes while the open is under way
        return Reply{base::to_bytes("no stream here")};
      }
      return real(payload);
    });
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a", p.public_key_hex())});
    if (known_buffered) {
      rig.state->buffered_only.insert("p2p-a");
      leave();
    }
    boost::asio::io_context io;
    auto req = rig.request();
    req.events = std::move(tx);
    boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
    io.run();
    EXPECT_EQ(rig.net.kinds("p2p-a"), known_buffered ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{0x13});
    EXPECT_TRUE(p.receipts().empty());
    EXPECT_FALSE(rig.state->reputation.provider_reputation("vel-a", 0).has_value());
  }
}

}  // namespace
