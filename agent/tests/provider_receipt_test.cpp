// The provider's receipt exchange: every refusal leaves the serve's
// commitment for a corrected receipt (a forged signature or a stranger's
// receipt must not burn it), the freshness window, and a co-signed receipt
// kept in the ledger with its credit, row and metrics.
#include <gtest/gtest.h>

#include "agent/src/provider/context.hpp"
#include "agent/src/provider/receipt.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/log_capture.hpp"
#include "agent/tests/fakes/provider_node.hpp"
#include "agent/tests/fakes/provider_rig.hpp"
#include "agent/tests/fakes/receipts.hpp"
#include "agent/tests/fakes/scripted_engine.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/tests/store_test_util.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

// Every test uses this one instant, in milliseconds, as the context's time, the commitment's time
// and the receipt's default timestamp, so freshness passes unless a test shifts the timestamp
// itself.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// One provider with a real ledger file, plus the peers that talk to it. Member order matters: the
// identities and db are built from dir, and node takes provider, so those must be declared first.
struct Rig {
  fakes::TempDir dir{"receipt"};
  network::IdentityPtr provider = fakes::make_identity(dir.path.string());
  network::IdentityPtr consumer = fakes::make_identity(dir.path.string());
  network::IdentityPtr other = fakes::make_identity(dir.path.string());
  fakes::RecordingNode node{provider};
  ContextPtr ctx;
  std::vector<std::string> lines;
  std::string db = (dir.path / "ledger.db").string();
  protocol::ReceiptNonce nonce{};

  Rig() {
    ctx = fakes::scripted_context(node, std::make_shared<fakes::ScriptedEngine>(), kNow);
    auto store = protocol::open_ledger_store(db);
    if (!store) throw std::runtime_error(store.error().to_string());
    ctx->store = *store;
    // The callback keeps a pointer to this Rig, so the context must not speak once the Rig is
    // gone. The collected lines are what the tests search for operator messages.
    ctx->say = [this](std::string_view l) { lines.emplace_back(l); };
    nonce.fill(7);
  }
  std::string consumer_peer() const { return consumer->peer_id.to_string(); }
  // Stands in for a finished serve. The default of 12 tokens sits above the 10 that fields()
  // claims, so a default receipt is within the limit.
  void commit(std::uint64_t tokens = 12) { ctx->commitments.record(nonce, consumer_peer(), "m", tokens, kNow); }
  bool committed() { return ctx->commitments.lock()->count(nonce) == 1; }
  fakes::ReceiptFields fields(std::uint64_t tokens = 10) const {
    return fakes::ReceiptFields{fakes::key_of(*provider), "m", tokens, nonce, kNow};
  }
  // Goes through the full handler, including rate limiting and ledgering. Only the signing-failure
  // test calls exchange_receipt directly, because it has to supply its own signer.
  base::Bytes send(const base::Bytes& payload, const std::string& sender) {
    return handle_receipt_request(*ctx, payload, sender);
  }
};

// A refusal is the byte 0x01 followed by plain text. Anything else, an empty reply included,
// becomes a marker that equals none of the expected texts, so the comparison fails with a readable
// message instead of reading past the end.
std::string refusal(const base::Bytes& reply) {
  if (reply.empty() || reply[0] != 0x01) return "<not a refusal>";
  return std::string(reply.begin() + 1, reply.end());
}

