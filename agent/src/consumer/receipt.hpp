#pragma once
// The consumer's side of the usage receipt: after another provider served a
// request, the consumer signs a receipt of it (provider, model, tokens, the
// serve's nonce, time), asks the provider to co-sign it (kind 0x12), checks
// both signatures, and credits the provider: each model adds at most 20,000
// tokens to the provider's decaying earned credit.
//
// Threading: exchange_receipt_consumer is a coroutine of its own, started
// after the answer went out; it holds the credit mutex only for the ledger
// update and writes the store on the blocking pool.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/src/consumer/runtime.hpp"
#include "agent/src/consumer/state.hpp"
#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/src/receipt.hpp"

namespace agent::consumer {

struct ReceiptTask {
  std::string provider_libp2p_id;  // where the receipt goes; key of the credit record
  protocol::Ed25519PublicKey provider_key{};
  protocol::Ed25519PublicKey consumer_key{};
  std::string model;
  std::uint64_t tokens = 0;
  protocol::ReceiptNonce nonce{};
};

// Tokens a receipt may carry beyond the bytes of the answer: the few an
// engine counts but never shows (an end-of-turn marker, a tool call's tags).
inline constexpr std::uint64_t kReceiptTokenSlack = 16;

// The tokens a consumer co-signs for an answer: the provider's claim, but at
// most the request's maximum (when it set one) and at most the answer's
// bytes (its text and its tool calls' names and arguments) plus the slack,
// since every token an engine shows is at least one byte.
std::uint64_t cosignable_tokens(std::uint64_t claimed, std::optional<std::uint32_t> max_tokens,
                                std::uint64_t answer_bytes);

// "receipt rejected: {}" with the reason: 4 bad_consumer_sig, 5
// bad_provider_sig, 6 replayed_nonce, 1 to 3 and 7 unsupported_sig_alg.
std::string receipt_error_text(std::uint8_t code);

// The kind-0x12 payload: kind, provider key, consumer key, nonce, tokens and
// timestamp (u64 little-endian), consumer signature, u16 model length, model.
// Fails for a model longer than 65,535 bytes.
base::Result<base::Bytes, std::string> receipt_request_payload(const protocol::Receipt& receipt);

// What a provider answered.
struct ReceiptCosigned {
  protocol::Ed25519Signature signature{};
};
struct ReceiptRefused {
  std::string text;
};
// The provider's receipt limiter refused the sender (a buffered body of one
// Error frame "receipt rate limited, retry"); worth one more try.
struct ReceiptRateLimited {};
// The provider had no room for the exchange just now (a refusal 0x01
// "provider overloaded, retry", or that text as the one Error frame of a
// buffered body); worth one more try too.
struct ReceiptOverloaded {};
using ReceiptReply = std::variant<ReceiptCosigned, ReceiptRefused, ReceiptRateLimited, ReceiptOverloaded>;

// Errors: "receipt response malformed", "signature must be 64 bytes".
base::Result<ReceiptReply, std::string> parse_receipt_reply(base::BytesView reply);

// Adds `tokens` of `model` to the provider's credit at `now_ms` (decaying
// the ledger first; per model at most 20,000 tokens count) and returns the
// ledger's blob for the store.
base::Result<base::Bytes, base::Error> credit_provider(CreditTable& table, const std::string& provider,
                                                       const std::string& model, std::uint64_t tokens,
                                                       std::uint64_t now_ms);

// Sign, exchange, verify, credit, persist (with a store: the co-signed
// receipt, as proof of use, and the credit record). The error says why no credit was
// booked. A receipt the provider's limiter refused, or refused for want of a
// commitment, or turned away for want of room, is sent once more after a
// short pause (a WARN when that fails too): each is over in a moment, and the
// receipt would be lost otherwise.
boost::asio::awaitable<base::Result<void, std::string>> exchange_receipt_consumer(
    std::shared_ptr<ConsumerState> state, std::shared_ptr<ConsumerRuntime> runtime, ReceiptTask task);

}  // namespace agent::consumer
