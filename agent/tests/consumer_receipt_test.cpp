// The consumer's receipt exchange against the provider's own receipt
// handling (commitments, receipt limiter, co-signature, the kept proof), and against
// providers that answer otherwise: refusals, rate limits, short or forged
// co-signatures, silence. Credit is booked only for a receipt that verifies.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "agent/src/consumer/receipt.hpp"
#include "agent/src/provider/context.hpp"
#include "agent/src/provider/receipt.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/log_capture.hpp"
#include "network/src/event_loop/clock.hpp"
#include "protocol/src/conventions.hpp"

namespace VELTHORNE_UNITY_ID {

using agent::consumer::ReceiptTask;
using fakes::Action;
using fakes::Reply;
using namespace std::chrono_literals;

// A provider context whose receipt limiter admits one receipt per second
// of its own clock, which the test moves.
struct ProviderSide {
  // Members initialise in this order: the identity is created in the temp dir, so the dir has to
  // come first, and it is destroyed last.
  fakes::TempDir dir{"receipt-provider"};
  network::IdentityPtr identity = fakes::make_identity(dir.path.string());
  std::shared_ptr<agent::provider::ProviderContext> ctx;
  // Starts at the real time in milliseconds and then stands still until a test adds to it, so
  // refills of the limiter depend on the test and not on how fast it runs.
  std::shared_ptr<std::atomic<std::uint64_t>> clock =
      std::make_shared<std::atomic<std::uint64_t>>(network::event_loop::now_unix_ms());

