// The consumer against the provider's own loop, in one process: stream open
// and polls, the answer, the receipt co-signed against the provider's
// commitment, credit booked on both sides; and a provider's refusal read as
// the end of a stream.
#include <gtest/gtest.h>

#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/provider_rig.hpp"

namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

agent::ChatOutcome outcome(std::uint64_t tokens) {
  agent::ChatOutcome o;
  o.output_tokens = tokens;
  o.metrics.eval_count = tokens;
  o.metrics.eval_duration_ns = 1'000'000'000;
  return o;
}

// Carries the consumer's forwards to the provider's queue as the consumer's
// node would, the consumer's own peer id as the authenticated sender.
void connect(fakes::ConsumerRig& consumer, fakes::LoopRig& provider) {
  const std::string sender = consumer.state->node.libp2p_peer_id;
  consumer.net.peer(provider.own(), [&provider, sender](base::BytesView payload) -> fakes::Action {
    auto reply = provider.node.wait_reply(provider.node.push(sender, base::Bytes(payload.begin(), payload.end())), 5s);
    if (!reply) return fakes::Fail{"proxy_forward timed out after 5s"};
    return fakes::Reply{std::move(*reply)};
  });
}

network::ProviderCandidate provider_candidate(const fakes::LoopRig& provider) {
  network::ProviderCandidate c;
  c.peer_id = provider.provider_id->velthorne_peer_id;
  c.libp2p_peer_id = provider.own();
  c.public_key = provider.provider_id->public_key_hex();
  c.model_id = "m";
  return c;
}

TEST(ConsumerWithProvider, AStreamedChatEndsInACoSignedReceipt) {
  fakes::LoopRig provider;
  provider.ctx->store = *protocol::store_open_in_memory();
  provider.engine->pieces = {"Hel", "", "lo", " world"};
  provider.engine->end = outcome(4);
  provider.start();

  auto cfg = fakes::booking_config();
  ASSERT_TRUE(cfg.store.has_value());
  fakes::ConsumerRig consumer(fakes::quick_timings(), cfg);
  connect(consumer, provider);
  consumer.net.discovery("m", std::vector<network::ProviderCandidate>{provider_candidate(provider)});

  auto seen = consumer.run(consumer.request());
  ASSERT_TRUE(seen.done) << seen.error.value_or("");
  EXPECT_EQ(seen.text(), "Hello world");
  EXPECT_EQ(seen.done->completion_tokens, 4u);
  EXPECT_GT(seen.done->provider_serve_ns, 0u);
  EXPECT_GT(seen.done->proxy_roundtrip_ns, 0u);
  // The run ends when the receipt exchange has: both sides hold their credit.
  EXPECT_TRUE(provider.said("ledgered receipt (4 tokens)"));
  {
    std::lock_guard<std::mutex> lock(consumer.state->credit.mu);
    ASSERT_EQ(consumer.state->credit.ledgers.count(provider.own()), 1u);
    EXPECT_NEAR(consumer.state->credit.ledgers.at(provider.own()).earned, 4, 1e-6);
  }
  {
    std::lock_guard<std::mutex> lock(provider.ctx->credit_mu);
    ASSERT_EQ(provider.ctx->credit.count(consumer.state->node.libp2p_peer_id), 1u);
    EXPECT_NEAR(provider.ctx->credit.at(consumer.state->node.libp2p_peer_id).spent, 4, 1e-6);
  }
  EXPECT_EQ(provider.ctx->metrics->metrics_snapshot().receipts_ledgered, 1u);
  EXPECT_EQ(cfg.metrics->metrics_snapshot().tokens_consumed, 4u);
  provider.finish();
}

TEST(ConsumerWithProvider, ARefusalAtTheOpenIsTheAttemptsError) {
  fakes::LoopRig provider;
  agent::provider::with_share_models(*provider.ctx, {"other"});
  provider.start();
  fakes::ConsumerRig consumer;
  connect(consumer, provider);
  consumer.net.discovery("m", std::vector<network::ProviderCandidate>{provider_candidate(provider)});
  auto seen = consumer.run(consumer.request());
  EXPECT_EQ(seen.error, agent::EngineError::http("model 'm' is not shared by this provider").to_string());
  EXPECT_TRUE(seen.texts.empty());
  EXPECT_TRUE(provider.engine->seen().empty());
  provider.finish();
}

}  // namespace
