/*
 * Turns ledger rows, reputation snapshots and counters into little-endian byte strings and back.
 * Integers pass through put_le and get_le, which work by shifts, so the stored bytes do not depend
 * on the host's byte order. The decoders check sizes before they read and answer a value that does
 * not fit with an empty optional or an error. No state is kept between calls.
 */
#include "protocol/src/store_codec.hpp"

#include <cstring>
#include <limits>

#include "protocol/src/ledger_text.hpp"

namespace protocol {
namespace {

// Writes only the low n bytes of v, lowest first, and drops the rest silently, so the caller must
// see that v fits: 300 gives 2C 01 with n = 2 but just 2C with n = 1.
void put_le(base::Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The caller must have checked that n bytes are readable. Each byte is widened to 64 bits before
// the shift, because shifting a promoted int by 32 or more is undefined.
std::uint64_t get_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

base::Result<base::Bytes, base::Error> ledger_row_encode(const LedgerRow& row) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"kind", &row.kind}, {"model", &row.model}, {"counterparty", &row.counterparty}};
  // The full texts are checked before the cut, so a bad byte beyond the cut also refuses the row.
  for (const auto& [name, value] : fields) {
    if (auto bad = text::utf8_error_offset(*value))
      return base::err_text(std::string("ledger row ") + name + " is not valid UTF-8: " +
                            text::utf8_error_text(*bad));
  }
  // The cuts keep each size within its length prefix. An uncut kind of 256 bytes would get the
  // prefix 00, and its text would then be read as the following fields.
  const auto kind = text::cut_at_char_boundary(row.kind, kLedgerKindMaxBytes);
  const auto model = text::cut_at_char_boundary(row.model, kLedgerTextMaxBytes);
  const auto cp = text::cut_at_char_boundary(row.counterparty, kLedgerTextMaxBytes);
  base::Bytes out;
  // 21 is the fixed part: two 8-byte integers, a 1-byte length and two 2-byte lengths.
  out.reserve(21 + kind.size() + model.size() + cp.size());
  put_le(out, row.ts_ms, 8);
  put_le(out, row.tokens, 8);
  put_le(out, kind.size(), 1);
  out.insert(out.end(), kind.begin(), kind.end());
  put_le(out, model.size(), 2);
  out.insert(out.end(), model.begin(), model.end());
  put_le(out, cp.size(), 2);
  out.insert(out.end(), cp.begin(), cp.end());
  return out;
}

std::optional<LedgerRow> ledger_row_decode(base::BytesView v) {
  // 17 bytes cover both integers and the kind length, so the two fixed reads below stay inside v.
  if (v.size() < 17) return std::nullopt;
  LedgerRow row;
  row.ts_ms = get_le(v.data(), 8);
  row.tokens = get_le(v.data() + 8, 8);
  std::size_t pos = 16;
  // Reads one length-prefixed text; false when it does not lie inside `v`.
  auto text_field = [&](int len_bytes, std::string& out) {
    // pos never passes v.size(), so the subtraction cannot wrap.
    if (v.size() - pos < static_cast<std::size_t>(len_bytes)) return false;
    const auto n = static_cast<std::size_t>(get_le(v.data() + pos, len_bytes));
    pos += len_bytes;
    if (v.size() - pos < n) return false;
    out.assign(reinterpret_cast<const char*>(v.data() + pos), n);
    pos += n;
    return text::is_valid_utf8(out);
  };
  // The calls must keep the encoder's field order, since each one moves pos; || stops at the first
  // failure.
  if (!text_field(1, row.kind) || !text_field(2, row.model) || !text_field(2, row.counterparty))
    return std::nullopt;
  return row;
}

base::Bytes reputation_snapshot_to_bytes(const ReputationSnapshot& s) {
  static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);
  std::uint64_t score;
  // Copying the bit pattern keeps the score exact, including the sign of zero.
  std::memcpy(&score, &s.score, 8);
  base::Bytes out;
  out.reserve(kReputationSnapshotSize);
  put_le(out, score, 8);
  put_le(out, s.last_update_ms, 8);
  put_le(out, s.half_life_ms, 8);
  return out;
}

base::Result<ReputationSnapshot, base::Error> reputation_snapshot_from_bytes(base::BytesView b) {
  if (b.size() != kReputationSnapshotSize)
    return base::err_text("reputation snapshot must be 24 bytes, got " + std::to_string(b.size()));
  ReputationSnapshot s;
  const std::uint64_t score = get_le(b.data(), 8);
  std::memcpy(&s.score, &score, 8);
  s.last_update_ms = get_le(b.data() + 8, 8);
  s.half_life_ms = get_le(b.data() + 16, 8);
  return s;
}

base::Bytes meta_u64_encode(std::uint64_t v) {
  base::Bytes out;
  out.reserve(8);
  put_le(out, v, 8);
  return out;
}

std::optional<std::uint64_t> meta_u64_decode(base::BytesView b) {
  if (b.size() != 8) return std::nullopt;
  return get_le(b.data(), 8);
}

}  // namespace protocol
