/*
 * Keeps a ledger of tokens earned and spent that lose half their value each half-life, and
 * converts it to and from a little-endian blob. The amounts are as of last_update_ms, so
 * credit_decay has to run before tokens are added; otherwise new tokens would later be decayed for
 * time that passed before they arrived. Reading a balance uses the same decay factor but leaves
 * the ledger alone. Loading decodes the stored blobs into one ledger per peer.
 */
#include "protocol/src/credit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "protocol/src/ledger_text.hpp"
#include "protocol/src/store.hpp"

namespace protocol {
namespace {

// With a half-life of 1000 ms and 2000 ms elapsed the factor is 2^-2 = 0.25. The early return also
// keeps the unsigned subtraction below from wrapping when the clock went back.
double decay_factor(const CreditLedger& l, std::uint64_t now_ms) {
  if (l.half_life_ms == 0 || now_ms <= l.last_update_ms) return 1.0;
  const double elapsed = static_cast<double>(now_ms - l.last_update_ms);
  return std::exp2(-(elapsed / static_cast<double>(l.half_life_ms)));
}

void put_u64(base::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f64(base::Bytes& out, double d) {
  static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);
  // Copying the bits into an integer lets put_u64 fix the byte order by shifting, whatever the
  // host's own order is.
  std::uint64_t v;
  std::memcpy(&v, &d, 8);
  put_u64(out, v);
}

// Bounds-checked little-endian reader; every failure names where the read began.
class Reader {
 public:
  explicit Reader(base::BytesView b) : b_(b) {}

  base::Result<base::BytesView, base::Error> take(std::size_t n) {
    // Tested first because pos_ + n could otherwise wrap to a small number and pass the size check
    // below.
    if (pos_ > std::numeric_limits<std::size_t>::max() - n) return base::err_text("length overflow");
    if (pos_ + n > b_.size())
      return base::err_text("credit blob truncated at offset " + std::to_string(pos_));
    auto out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Builds the value from the least significant byte up, so bytes 34 12 give 0x1234. n must be at
  // most 8, as a larger shift would be undefined.
  base::Result<std::uint64_t, base::Error> u(std::size_t n) {
    auto bytes = VEL_TRY(take(n));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
    return v;
  }
  base::Result<double, base::Error> f64() {
    const std::uint64_t v = VEL_TRY(u(8));
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return b_.size() - pos_; }

 private:
  base::BytesView b_;
  std::size_t pos_ = 0;
};

}  // namespace

CreditLedger credit_new(std::uint64_t now_ms) {
  CreditLedger l;
  l.last_update_ms = now_ms;
  return l;
}

void credit_decay(CreditLedger& l, std::uint64_t now_ms) {
  if (l.half_life_ms == 0 || now_ms <= l.last_update_ms) {
    l.last_update_ms = std::max(l.last_update_ms, now_ms);
    return;
  }
  const double f = decay_factor(l, now_ms);
  l.last_update_ms = now_ms;
  if (!(f < 1.0)) return;
  l.earned *= f;
  l.spent *= f;
  for (auto it = l.entries.begin(); it != l.entries.end();) {
    it->second *= f;
    // Written as a negation so that a NaN total is dropped too. The dropped entry's share stays in
    // earned and goes on decaying there.
    if (!(it->second > kCreditEntryFloor)) {
      it = l.entries.erase(it);
    } else {
      ++it;
    }
  }
}

double credit_balance(const CreditLedger& l, std::uint64_t now_ms) {
  const double f = decay_factor(l, now_ms);
  // The base is added after the decay and so never shrinks: earned 8000 and spent 4000 after one
  // half-life give 4000 + 5000 - 2000 = 7000.
  return (l.earned * f + kCreditBaseBalance) - (f * l.spent);
}

void credit_add_earned(CreditLedger& l, const std::string& counterparty, std::uint64_t tokens) {
  double& total = l.entries[counterparty];
  const double old_total = total;
  // The entry keeps the uncapped total, and only the part under the cap reaches earned. From
  // 19000, adding 3000 makes the entry 22000 but raises earned by 20000 - 19000 = 1000; further
  // tokens then add nothing until decay brings the entry below the cap.
  const double new_total = static_cast<double>(tokens) + old_total;
  total = new_total;
  l.earned += std::min(new_total, kCreditCounterpartyCap) - std::min(old_total, kCreditCounterpartyCap);
}

void credit_add_spent(CreditLedger& l, std::uint64_t tokens) { l.spent += static_cast<double>(tokens); }

base::Result<base::Bytes, base::Error> credit_encode(const CreditLedger& l) {
  if (l.entries.size() > std::numeric_limits<std::uint32_t>::max())
    return base::err_text("credit ledger has too many entries");
  base::Bytes out;
  // 36 is the fixed part: four 8-byte fields and the 4-byte count. An entry takes 10 bytes plus
  // its key, so 16 is only an estimate.
  out.reserve(36 + 16 * l.entries.size());
  put_f64(out, l.earned);
  put_f64(out, l.spent);
  put_u64(out, l.last_update_ms);
  put_u64(out, l.half_life_ms);
  const auto n = static_cast<std::uint32_t>(l.entries.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const auto& [key, total] : l.entries) {
    if (key.size() > 0xFFFF)
      return base::err_text("counterparty key longer than 65535 bytes (" + std::to_string(key.size()) + ")");
    if (auto bad = text::utf8_error_offset(key))
      return base::err_text("bad counterparty utf8: " + text::utf8_error_text(*bad));
    out.push_back(static_cast<std::uint8_t>(key.size()));
    out.push_back(static_cast<std::uint8_t>(key.size() >> 8));
    out.insert(out.end(), key.begin(), key.end());
    put_f64(out, total);
  }
  return out;
}

base::Result<CreditLedger, base::Error> credit_decode(base::BytesView blob) {
  Reader r(blob);
  CreditLedger l;
  l.earned = VEL_TRY(r.f64());
  l.spent = VEL_TRY(r.f64());
  l.last_update_ms = VEL_TRY(r.u(8));
  l.half_life_ms = VEL_TRY(r.u(8));
  const std::uint64_t count = VEL_TRY(r.u(4));
  // std::map needs no reservation; the count is only trusted as far as the
  // bytes actually present bear it out, entry by entry.
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto key_len = static_cast<std::size_t>(VEL_TRY(r.u(2)));
    const auto key_bytes = VEL_TRY(r.take(key_len));
    const std::string_view key = base::as_chars(key_bytes);
    if (auto bad = text::utf8_error_offset(key))
      return base::err_text("bad counterparty utf8: " + text::utf8_error_text(*bad));
    const double total = VEL_TRY(r.f64());
    // If a key is repeated in the blob, the later total replaces the earlier one.
    l.entries[std::string(key)] = total;
  }
  if (r.remaining() != 0)
    return base::err_text("credit blob has " + std::to_string(r.remaining()) + " trailing bytes");
  return l;
}

base::Status<StoreError> store_load_credits(const Store& store,
                                            std::map<std::string, CreditLedger>& out) {
  auto rows = VEL_TRY(store_read_peer_credit(store));
  for (auto& [peer, blob] : rows) {
    auto ledger = credit_decode(blob);
    if (!ledger) return base::err(StoreError{ledger.error().message});
    out.insert_or_assign(peer, std::move(*ledger));
  }
  return {};
}

}  // namespace protocol
