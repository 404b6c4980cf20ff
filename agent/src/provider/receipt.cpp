/*
 * Decodes a consumer's signed usage receipt, checks it against what this provider recorded when it
 * served, co-signs it and books the tokens. handle_receipt_request drives the path:
 * exchange_receipt parses, verifies and signs, ledger_receipt stores the result, and credit,
 * metrics and the served row follow from what the store said. The commitment table, shared between
 * workers, lets one serve back one receipt: the entry is taken before signing and put back if
 * signing fails. Credit must be booked after the ledger step, because a replayed nonce may not be
 * charged again.
 */
#include "agent/src/provider/receipt.hpp"

#include <cstring>

#include "agent/src/provider/context.hpp"
#include "agent/src/serve/formats.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/credit.hpp"
#include "agent/src/provider/log.hpp"

namespace agent::provider {
namespace {

// Reads n little-endian bytes, n at most 8: the bytes 34 12 (hex) give 0x1234. Each byte is
// widened to 64 bits before the shift, since shifting a plain int by 32 or more is undefined.
std::uint64_t get_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// Leaves `receipt` empty, which is how handle_receipt_request tells a refusal from a co-signed
// receipt.
ReceiptExchange refuse(std::string_view text) {
  ReceiptExchange out;
  out.reply = serve::receipt_refusal(text);
  return out;
}

// Where a byte string stops being UTF-8.
std::size_t utf8_valid_up_to(std::string_view s) {
  // Steps one scalar at a time; a length of 0 marks a malformed sequence and its offset is
  // returned. A result equal to the size means the whole string is valid, so an empty string
  // passes.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = base::utf8::scalar_len(s, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}


}  // namespace

base::Result<protocol::Ed25519Signature, std::string> signature_from_slice(base::BytesView bytes) {
  if (bytes.size() != 64) return base::err(std::string("signature must be 64 bytes"));
  protocol::Ed25519Signature s;
  std::memcpy(s.data(), bytes.data(), 64);
  return s;
}

// With now = 1,000,000, t may run from 700,000 to 1,060,000, both ends included. The min() makes
// the ahead distance 0 for a past t, and the first guard keeps a clock below 300,000 from
// wrapping. Every refusal returns before the erase, so the entry stays for another try.
base::Result<ServeCommitment, std::string> check_receipt_against_commitment(
    CommitmentMap& table, const serve::Nonce& nonce, std::string_view model, std::uint64_t tokens,
    std::uint64_t t, std::uint64_t now, std::string_view sender) {
  // Written without a subtraction that could wrap: t + 300000 < now, t > now + 60000.
  if ((now > kReceiptMaxAgeMs && t < now - kReceiptMaxAgeMs) || t - std::min(t, now) > kReceiptMaxAheadMs) {
    return base::err(std::string("receipt timestamp outside freshness window"));
  }
  sweep_commitments(table, now);
  ServeCommitment* c = table.get(nonce);
  if (c == nullptr) return base::err(std::string("no serve commitment for this receipt nonce"));
  if (c->owner != sender) return base::err(std::string("receipt sender is not the peer that was served"));
  if (c->model != model) return base::err(std::string("receipt model does not match the served model"));
  if (tokens > c->tokens) return base::err(std::string("receipt tokens exceed tokens actually served"));
  // Moved out before the erase, which destroys the entry `c` points to.
  ServeCommitment taken = std::move(*c);
  table.erase(nonce);
  return taken;
}

ReceiptExchange exchange_receipt(base::BytesView payload, std::string_view sender, const SignFn& sign,
                                 base::BytesView own_key, CommitmentTable& commitments, std::uint64_t now_ms) {
  if (payload.empty() || payload[0] != static_cast<std::uint8_t>(serve::MessageKind::kReceiptExchange)) {
    return refuse(serve::kUnsupportedMethod);
  }
  // Has to come before the fixed-offset reads below, the last of which ends at byte 162.
  if (payload.size() < kReceiptFixedLen) return refuse("receipt request truncated");
  const std::uint8_t* p = payload.data();
  const std::size_t model_len = get_le(p + 161, 2);
  // The length must match exactly, so trailing bytes are refused as well as missing ones: a 5-byte
  // model name needs a payload of 168 bytes.
  if (payload.size() != kReceiptFixedLen + model_len) return refuse("receipt request length mismatch");
  const std::string model(reinterpret_cast<const char*>(p + kReceiptFixedLen), model_len);
  if (const std::size_t ok = utf8_valid_up_to(model); ok != model.size()) {
    return refuse("receipt model utf8: invalid UTF-8 at byte " + std::to_string(ok));
  }
  protocol::ReceiptNonce nonce;
  std::memcpy(nonce.data(), p + 65, 16);
  // Behind the kind byte lie two 32-byte keys at 1 and 33, the nonce at 65, eight-byte integers at
  // 81 and 89, the consumer's signature at 97 and the model length at 161.
  auto built = protocol::receipt_new(payload.subspan(1, 32), payload.subspan(33, 32), model, get_le(p + 81, 8), nonce,
                                     get_le(p + 89, 8));
  if (!built) return refuse(built.error().message);
  protocol::Receipt r = std::move(*built);
  std::memcpy(r.consumer_sig.data(), p + 97, 64);

  // A node without an identity passes an empty own_key, so the size test refuses its receipts
  // here, before memcmp could read past the end.
  if (own_key.size() != 32 || std::memcmp(own_key.data(), r.provider_key.data(), 32) != 0) {
    return refuse("receipt names a different provider");
  }
  // The consumer's signature before anything is used up: a forged receipt
  // must not cost the real one its commitment.
  if (!protocol::ed25519_verify(r.consumer_key, protocol::receipt_signing_bytes(r), r.consumer_sig)) {
    return refuse("BadConsumerSig");
  }

  // Check and removal happen under one lock, so of two workers holding the same receipt the second
  // finds no commitment. The inner scope releases the lock before signing, and `restore` can then
  // take it again without deadlock.
  ServeCommitment taken;
  {
    auto table = commitments.lock();
    auto checked = check_receipt_against_commitment(*table, r.nonce, r.model, r.tokens, r.timestamp_ms, now_ms, sender);
    if (!checked) return refuse(checked.error());
    taken = std::move(*checked);
  }
  auto restore = [&] { commitments.lock()->insert_or_assign(r.nonce, taken); };

  // A signer that returns nothing becomes an empty view, which signature_from_slice turns into the
  // ordinary length error, so both failures share one path.
  const auto signed_bytes = sign(protocol::receipt_cosigning_bytes(r, r.consumer_sig));
  auto cosig = signature_from_slice(signed_bytes ? base::BytesView(*signed_bytes) : base::BytesView());
  if (!cosig) {
    restore();
    return refuse(cosig.error());
  }
  r.provider_sig = *cosig;
  if (auto v = protocol::receipt_verify(r); !v) {
    restore();
    return refuse(v.error().debug_string());
  }
  // One status byte plus the 64-byte co-signature makes 65. The signature is copied out before `r`
  // is moved away.
  ReceiptExchange out;
  out.reply.reserve(65);
  out.reply.push_back(0x00);
  out.reply.insert(out.reply.end(), r.provider_sig.begin(), r.provider_sig.end());
  out.receipt = std::move(r);
  return out;
}

// The store call has three outcomes: an error is kFailed, false means the nonce was already spent,
// and true means the receipt was written.
Ledgered ledger_receipt(const std::optional<protocol::Store>& store, const std::optional<protocol::Receipt>& receipt,
                        const Say& say) {
  if (!store || !receipt) return Ledgered::kNoStore;
  auto r = protocol::store_record_receipt(*store, *receipt);
  if (!r) {
    const std::string why = r.error().to_string();
    say("ledger error (receipt not persisted): " + why);
    log()->warn("receipt not stored, credit booked in memory only: {} tokens={} model={}", why, receipt->tokens,
                receipt->model);
    return Ledgered::kFailed;
  }
  if (!*r) {
    say("receipt replay ignored (nonce already spent)");
    return Ledgered::kReplay;
  }
  say("ledgered receipt (" + std::to_string(receipt->tokens) + " tokens)");
  return Ledgered::kStored;
}

// The limiter runs before any parsing or signature check, and its refusal is an error body rather
// than the 0x01 receipt form.
base::Bytes handle_receipt_request(ProviderContext& ctx, base::BytesView payload, std::string_view sender) {
  if (!ratelimit::rate_limiter_acquire(ctx.receipt_limiter, sender, ctx.now_ms())) {
    return serve::error_body(serve::kReceiptRateLimited);
  }
  base::Bytes own_key;
  SignFn sign = [](base::BytesView) { return std::optional<protocol::Ed25519Signature>{}; };
  if (ctx.node.identity) {
    const auto& pk = ctx.node.identity->keypair.public_key().bytes;
    own_key.assign(pk.begin(), pk.end());
    // Captures the identity handle by copy, so the signer does not refer back to the context.
    sign = [id = ctx.node.identity](base::BytesView msg) {
      return std::optional<protocol::Ed25519Signature>(id->keypair.sign(msg));
    };
  }
  auto ex = exchange_receipt(payload, sender, sign, own_key, ctx.commitments, ctx.now_ms());
  const Ledgered kept = ledger_receipt(ctx.store, ex.receipt, ctx.say);
  // Needed besides `kept`, because kNoStore is also returned when the exchange was refused and
  // there is no receipt.
  if (!ex.receipt) return std::move(ex.reply);
  // A replayed nonce was booked when it was first stored. A receipt the
  // ledger could not write is still the consumer's debt: a failing store
  // must not serve its consumers for free, so the credit is booked; only the
  // counter and the served row stay with what the ledger kept.
  if (kept == Ledgered::kReplay) return std::move(ex.reply);
  // True for kNoStore as well, so a provider without a store still counts its receipts in the
  // metrics.
  const bool ledgered = kept != Ledgered::kFailed;

  const protocol::Receipt& rc = *ex.receipt;
  const std::uint64_t now = ctx.now_ms();
  const std::string consumer = protocol::libp2p_peer_id_text(rc.consumer_key);
  std::optional<base::Bytes> blob;
  {
    std::lock_guard<std::mutex> lock(ctx.credit_mu);
    // try_emplace leaves an existing account untouched. Decay is brought up to now before the new
    // tokens are added, so they are not decayed for time before they were booked.
    auto [it, fresh] = ctx.credit.try_emplace(consumer, protocol::credit_new(now));
    protocol::credit_decay(it->second, now);
    protocol::credit_add_spent(it->second, rc.tokens);
    auto enc = protocol::credit_encode(it->second);
    if (enc) {
      blob = std::move(*enc);
    } else {
      ctx.say("credit persist failed: " + enc.error().message);
    }
  }
  // A failed write is only reported: the balance in memory stands and the consumer still gets its
  // co-signature.
  if (blob && ctx.store) {
    if (auto w = protocol::store_put_peer_credit(*ctx.store, consumer, *blob); !w) {
      ctx.say("credit persist failed: " + w.error().to_string());
    }
  }
  if (!ledgered) return std::move(ex.reply);
  if (ctx.metrics) {
    ctx.metrics->receipts_ledgered.fetch_add(1);
    ctx.metrics->record_event(now, metrics::kEventServed, rc.model, sender, rc.tokens);
  }
  if (ctx.store) {
    auto row = protocol::store_ledger_append(*ctx.store,
                                             protocol::LedgerRow{"served", rc.model, std::string(sender), now, rc.tokens});
    if (!row) log()->warn("served row not written: {} tokens={} model={}", row.error().to_string(), rc.tokens, rc.model);
  }
  return std::move(ex.reply);
}

}  // namespace agent::provider
