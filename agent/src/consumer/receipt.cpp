/*
 * Settles the usage receipt for an answer another provider gave: build and sign it, send it, read
 * the reply, verify both signatures, then book the credit and store the proof. The order matters,
 * since nothing is credited until the co-signed receipt has verified. The payload and reply
 * helpers are pure byte work; the state they lead to is the credit table, changed under its own
 * mutex. Once the credit is booked in memory, a failed store write is only logged.
 */
#include "agent/src/consumer/receipt.hpp"

#include <algorithm>

#include "agent/src/serve/formats.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "network/src/event_loop/clock.hpp"
#include "agent/src/consumer/log.hpp"

namespace agent::consumer {
namespace {


// Compared with the provider's refusal text as a whole; a refusal worded otherwise counts as final
// and is not sent again.
constexpr std::string_view kNoCommitmentYet = "no serve commitment for this receipt nonce";

// Least significant byte first whatever the host's byte order: 258 becomes 02 01 and six zero
// bytes.
void put_u64(base::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// A claim of 500 for a 100-byte answer with a maximum of 256 gives a cap of min(116, 256), so 116
// is signed. A claim below the cap passes unchanged.
std::uint64_t cosignable_tokens(std::uint64_t claimed, std::optional<std::uint32_t> max_tokens,
                                std::uint64_t answer_bytes) {
  // Saturates instead of wrapping; a wrapped sum would turn a huge answer into a tiny cap.
  std::uint64_t cap = answer_bytes > UINT64_MAX - kReceiptTokenSlack ? UINT64_MAX : answer_bytes + kReceiptTokenSlack;
  if (max_tokens) cap = std::min<std::uint64_t>(cap, *max_tokens);
  return std::min(claimed, cap);
}

std::string receipt_error_text(std::uint8_t code) {
  const char* reason = "unsupported_sig_alg";
  if (code == 4) reason = "bad_consumer_sig";
  if (code == 5) reason = "bad_provider_sig";
  if (code == 6) reason = "replayed_nonce";
  return std::string("receipt rejected: ") + reason;
}

base::Result<base::Bytes, std::string> receipt_request_payload(const protocol::Receipt& r) {
  // The length travels in two bytes, so a longer model would be cut to a wrong length on the wire.
  if (r.model.size() > 0xFFFF) return base::err(std::string("receipt model longer than 65535 bytes"));
  base::Bytes out;
  // Room for the fixed fields plus the model; it only spares reallocations and does not shape the
  // payload.
  out.reserve(163 + r.model.size());
  out.push_back(static_cast<std::uint8_t>(serve::MessageKind::kReceiptExchange));
  out.insert(out.end(), r.provider_key.begin(), r.provider_key.end());
  out.insert(out.end(), r.consumer_key.begin(), r.consumer_key.end());
  out.insert(out.end(), r.nonce.begin(), r.nonce.end());
  put_u64(out, r.tokens);
  put_u64(out, r.timestamp_ms);
  out.insert(out.end(), r.consumer_sig.begin(), r.consumer_sig.end());
  // Low byte first, as in put_u64: a model of 300 bytes is written as 2C 01.
  out.push_back(static_cast<std::uint8_t>(r.model.size()));
  out.push_back(static_cast<std::uint8_t>(r.model.size() >> 8));
  out.insert(out.end(), r.model.begin(), r.model.end());
  return out;
}

// The first byte picks the form: 0x00 a signature, 0x01 a refusal text, anything else is tried as
// a buffered body. An empty reply is turned away first, because the code then reads byte 0.
base::Result<ReceiptReply, std::string> parse_receipt_reply(base::BytesView reply) {
  if (reply.empty()) return base::err(std::string("receipt response malformed"));
  if (reply[0] == 0x00) {
    // One status byte plus 64 signature bytes; bytes after the 65th are ignored.
    if (reply.size() < 65) return base::err(std::string("signature must be 64 bytes"));
    ReceiptCosigned c;
    std::copy(reply.begin() + 1, reply.begin() + 65, c.signature.begin());
    return ReceiptReply(c);
  }
  if (reply[0] == 0x01) {
    std::string text = base::utf8::lossy(base::as_chars(reply.subspan(1)));
    // Overload is told apart from other refusals because the caller retries it, while most refusal
    // texts end the exchange.
    if (text == serve::kProviderOverloaded) return ReceiptReply(ReceiptOverloaded{});
    return ReceiptReply(ReceiptRefused{std::move(text)});
  }
  // The provider's limiter answers in the buffered-body form (first byte 0x1C,
  // the low byte of the frame's length), not with a status byte; so did the
  // overload refusal of earlier providers.
  auto chunks = serve::decode_serve_response(reply);
  // Only a body of exactly one chunk can be one of the known refusals; other bodies fall through
  // to the malformed error.
  if (chunks && chunks->size() == 1) {
    const auto* e = std::get_if<serve::ErrorChunk>(&chunks->front());
    if (e != nullptr && e->text == serve::kReceiptRateLimited) return ReceiptReply(ReceiptRateLimited{});
    if (e != nullptr && e->text == serve::kProviderOverloaded) return ReceiptReply(ReceiptOverloaded{});
  }
  return base::err(std::string("receipt response malformed"));
}

base::Result<base::Bytes, base::Error> credit_provider(CreditTable& table, const std::string& provider,
                                                       const std::string& model, std::uint64_t tokens,
                                                       std::uint64_t now_ms) {
  // Held through the encoding, so the returned blob matches the ledger as this call left it.
  std::lock_guard<std::mutex> lock(table.mu);
  // An existing ledger is kept; the fresh one is used only for a provider's first credit.
  auto& ledger = table.ledgers.try_emplace(provider, protocol::credit_new(now_ms)).first->second;
  // Must come before the addition, or the new tokens would be decayed for time that passed before
  // they were earned.
  protocol::credit_decay(ledger, now_ms);
  protocol::credit_add_earned(ledger, model, tokens);
  return protocol::credit_encode(ledger);
}

boost::asio::awaitable<base::Result<void, std::string>> exchange_receipt_consumer(
    std::shared_ptr<ConsumerState> state, std::shared_ptr<ConsumerRuntime> runtime, ReceiptTask task) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Built and signed once, ahead of the loop, so a second try sends the same bytes with the same
  // nonce and timestamp.
  auto receipt = protocol::receipt_new(task.provider_key, task.consumer_key, task.model, task.tokens, task.nonce,
                                       network::event_loop::now_unix_ms());
  if (!receipt) co_return base::err(receipt.error().message);
  if (!state->node.identity) co_return base::err(std::string("no node identity to sign with"));
  // Signs the finished fields; the payload is made afterwards because it carries this signature.
  receipt->consumer_sig = state->node.identity->keypair.sign(protocol::receipt_signing_bytes(*receipt));
  auto payload = receipt_request_payload(*receipt);
  if (!payload) co_return base::err(payload.error());

  // One more try after a short pause for the refusals that a moment cures:
  // the provider's receipt limiter, a provider with no room for it just now,
  // and a commitment the provider had not recorded yet (its stream can end
  // before it records what it served).
  protocol::Ed25519Signature cosig{};
  for (int tries = 1;; ++tries) {
    auto sent = co_await network::async_node_proxy_forward_timeout(state->node.commands, ex, task.provider_libp2p_id,
                                                                   *payload, runtime->timings().receipt_exchange);
    // A failed send ends the exchange at once; only refusals the provider actually answered with
    // are tried again.
    if (!sent) co_return base::err(std::move(sent).error());
    auto reply = parse_receipt_reply(*sent);
    if (!reply) co_return base::err(reply.error());
    if (const auto* c = std::get_if<ReceiptCosigned>(&*reply)) {
      cosig = c->signature;
      break;
    }
    const auto* refused = std::get_if<ReceiptRefused>(&*reply);
    std::string why = refused ? "provider rejected receipt: " + refused->text
                      : std::holds_alternative<ReceiptOverloaded>(*reply) ? std::string(serve::kProviderOverloaded)
                                                                          : std::string(serve::kReceiptRateLimited);
    // A co-signed reply has already left the loop, so a reply that is not ReceiptRefused is the
    // rate limit or the overload, both worth a retry.
    const bool curable = !refused || refused->text == kNoCommitmentYet;
    if (!curable) co_return base::err(std::move(why));
    // Bounds the loop: at most two sends with one pause between them.
    if (tries == 2) {
      log()->warn("receipt not settled after a second try provider={} model={} tokens={} error=\"{}\"",
                  task.provider_libp2p_id, task.model, task.tokens, why);
      co_return base::err(std::move(why));
    }
    co_await wait_for(runtime->timings().receipt_retry_pause);
  }

  // The provider's signature has to be in place before verification, which covers both signatures.
  receipt->provider_sig = cosig;
  if (auto ok = protocol::receipt_verify(*receipt); !ok) co_return base::err(receipt_error_text(ok.error().code()));

  // Takes and releases the credit mutex inside the call, so it is not held across the co_await
  // below.
  auto blob = credit_provider(state->credit, task.provider_libp2p_id, task.model, task.tokens,
                              network::event_loop::now_unix_ms());
  // The ledger in memory already holds the credit when encoding fails, so the exchange still
  // reports success. The receipt is not stored on this path.
  if (!blob) {
    log()->debug("credit persist failed error=\"{}\" provider_libp2p_id={}", blob.error().message,
                 task.provider_libp2p_id);
    co_return base::Result<void, std::string>();
  }
  if (state->store) {
    // The co-signed receipt is the consumer's proof of use: kept beside the credit it booked.
    auto store = *state->store;
    // The closure refers to locals of this coroutine, which stay alive because it waits for the
    // write to finish before going on.
    const protocol::Receipt& proof = *receipt;
    // Error texts, empty when written (the pool's result must be default-constructible).
    auto write = [store, &task, &blob, &proof] {
      // The two writes are independent: a receipt that cannot be kept does not stop the credit
      // record from being written.
      std::pair<std::string, std::string> errors;
      if (auto kept = protocol::store_record_receipt(store, proof); !kept) errors.first = kept.error().to_string();
      if (auto w = protocol::store_put_peer_credit(store, task.provider_libp2p_id, *blob); !w) {
        errors.second = w.error().to_string();
      }
      return errors;
    };
    const auto [receipt_error, credit_error] = co_await run_blocking(*runtime, std::move(write));
    if (!receipt_error.empty()) {
      log()->debug("receipt persist failed error=\"{}\" provider_libp2p_id={}", receipt_error,
                   task.provider_libp2p_id);
    }
    if (!credit_error.empty()) {
      log()->debug("credit persist failed error=\"{}\" provider_libp2p_id={}", credit_error, task.provider_libp2p_id);
    }
  }
  co_return base::Result<void, std::string>();
}

}  // namespace agent::consumer