TEST(ProviderReceipt, RefusalsLeaveTheCommitment) {
  Rig rig;
  rig.commit();
  const auto good = fakes::receipt_payload(*rig.consumer, rig.fields());
  // The change is made before the payload is built, so the consumer signs the altered fields and
  // the refusal comes from the field under test rather than from a stale signature.
  auto with = [&](auto change) {
    auto f = rig.fields();
    change(f);
    return fakes::receipt_payload(*rig.consumer, f);
  };
  // 0xff never occurs in UTF-8. It follows the valid 'm' at index 0, hence "byte 1" in the
  // expected text.
  base::Bytes bad_utf8 = with([](fakes::ReceiptFields& f) { f.model = "m\xff"; });
  base::Bytes zero_consumer = good;
  // Bytes 33 to 64 of the payload hold the consumer's 32-byte key. They are overwritten after
  // signing, so the signature no longer fits either; the expected text requires the key to be
  // reported first.
  std::fill(zero_consumer.begin() + 33, zero_consumer.begin() + 65, 0);
  struct Case {
    std::string what;
    base::Bytes payload;
    std::string sender;
    std::string text;
  };
  const std::string me = rig.consumer_peer();
  const std::vector<Case> cases{
      {"162 bytes", base::Bytes(good.begin(), good.begin() + 162), me, "receipt request truncated"},
      {"one byte extra", [&] { auto p = good; p.push_back(0); return p; }(), me, "receipt request length mismatch"},
      {"model not UTF-8", bad_utf8, me, "receipt model utf8: invalid UTF-8 at byte 1"},
      {"empty model", with([](fakes::ReceiptFields& f) { f.model.clear(); }), me,
       "receipt model does not match the served model"},
      {"consumer key off the curve", zero_consumer, me,
       "invalid consumer public key: not a valid Ed25519 point"},
      {"another provider's key",
       with([&](fakes::ReceiptFields& f) { f.provider_key = fakes::key_of(*rig.other); }), me,
       "receipt names a different provider"},
      {"bad consumer signature", fakes::receipt_payload(*rig.consumer, rig.fields(), true), me, "BadConsumerSig"},
      {"more tokens than served", with([](fakes::ReceiptFields& f) { f.tokens = 13; }), me,
       "receipt tokens exceed tokens actually served"},
      {"another model", with([](fakes::ReceiptFields& f) { f.model = "n"; }), me,
       "receipt model does not match the served model"},
      {"sent by a peer that was not served", good, rig.other->peer_id.to_string(),
       "receipt sender is not the peer that was served"},
      {"unknown nonce", with([](fakes::ReceiptFields& f) { f.nonce.fill(9); }), me,
       "no serve commitment for this receipt nonce"},
  };
  // All cases share one commitment. If a refusal consumed it, that case's second check would fail,
  // and later cases could be refused for a missing commitment instead of their own reason.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(rig.send(c.payload, c.sender)), c.text) << c.what;
    EXPECT_TRUE(rig.committed()) << c.what;
  }
  // A receipt signed by another key over the same fields is not the consumer's.
  auto forged = good;
  const auto other_sig = fakes::receipt_payload(*rig.other, rig.fields());
  // The consumer's signature occupies bytes 97 to 160, 64 in all. Only those are replaced, so the
  // payload still names the real consumer's key.
  std::copy(other_sig.begin() + 97, other_sig.begin() + 161, forged.begin() + 97);
  EXPECT_EQ(refusal(rig.send(forged, me)), "BadConsumerSig");
  EXPECT_TRUE(rig.committed());

  // The corrected receipt is co-signed once; the commitment is then gone.
  const auto ok = rig.send(fakes::receipt_payload(*rig.consumer, rig.fields(12)), me);
  // A success is the status byte 0x00 plus a 64-byte signature, 65 in total. The receipt claimed
  // 12 tokens against 12 committed, so the limit is inclusive: 12 passes where 13 was refused
  // above.
  ASSERT_EQ(ok.size(), 65u);
  EXPECT_EQ(ok[0], 0x00);
  EXPECT_FALSE(rig.committed());
  // This payload is itself valid; it is refused purely because the previous exchange used up the
  // commitment.
  EXPECT_EQ(refusal(rig.send(good, me)), "no serve commitment for this receipt nonce");
}

// Both edges are inclusive: a receipt may be up to 300,000 ms old or up to 60,000 ms ahead of the
// provider's clock, and one millisecond more is refused.
TEST(ProviderReceipt, FreshnessWindow) {
  struct Case {
    std::int64_t offset;
    bool accepted;
  };
  for (const Case c : {Case{-300'000, true}, Case{-300'001, false}, Case{60'000, true}, Case{60'001, false}}) {
    // A new Rig per offset keeps the cases apart, since an accepted receipt consumes its
    // commitment and spends its nonce.
    Rig rig;
    rig.commit();
    auto f = rig.fields();
    // The sum is done in signed arithmetic because offsets can be negative: -300,000 gives
    // 1,699,999,700,000.
    f.timestamp_ms = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + c.offset);
    const auto reply = rig.send(fakes::receipt_payload(*rig.consumer, f), rig.consumer_peer());
    if (c.accepted) {
      EXPECT_EQ(reply.size(), 65u) << c.offset;
    } else {
      EXPECT_EQ(refusal(reply), "receipt timestamp outside freshness window") << c.offset;
      EXPECT_TRUE(rig.committed());
    }
  }
}

