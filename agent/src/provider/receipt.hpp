#pragma once
// The provider's side of the receipt exchange (kind 0x12): the consumer
// sends a usage receipt it signed; the provider checks it against its serve
// commitment, co-signs it with the node key, keeps it in the ledger, books
// the tokens against the consumer's credit and adds a "served" row.
//
// A receipt is checked completely before it uses anything up: the
// consumer's signature first, then the commitment (which must belong to the
// sender); the commitment is consumed only when the co-signature was made
// and verifies. A refused receipt leaves the commitment for a corrected one.
//
// Threading: runs on pool workers. The commitment mutex is held only for
// the check-and-take, the credit mutex only around its read-modify-encode;
// no two are held together, and none during a store write.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/provider/commitments.hpp"
#include "agent/src/provider/console.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/src/receipt.hpp"
#include "protocol/src/store.hpp"

namespace agent::provider {

struct ProviderContext;

inline constexpr std::size_t kReceiptFixedLen = 163;
inline constexpr std::uint64_t kReceiptMaxAgeMs = 300'000;
inline constexpr std::uint64_t kReceiptMaxAheadMs = 60'000;

// 64 bytes, else "signature must be 64 bytes".
base::Result<protocol::Ed25519Signature, std::string> signature_from_slice(base::BytesView bytes);

// The commitment table locked by the caller. Checks, in order: freshness
// (t at most 300 s behind and 60 s ahead of now), sweep, commitment present,
// sent by its owner, same model, no more tokens than served; on success the
// commitment is removed and handed back (so a later failure can restore it).
base::Result<ServeCommitment, std::string> check_receipt_against_commitment(
    CommitmentMap& table, const serve::Nonce& nonce, std::string_view model, std::uint64_t tokens,
    std::uint64_t t, std::uint64_t now, std::string_view sender);

using SignFn = std::function<std::optional<protocol::Ed25519Signature>(base::BytesView)>;

struct ReceiptExchange {
  base::Bytes reply;                        // 0x00 + co-signature, or 0x01 + text
  std::optional<protocol::Receipt> receipt; // the co-signed receipt on success
};

ReceiptExchange exchange_receipt(base::BytesView payload, std::string_view sender, const SignFn& sign,
                                 base::BytesView own_key, CommitmentTable& commitments, std::uint64_t now_ms);

// What became of a receipt in the ledger store.
enum class Ledgered {
  kStored,      // nonce and receipt written
  kReplay,      // the nonce was spent already: nothing written
  kFailed,      // the write failed: nothing kept
  kNoStore,     // no store (or no receipt): nothing to write
};

// Keeps the receipt: its nonce into `nonces` and its wire form into
// `receipts`, in one transaction; a spent nonce writes nothing. Reports on
// `say`, and a failed write also as a WARN with the store's reason.
Ledgered ledger_receipt(const std::optional<protocol::Store>& store, const std::optional<protocol::Receipt>& receipt,
                        const Say& say);

// The whole 0x12 arm: limiter, exchange, ledger, then credit, metrics and
// the "served" row, booked only for a receipt the ledger kept (or, on a
// provider without a store, for every co-signed one): a replay or a failed
// write is co-signed all the same but counts for nothing.
base::Bytes handle_receipt_request(ProviderContext& ctx, base::BytesView payload, std::string_view sender);

}  // namespace agent::provider
