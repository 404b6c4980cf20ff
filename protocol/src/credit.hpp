#pragma once
// Per-peer credit: tokens earned and spent, both decaying with a half-life,
// on top of a fixed base balance, and the "credit blob" that stores one ledger.
//
// A CreditLedger is a plain value with no locking; its owner keeps it under
// its own lock. Every function here is pure except store_load_credits, which
// reads the ledger database.

#include <cstdint>
#include <map>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace protocol {

class Store;
struct StoreError;

inline constexpr double kCreditBaseBalance = 5000.0;
inline constexpr double kCreditCounterpartyCap = 20000.0;
inline constexpr std::uint64_t kCreditHalfLifeMs = 2'592'000'000;  // 30 days
// Entries whose decayed total is not above this are dropped.
inline constexpr double kCreditEntryFloor = 1.0;

struct CreditLedger {
  // Per-counterparty token totals feeding `earned`. Ordered, so the same
  // ledger always encodes to the same blob.
  std::map<std::string, double> entries;
  double earned = 0.0;
  double spent = 0.0;
  std::uint64_t last_update_ms = 0;
  std::uint64_t half_life_ms = kCreditHalfLifeMs;  // 0: no decay

  bool operator==(const CreditLedger&) const = default;
};

CreditLedger credit_new(std::uint64_t now_ms);

// Decays earned, spent and the entries up to `now_ms`. A time earlier than
// last_update_ms changes nothing.
void credit_decay(CreditLedger& ledger, std::uint64_t now_ms);

// (earned + base) - spent, with both sides decayed to `now_ms`; the ledger is
// not changed.
double credit_balance(const CreditLedger& ledger, std::uint64_t now_ms);

// Adds tokens to the counterparty's entry; `earned` rises by at most the cap
// per counterparty. Does not decay: callers decay first.
void credit_add_earned(CreditLedger& ledger, const std::string& counterparty, std::uint64_t tokens);
void credit_add_spent(CreditLedger& ledger, std::uint64_t tokens);

// The blob: earned, spent, last_update_ms, half_life_ms (8 bytes each, LE),
// entry count (u32 LE), then per entry u16 key length, key, f64 total.
// Fails, instead of writing a blob that would read back differently, when an
// entry key is longer than 65535 bytes or is not valid UTF-8.
base::Result<base::Bytes, base::Error> credit_encode(const CreditLedger& ledger);
base::Result<CreditLedger, base::Error> credit_decode(base::BytesView blob);

// Decodes every row of peer_credit, in key order, into `out` (replacing
// ledgers already there). On a bad blob stops with a StoreError carrying the
// decode error; the rows before it stay in `out`.
base::Status<StoreError> store_load_credits(const Store& store,
                                            std::map<std::string, CreditLedger>& out);

}  // namespace protocol