TEST(ProviderReceipt, CoSignedReceiptIsLedgeredWithCreditRowAndMetrics) {
  Rig rig;
  rig.commit();
  const auto reply = rig.send(fakes::receipt_payload(*rig.consumer, rig.fields(10)), rig.consumer_peer());
  ASSERT_EQ(reply.size(), 65u);
  ASSERT_EQ(reply[0], 0x00);

  // The co-signature verifies with the provider's key over the co-signing bytes.
  auto r = *protocol::receipt_new(fakes::key_of(*rig.provider), fakes::key_of(*rig.consumer), "m", 10, rig.nonce, kNow);
  // Ed25519 signatures are deterministic, so rebuilding the payload from the same fields yields
  // the very signature that was sent. The byte-for-byte comparison with the stored receipt below
  // depends on this.
  const auto p = fakes::receipt_payload(*rig.consumer, rig.fields(10));
  std::copy(p.begin() + 97, p.begin() + 161, r.consumer_sig.begin());
  // Skips the status byte; the remaining 64 bytes are the provider's signature.
  std::copy(reply.begin() + 1, reply.end(), r.provider_sig.begin());
  EXPECT_TRUE(protocol::receipt_verify(r).has_value());

  // A separate connection to the same file, so the checks see what was actually written rather
  // than what the context's store reports.
  protocol::testing::RawDb raw(rig.db);
  ASSERT_TRUE(raw.ok());
  const auto receipts = raw.rows("SELECT key, value FROM receipts");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].second, protocol::receipt_encode(r));
  EXPECT_EQ(raw.rows("SELECT key, value FROM nonces").size(), 1u);
  EXPECT_NE(std::find(rig.lines.begin(), rig.lines.end(), "ledgered receipt (10 tokens)"), rig.lines.end());

  // Booked against the consumer's key: in memory, in the store, as a row.
  {
    // The block releases the mutex before the test goes on to send another receipt through the
    // handler.
    std::lock_guard<std::mutex> lock(rig.ctx->credit_mu);
    ASSERT_EQ(rig.ctx->credit.count(rig.consumer_peer()), 1u);
    EXPECT_DOUBLE_EQ(rig.ctx->credit[rig.consumer_peer()].spent, 10.0);
  }
  std::map<std::string, protocol::CreditLedger> stored;
  ASSERT_TRUE(protocol::store_load_credits(*rig.ctx->store, stored).has_value());
  EXPECT_DOUBLE_EQ(stored[rig.consumer_peer()].spent, 10.0);
  const auto rows = protocol::store_recent_ledger_rows(*rig.ctx->store);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0], (protocol::LedgerRow{"served", "m", rig.consumer_peer(), kNow, 10}));
  const auto snap = rig.ctx->metrics->metrics_snapshot();
  EXPECT_EQ(snap.receipts_ledgered, 1u);
  ASSERT_EQ(snap.recent.size(), 1u);
  EXPECT_EQ(snap.recent[0].counterparty, rig.consumer_peer());

  // A second serve under the same nonce: co-signed, but the ledger keeps the first.
  rig.commit();
  // Claims 3 tokens instead of 10 so that a replay which got through would show: the stored bytes
  // would differ, or the credit would read 13.
  EXPECT_EQ(rig.send(fakes::receipt_payload(*rig.consumer, rig.fields(3)), rig.consumer_peer()).size(), 65u);
  EXPECT_EQ(rig.lines.back(), "receipt replay ignored (nonce already spent)");
  EXPECT_EQ(raw.rows("SELECT key, value FROM receipts")[0].second, protocol::receipt_encode(r));
  // ... and books nothing more: the replay is not counted, credited or rowed.
  EXPECT_EQ(rig.ctx->metrics->metrics_snapshot().receipts_ledgered, 1u);
  {
    std::lock_guard<std::mutex> lock(rig.ctx->credit_mu);
    EXPECT_DOUBLE_EQ(rig.ctx->credit[rig.consumer_peer()].spent, 10.0);
  }
  EXPECT_EQ(protocol::store_recent_ledger_rows(*rig.ctx->store)->size(), 1u);
}

