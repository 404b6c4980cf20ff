#pragma once
// Byte layouts kept in the ledger database: usage-ledger rows, reputation
// snapshots and the u64 counters of ledger_meta. Pure functions, safe on any
// input bytes (every read is bounds-checked).

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace protocol {

// One usage event. `kind` "served" is a request this node served; any other
// text counts as used.
struct LedgerRow {
  std::string kind;
  std::string model;
  std::string counterparty;
  std::uint64_t ts_ms = 0;
  std::uint64_t tokens = 0;

  bool operator==(const LedgerRow&) const = default;
};

struct ReputationSnapshot {
  double score = 0.0;
  std::uint64_t last_update_ms = 0;
  std::uint64_t half_life_ms = 0;

  bool operator==(const ReputationSnapshot&) const = default;
};

inline constexpr std::size_t kReputationSnapshotSize = 24;
inline constexpr std::size_t kLedgerKindMaxBytes = 0xFF;
inline constexpr std::size_t kLedgerTextMaxBytes = 0xFFFF;

// Row layout: ts_ms u64, tokens u64, u8 kind length, kind, u16 model length,
// model, u16 counterparty length, counterparty (little-endian). Texts longer
// than their length field are cut at the last character boundary that fits,
// so a cut never leaves invalid UTF-8 behind. A text that is not valid UTF-8
// is refused: the reader would skip such a row, losing it silently.
base::Result<base::Bytes, base::Error> ledger_row_encode(const LedgerRow& row);

// nullopt for a value the reader must skip: shorter than 17 bytes, a length
// pointing past the end, or a text that is not valid UTF-8. Bytes after the
// counterparty are ignored.
std::optional<LedgerRow> ledger_row_decode(base::BytesView value);

base::Bytes reputation_snapshot_to_bytes(const ReputationSnapshot& s);
// Exactly 24 bytes, else "reputation snapshot must be 24 bytes, got {}".
base::Result<ReputationSnapshot, base::Error> reputation_snapshot_from_bytes(base::BytesView b);

// ledger_meta counters: 8 bytes little-endian.
base::Bytes meta_u64_encode(std::uint64_t v);
std::optional<std::uint64_t> meta_u64_decode(base::BytesView b);

}  // namespace protocol
