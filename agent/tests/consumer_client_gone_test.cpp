// A gateway client that leaves in the middle of a streamed answer: the
// consumer stops polling the provider, tries nobody else, co-signs nothing,
// blames no provider and gives its permit back.
#include <gtest/gtest.h>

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

// A failure of the provider after the client left is still the provider's.
TEST(ConsumerClientGone, AProviderFailureIsStillCounted) {
  fakes::ConsumerRig rig;
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a"), fakes::candidate("b")});
  const fakes::PeerScript overloaded = [](base::BytesView) -> Action {
    return Reply{agent::serve::encode_stream_frame(agent::serve::StreamOverloaded{})};
  };
  rig.net.peer("p2p-a", overloaded);
  rig.net.peer("p2p-b", overloaded);
  boost::asio::io_context io;
  auto req = rig.request();
  {
    auto [tx, rx] = agent::make_worker_channel();
    req.events = std::move(tx);
  }  // gone before the request starts
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
  io.run();
  // One provider tried and blamed; nobody tried after it.
  EXPECT_EQ(rig.net.kinds("p2p-a").size() + rig.net.kinds("p2p-b").size(), 1u);
  const bool a_blamed = rig.state->reputation.provider_reputation("vel-a", 0).has_value();
  const bool b_blamed = rig.state->reputation.provider_reputation("vel-b", 0).has_value();
  EXPECT_NE(a_blamed, b_blamed);
  EXPECT_EQ(rig.net.forget_calls("m"), 0);
}

}  // namespace