// A receipt the ledger could not keep is co-signed (the consumer did nothing
// wrong) and its credit is booked, so a failing store serves nobody for free;
// the ledger counter and the served row count only what the ledger kept, and
// the failure is a WARN with its reason.
TEST(ProviderReceipt, AReceiptThatCouldNotBeWrittenIsBookedButNotCounted) {
  Rig rig;
  fakes::LogCapture log("velthorne_agent::provider");
  {
    protocol::testing::RawDb raw(rig.db);
    // The context's store is already open, so the failure appears when the receipt is written, not
    // on opening. Only this table goes; the credit and row tables stay usable.
    ASSERT_TRUE(raw.exec("DROP TABLE receipts"));
  }
  rig.commit();
  const auto reply = rig.send(fakes::receipt_payload(*rig.consumer, rig.fields(10)), rig.consumer_peer());
  ASSERT_EQ(reply.size(), 65u);
  EXPECT_EQ(reply[0], 0x00);
  EXPECT_NE(std::find_if(rig.lines.begin(), rig.lines.end(),
                         [](const std::string& l) { return l.rfind("ledger error (receipt not persisted): store error: ", 0) == 0; }),
            rig.lines.end());
  bool warned = false;
  // Matches the start of the line and the reason separately, leaving whatever stands between them
  // free to change.
  for (const auto& l : log.lines()) warned = warned || (l.rfind("warning receipt not stored", 0) == 0 && l.find("store error: ") != std::string::npos);
  EXPECT_TRUE(warned);
  {
    std::lock_guard<std::mutex> lock(rig.ctx->credit_mu);
    ASSERT_EQ(rig.ctx->credit.count(rig.consumer_peer()), 1u);
    EXPECT_DOUBLE_EQ(rig.ctx->credit[rig.consumer_peer()].spent, 10.0);
  }
  const auto snap = rig.ctx->metrics->metrics_snapshot();
  EXPECT_EQ(snap.receipts_ledgered, 0u);
  EXPECT_TRUE(snap.recent.empty());
  EXPECT_TRUE(protocol::store_recent_ledger_rows(*rig.ctx->store)->empty());
}

TEST(ProviderReceipt, SigningFailureRestoresTheCommitment) {
  Rig rig;
  rig.commit();
  const auto own = fakes::key_of(*rig.provider);
  // The signer returns no signature, which fails the exchange at its last step. The key view
  // points into own, which must therefore outlive the call.
  auto ex = exchange_receipt(fakes::receipt_payload(*rig.consumer, rig.fields()), rig.consumer_peer(),
                             [](base::BytesView) { return std::optional<protocol::Ed25519Signature>{}; },
                             base::BytesView(own.data(), own.size()), rig.ctx->commitments, kNow);
  EXPECT_EQ(refusal(ex.reply), "signature must be 64 bytes");
  // With no receipt in the result, the caller has nothing to ledger or credit.
  EXPECT_FALSE(ex.receipt.has_value());
  EXPECT_TRUE(rig.committed());
}

TEST(ProviderReceipt, RateLimitedSenderGetsTheBufferedBody) {
  Rig rig;
  const auto payload = fakes::receipt_payload(*rig.consumer, rig.fields());
  // No commitment is recorded, so these requests are all refused, yet they still use up the
  // sender's allowance.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rig.send(payload, "flood")[0], 0x01);  // the burst
  const auto limited = rig.send(payload, "flood");
  EXPECT_EQ(limited, serve::error_body("receipt rate limited, retry"));
  // The text has 27 characters, so this body carries five more bytes around it, unlike the single
  // leading byte of other refusals. That is why refusal() is not used to read it.
  EXPECT_EQ(limited.size(), 32u);
  EXPECT_EQ(rig.send(payload, "calm")[0], 0x01);  // per sender
}

}  // namespace
}  // namespace agent::provider
