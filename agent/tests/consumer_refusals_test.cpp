// A provider with no room for a request turns it away in the reply form of
// its kind (the bytes of the provider's own overload_reply), and earlier
// providers did so with a buffered body of one Error frame for every kind:
// each reader of the consumer takes either for "try again later" — a poll is
// sent again after the back-off (no protocol error; the wait counts toward the stall), a fetch asked
// again, a receipt sent once more. And a stream open that the provider's job
// failed before it answered reads as the provider's error.
#include <gtest/gtest.h>

#include "agent/src/provider/jobs.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"

namespace VELTHORNE_UNITY_ID {

using fakes::Action;
using fakes::Fail;
using fakes::Reply;

const base::Bytes kLegacy = agent::serve::error_body(agent::serve::kProviderOverloaded);

// The refusal of `payload`: the provider's own form, or the old buffered body.
base::Bytes refusal(base::BytesView payload, bool legacy) {
  return legacy ? kLegacy : agent::provider::overload_reply(payload);
}

std::vector<base::Bytes> answer_frames() {
  return {fakes::text_frame("a"), fakes::text_frame("b"), fakes::done_frame(2)};
}

// A refused poll is sent again after the back-off; the waits count toward
// the stall (a provider that refuses for good is left within the stall
// window: see the stream cases), so refusals inside it leave the stream whole.
TEST(ConsumerRefusals, APollTurnedAwayIsSentAgain) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "buffered body" : "own form");
    fakes::ConsumerRig rig;  // a stall limit of 150 ms, polls at most 4 ms apart
    fakes::ModelProvider p(answer_frames());
    auto real = p.script();
    auto polls = std::make_shared<int>(0);
    rig.net.peer("p2p-a", [real, polls, legacy](base::BytesView payload) -> Action {
      // Turned away ten times: about 40 ms of back-off, inside the stall limit.
      if (fakes::kind_of(payload) == 0x14 && ++*polls <= 10) return Reply{refusal(payload, legacy)};
      return real(payload);
    });
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
    auto seen = rig.run(rig.request());
    ASSERT_TRUE(seen.done) << seen.error.value_or("");
    EXPECT_EQ(seen.text(), "ab");
    EXPECT_GT(*polls, 10);
  }
}

TEST(ConsumerRefusals, AFetchTurnedAwayIsAskedAgain) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "buffered body" : "own form");
    fakes::ConsumerRig rig;
    fakes::ModelProvider p(answer_frames());
    auto real = p.script();
    auto fetches = std::make_shared<int>(0);
    rig.net.peer("p2p-a", [real, fetches, legacy](base::BytesView payload) -> Action {
      switch (fakes::kind_of(payload)) {
        case 0x13:
          return Reply{base::to_bytes("no stream here")};  // buffered only
        case 0x10:
          return Fail{"connection reset"};  // the answer must be fetched
        case 0x11:
          if (++*fetches <= 3) return Reply{refusal(payload, legacy)};
          return real(payload);
        default:
          return real(payload);
      }
    });
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
    auto seen = rig.run(rig.request());
    ASSERT_TRUE(seen.done) << seen.error.value_or("");
    EXPECT_EQ(seen.text(), "ab");
    EXPECT_EQ(*fetches, 4);
  }
}

TEST(ConsumerRefusals, AReceiptTurnedAwayIsSentOnceMore) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "buffered body" : "own form");
    fakes::ConsumerRig rig;
    fakes::ModelProvider p(answer_frames());
    const std::string key = p.public_key_hex();
    rig.net.peer("p2p-a", p.script());
    p.on_receipt([legacy](const protocol::Receipt&, int nth) -> std::optional<Action> {
      if (nth > 1) return std::nullopt;
      return Reply{refusal(base::Bytes{0x12}, legacy)};
    });
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a", key)});
    auto seen = rig.run(rig.request());
    ASSERT_TRUE(seen.done) << seen.error.value_or("");
    EXPECT_EQ(p.receipts().size(), 2u);
    std::lock_guard<std::mutex> lock(rig.state->credit.mu);
    ASSERT_EQ(rig.state->credit.ledgers.count("p2p-a"), 1u);
    EXPECT_NEAR(rig.state->credit.ledgers.at("p2p-a").earned, 2, 1e-6);
  }
}

TEST(ConsumerRefusals, AStreamOpenTurnedAwayIsTriedAgain) {
  fakes::ConsumerRig rig;
  fakes::ModelProvider p(answer_frames());
  auto real = p.script();
  auto opens = std::make_shared<int>(0);
  rig.net.peer("p2p-a", [real, opens](base::BytesView payload) -> Action {
    if (fakes::kind_of(payload) == 0x13 && ++*opens == 1) return Reply{agent::provider::overload_reply(payload)};
    return real(payload);
  });
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
  auto seen = rig.run(rig.request());
  ASSERT_TRUE(seen.done) << seen.error.value_or("");
  EXPECT_EQ(seen.text(), "ab");
  EXPECT_EQ(*opens, 2);
  EXPECT_EQ(rig.net.forget_calls("m"), 0);
}

// The reply a stream open is owed when its job failed before it answered.
TEST(ConsumerRefusals, AStreamOpenWhoseJobFailedEndsWithTheProvidersError) {
  fakes::ConsumerRig rig;
  rig.net.peer("p2p-a", [](base::BytesView payload) -> Action {
    return Reply{agent::serve::fault_reply(payload)};
  });
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
  auto seen = rig.run(rig.request());
  EXPECT_EQ(seen.error, agent::EngineError::http("provider generation failed").to_string());
  EXPECT_TRUE(seen.texts.empty());
}

}  // namespace