  ProviderSide() {
    network::NodeHandle h;
    h.identity = identity;
    h.libp2p_peer_id = identity->peer_id.to_string();
    // Receipt handling needs no model behind it, so the engine is null; the node handle carries
    // just the identity and the peer id derived from it.
    ctx = std::make_shared<agent::provider::ProviderContext>(agent::provider::ProviderEngine(nullptr), h);
    ctx->say = [](std::string_view) {};
    // The lambda holds its own reference to the clock, so the context can read it for as long as
    // the context lives.
    ctx->clock = [c = clock] { return c->load(); };
    agent::ratelimit::RateLimitConfig one_per_second;
    one_per_second.rps = 1;
    // With a burst of one, idle time saves nothing up: after a long pause a consumer still has a
    // single receipt admitted before the limiter refuses.
    one_per_second.burst = 1;
    one_per_second.max_tracked = 16;
    ctx->receipt_limiter = agent::ratelimit::rate_limiter_new(one_per_second);
  }
  std::string peer() const { return identity->peer_id.to_string(); }
  protocol::Ed25519PublicKey key() const { return identity->keypair.public_key().bytes; }
};

// Builds the task a finished stream would hand over. The nonce is one byte repeated, so a
// commitment recorded with the same tag matches this receipt, and different tags give different
// nonces.
ReceiptTask task_for(const fakes::ConsumerRig& rig, const std::string& peer, const protocol::Ed25519PublicKey& key,
                     std::string model, std::uint64_t tokens, std::uint8_t nonce_tag) {
  ReceiptTask t;
  t.provider_libp2p_id = peer;
  t.provider_key = key;
  t.consumer_key = rig.identity->keypair.public_key().bytes;
  t.model = std::move(model);
  t.tokens = tokens;
  t.nonce.fill(nonce_tag);
  return t;
}

// Runs one exchange to its end on a private io_context. io.run() returns when the coroutine has no
// work left, which is why the result can be read right after it and the captured references stay
// valid throughout.
base::Result<void, std::string> settle(const fakes::ConsumerRig& rig, ReceiptTask task) {
  boost::asio::io_context io;
  std::optional<base::Result<void, std::string>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out = co_await agent::consumer::exchange_receipt_consumer(rig.state, rig.runtime, std::move(task));
      },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Returns -1 when the provider has no ledger, so a test can tell "nothing was ever booked" from a
// ledger that stands at zero. The ledgers are guarded by credit.mu.
double earned(const fakes::ConsumerRig& rig, const std::string& peer) {
  std::lock_guard<std::mutex> lock(rig.state->credit.mu);
  auto it = rig.state->credit.ledgers.find(peer);
  return it == rig.state->credit.ledgers.end() ? -1 : it->second.earned;
}

// Three receipts against a limit of 20000 credited tokens per model: 25000 for "m" books 20000,
// 5000 more for "m" books nothing, and 5000 for "other" brings the sum to 25000. The co-signature
// succeeds in all three cases; the cap touches the credit and not the exchange.
TEST(ConsumerReceipt, TheProviderCoSignsWhatItServedAndCreditIsCappedPerModel) {
  auto store = protocol::store_open_in_memory();
  ASSERT_TRUE(store.has_value());
  agent::consumer::ConsumerConfig cfg;
  cfg.store = *store;
  fakes::ConsumerRig rig(fakes::quick_timings(), cfg);
  ProviderSide provider;
  const std::string consumer = rig.state->node.libp2p_peer_id;
  rig.net.peer(provider.peer(), [&](base::BytesView payload) -> Action {
    // The clock moves before the receipt is handled, so the limiter cannot be what refuses the
    // repeated receipt further down; that refusal has to come from the commitments.
    provider.clock->fetch_add(1000);  // a fresh token for every receipt
    // The real handler is called directly, with the consumer's peer id as the sender. It has to be
    // the same id the commitments below are recorded for.
    return Reply{agent::provider::handle_receipt_request(*provider.ctx, payload, consumer)};
  });
  auto commit = [&](std::uint8_t tag, const std::string& model, std::uint64_t tokens) {
    agent::serve::Nonce n;
    n.fill(tag);
    agent::provider::record_serve_commitment(provider.ctx->commitments, n, consumer, model, tokens);
  };
  // Tags, models and token counts pair up with the settle() calls below; the provider looks a
  // commitment up by the receipt's nonce.
  commit(1, "m", 25000);
  commit(2, "m", 5000);
  commit(3, "other", 5000);
  EXPECT_TRUE(settle(rig, task_for(rig, provider.peer(), provider.key(), "m", 25000, 1)));
  // (earned decays by a hair between receipts: 30-day half-life)
  EXPECT_NEAR(earned(rig, provider.peer()), 20000, 1e-3);
  EXPECT_TRUE(settle(rig, task_for(rig, provider.peer(), provider.key(), "m", 5000, 2)));
  EXPECT_NEAR(earned(rig, provider.peer()), 20000, 1e-3);  // this model already gave all it may
  EXPECT_TRUE(settle(rig, task_for(rig, provider.peer(), provider.key(), "other", 5000, 3)));
  EXPECT_NEAR(earned(rig, provider.peer()), 25000, 1e-3);
  // The provider's commitment is used up: the same receipt again is refused.
  auto again = settle(rig, task_for(rig, provider.peer(), provider.key(), "m", 25000, 1));
  // The first settle() consumed the commitment under tag 1, so an identical receipt cannot be
  // co-signed and counted twice.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "provider rejected receipt: no serve commitment for this receipt nonce");
  // The credit record went to the store under the provider's libp2p id.
  auto rows = protocol::store_read_peer_credit(*store);
  ASSERT_TRUE(rows.has_value());
  // Three receipts from one provider leave one row: the record is replaced as the credit grows,
  // not appended to.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().first, provider.peer());
  auto decoded = protocol::credit_decode(rows->front().second);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_NEAR(decoded->earned, 25000, 1e-3);
  // Each co-signed receipt is kept as proof, under its nonce.
  auto kept = protocol::store_load_reputation(*store);
  ASSERT_TRUE(kept.has_value());
  std::set<protocol::Nonce> want;
  // Nonce 2 belongs here although its receipt raised no credit: the proof is kept for every
  // co-signed receipt, capped or not.
  for (std::uint8_t tag : {1, 2, 3}) {
    protocol::Nonce n;
    n.fill(tag);
    want.insert(n);
  }
  EXPECT_EQ(kept->spent_nonces, want);
}

// The first try meets an empty limiter. When the clock then moves 1000 ms, the second try finds a
// token and is co-signed; when it stands still, the second is refused as well and the exchange
// gives up.
TEST(ConsumerReceipt, ARateLimitedReceiptIsSentOnceMore) {
  for (const bool refills : {true, false}) {
    SCOPED_TRACE(refills ? "the limiter refills" : "still limited");
    fakes::ConsumerRig rig;
    fakes::LogCapture logs("velthorne_agent::consumer");
    ProviderSide provider;
    const std::string consumer = rig.state->node.libp2p_peer_id;
    // The consumer's one token is spent before its receipt arrives.
    ASSERT_TRUE(agent::ratelimit::rate_limiter_acquire(provider.ctx->receipt_limiter, consumer, provider.clock->load()));
    std::atomic<int> seen{0};
    rig.net.peer(provider.peer(), [&](base::BytesView payload) -> Action {
      auto reply = agent::provider::handle_receipt_request(*provider.ctx, payload, consumer);
      // Counts what reached the provider, refused or not, so it shows how often the consumer sent
      // the receipt.
      ++seen;
      // Moved after the reply is made: any earlier and the first try would already be admitted,
      // leaving nothing to retry.
      if (refills) provider.clock->fetch_add(1000);
      return Reply{std::move(reply)};
    });
    agent::serve::Nonce n;
    n.fill(9);
    // With a commitment in place the limiter is the sole reason to refuse. The commitment must
    // also outlive the rate-limited try, or the second would fail with no commitment found.
    agent::provider::record_serve_commitment(provider.ctx->commitments, n, consumer, "m", 10);
    auto r = settle(rig, task_for(rig, provider.peer(), provider.key(), "m", 10, 9));
    EXPECT_EQ(seen.load(), 2);  // one retry, never more
    if (refills) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_DOUBLE_EQ(earned(rig, provider.peer()), 10);
      EXPECT_FALSE(logs.contains("receipt not settled"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "receipt rate limited, retry");
      EXPECT_DOUBLE_EQ(earned(rig, provider.peer()), -1);
      EXPECT_TRUE(logs.contains("receipt not settled after a second try"));
    }
  }
}

// A stream can end on the consumer's side before the provider has recorded
// its commitment; the receipt then finds none. A second try a moment later
// does, and a refusal that stays is not tried a third time.
TEST(ConsumerReceipt, AReceiptThatArrivedBeforeItsCommitmentIsSentOnceMore) {
  // With one refusal the second try is co-signed and 3 tokens are booked; with two, the exchange
  // ends in an error and no ledger appears. Both cases send exactly two receipts.
  for (const int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    fakes::ConsumerRig rig;
    fakes::ModelProvider provider({});
    provider.on_receipt([refusals](const protocol::Receipt&, int nth) -> std::optional<Action> {
      // nth counts from 1. Returning nothing hands the receipt to the fake's own handling.
      if (nth > refusals) return std::nullopt;  // co-signs
      // Status byte 0x01 marks a refusal and the rest is its reason. The wording matters: this
      // reason earns a second try, while the plain "no" in the next test is final after one.
      base::Bytes out{0x01};
      const std::string text = "no serve commitment for this receipt nonce";
      out.insert(out.end(), text.begin(), text.end());
      return Reply{out};
    });
    rig.net.peer("p2p-a", provider.script());
    auto r = settle(rig, task_for(rig, "p2p-a", provider.key().public_key().bytes, "m", 3, 5));
    EXPECT_EQ(provider.receipts().size(), 2u);
    EXPECT_EQ(r.has_value(), refusals == 1);
    EXPECT_DOUBLE_EQ(earned(rig, "p2p-a"), refusals == 1 ? 3 : -1);
  }
}

// Runs one exchange per kind of answer. The first byte decides how a reply is read: 0x00 is
// followed by a 64-byte co-signature, 0x01 by a reason, and anything else, or no byte at all, is
// malformed.
TEST(ConsumerReceipt, AnswersThatBookNoCredit) {
  struct Case {
    const char* name;
    std::function<Action(fakes::ModelProvider&, const protocol::Receipt&)> answer;
    std::optional<std::string> error;  // nothing: credited
  };
  // The provider signs the receipt together with the consumer's signature, so its co-signature
  // cannot be moved to a receipt signed differently.
  auto cosig = [](fakes::ModelProvider& p, const protocol::Receipt& r) {
    return p.key().sign(protocol::receipt_cosigning_bytes(r, r.consumer_sig));
  };
  // In the first case 0xFF is not valid UTF-8, so it comes out as the replacement character, EF BF
  // BD, and the error stays printable text.
  const std::vector<Case> cases = {
      {"a refusal", [](auto&, const auto&) -> Action { return Reply{{0x01, 'n', 'o', 0xFF}}; },
       "provider rejected receipt: no\xEF\xBF\xBD"},
      {"an empty reply", [](auto&, const auto&) -> Action { return Reply{{}}; }, "receipt response malformed"},
      {"an unknown status", [](auto&, const auto&) -> Action { return Reply{{0x02, 1, 2}}; },
       "receipt response malformed"},
      {"another Error frame in the buffered form",
       [](auto&, const auto&) -> Action { return Reply{agent::serve::error_body("unsupported method")}; },
       "receipt response malformed"},
      {"a short co-signature", [](auto&, const auto&) -> Action { return Reply{{0x00, 1, 2, 3}}; },
       "signature must be 64 bytes"},
      {"a co-signature by another key",
       [](auto&, const protocol::Receipt& r) -> Action {
         // The bytes signed and the length are right and only the key is wrong, so the reply gets
         // past the length check and fails at verification.
         auto other = p2p::Ed25519KeyPair::generate();
         const auto sig = other.sign(protocol::receipt_cosigning_bytes(r, r.consumer_sig));
         base::Bytes out{0x00};
         out.insert(out.end(), sig.begin(), sig.end());
         return Reply{out};
       },
       "receipt rejected: bad_provider_sig"},
      {"extra bytes after the co-signature are ignored",
       [&](fakes::ModelProvider& p, const protocol::Receipt& r) -> Action {
         const auto sig = cosig(p, r);
         base::Bytes out{0x00};
         out.insert(out.end(), sig.begin(), sig.end());
         // The reply is 1 + 64 + 6 bytes long; the co-signature is taken from the 64 after the
         // status byte and still verifies, so the credit is booked.
         out.insert(out.end(), 6, 0xAB);
         return Reply{out};
       },
       std::nullopt},
      {"silence", [](auto&, const auto&) -> Action { return fakes::Hold{}; },
       "proxy_forward timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ConsumerRig rig;
    fakes::ModelProvider provider({});
    provider.on_receipt([&](const protocol::Receipt& r, int) -> std::optional<Action> { return c.answer(provider, r); });
    rig.net.peer("p2p-a", provider.script());
    protocol::Ed25519PublicKey key = provider.key().public_key().bytes;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = settle(rig, task_for(rig, "p2p-a", key, "m", 12, 4));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_DOUBLE_EQ(earned(rig, "p2p-a"), -1);
    } else {
      EXPECT_TRUE(r) << r.error();
      EXPECT_DOUBLE_EQ(earned(rig, "p2p-a"), 12);
    }
    // Silence is the slow case, ending at the 300 ms timeout. The bound shows that no answer
    // leaves the exchange waiting much beyond that.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // What the provider received is the receipt the consumer signed.
    const auto received = provider.receipts();
    // A single receipt in every case: none of these answers, the timeout included, is a reason to
    // send again.
    ASSERT_EQ(received.size(), 1u);
    const auto& got = received.front();
    EXPECT_EQ(got.model, "m");
    EXPECT_EQ(got.tokens, 12u);
    EXPECT_EQ(got.provider_key, key);
    // Verified with the key the receipt itself carries, over the bytes that were signed, so a
    // field altered on the way would show here.
    EXPECT_TRUE(protocol::ed25519_verify(got.consumer_key, protocol::receipt_signing_bytes(got), got.consumer_sig));
  }
}

// Codes 4, 5 and 6 have reasons of their own, while 1, 3 and 7 share one text.
TEST(ConsumerReceipt, ReasonTexts) {
  const std::pair<std::uint8_t, const char*> rows[] = {
      {1, "receipt rejected: unsupported_sig_alg"}, {3, "receipt rejected: unsupported_sig_alg"},
      {4, "receipt rejected: bad_consumer_sig"},    {5, "receipt rejected: bad_provider_sig"},
      {6, "receipt rejected: replayed_nonce"},      {7, "receipt rejected: unsupported_sig_alg"},
  };
  for (const auto& [code, text] : rows) EXPECT_EQ(agent::consumer::receipt_error_text(code), text);
}

}  // namespace
