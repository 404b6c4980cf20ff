/*
 * Checks a credit ledger in three layers: the balance and decay arithmetic, the binary blob a
 * ledger is stored as, and loading such blobs from a store. Times are passed in, so results do not
 * depend on the clock. The balance is 5000 plus earned minus spent, with both totals halved per
 * elapsed half-life. The blob tests pin byte offsets and error texts, and the store test relies on
 * the same encode and decode pair.
 */
#include "protocol/src/credit.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "protocol/src/store.hpp"

namespace protocol {
namespace VELTHORNE_UNITY_ID {

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kT0 = 1'700'000'000'000;

base::Bytes unhex(std::string_view h) { return *base::hex_decode(h); }

TEST(CreditArithmetic, NewLedgerHoldsTheBaseBalanceAtAnyTime) {
  const auto l = credit_new(kT0);
  EXPECT_EQ(l.half_life_ms, kCreditHalfLifeMs);
  EXPECT_EQ(l.last_update_ms, kT0);
  // Time 0 lies long before last_update_ms; with nothing earned or spent there is nothing to
  // decay, so the balance is exactly 5000 there too.
  for (std::uint64_t t : {std::uint64_t{0}, kT0, kT0 + 1, kT0 + 1000 * kDay}) {
    EXPECT_EQ(credit_balance(l, t), 5000.0) << t;
  }
}

TEST(CreditArithmetic, DecayOverZeroThirtyAndNinetyDays) {
  struct Case {
    std::uint64_t days;
    double earned, spent, balance;
  } cases[] = {
      {0, 1000, 3000, 3000},
      {30, 500, 1500, 4000},
      {90, 125, 375, 4750},
  };
  for (const auto& c : cases) {
    auto l = credit_new(kT0);
    l.earned = 1000;
    l.spent = 3000;
    // Ninety days are three half-lives, a factor of 1/8: earned 1000 -> 125, spent 3000 -> 375,
    // balance 5000 + 125 - 375 = 4750.
    const std::uint64_t now = kT0 + c.days * kDay;
    EXPECT_DOUBLE_EQ(credit_balance(l, now), c.balance) << c.days;
    credit_decay(l, now);
    EXPECT_DOUBLE_EQ(l.earned, c.earned) << c.days;
    EXPECT_DOUBLE_EQ(l.spent, c.spent) << c.days;
    EXPECT_EQ(l.last_update_ms, now);
    // Balance after decaying in place is the same as computed beforehand.
    EXPECT_DOUBLE_EQ(credit_balance(l, now), c.balance) << c.days;
  }
}

TEST(CreditArithmetic, ZeroHalfLifeNeverDecays) {
  auto l = credit_new(kT0);
  // Zero switches decay off, yet last_update_ms still moves forward to the given time.
  l.half_life_ms = 0;
  l.earned = 700;
  l.spent = 200;
  l.entries["p"] = 700;
  EXPECT_EQ(credit_balance(l, kT0 + 365 * kDay), 5500.0);
  credit_decay(l, kT0 + 365 * kDay);
  EXPECT_EQ(l.earned, 700);
  EXPECT_EQ(l.entries.at("p"), 700);
  EXPECT_EQ(l.last_update_ms, kT0 + 365 * kDay);
}

TEST(CreditArithmetic, EarlierTimeNeitherDecaysNorMovesBack) {
  auto l = credit_new(kT0);
  l.earned = 1000;
  // Times are unsigned, so a bare subtraction of kT0 from this earlier time would wrap to a huge
  // age and wipe out earned.
  credit_decay(l, kT0 - 30 * kDay);
  EXPECT_EQ(l.earned, 1000);
  EXPECT_EQ(l.last_update_ms, kT0);
  EXPECT_EQ(credit_balance(l, kT0 - 30 * kDay), 6000.0);
}

TEST(CreditArithmetic, EarnedIsCappedPerCounterparty) {
  auto l = credit_new(kT0);
  credit_add_earned(l, "peer-a", 15000);
  EXPECT_EQ(l.earned, 15000);
  // Only 5000 of these 10000 fit under the 20000 that one counterparty can add to earned, while
  // its entry keeps the uncapped sum, 25000. The next call raises the entry to 35000 and earned by
  // nothing.
  credit_add_earned(l, "peer-a", 10000);
  EXPECT_EQ(l.earned, 20000);
  EXPECT_EQ(l.entries.at("peer-a"), 25000);
  credit_add_earned(l, "peer-a", 10000);
  EXPECT_EQ(l.earned, 20000);
  // Another counterparty has its own cap.
  credit_add_earned(l, "peer-b", 100);
  EXPECT_EQ(l.earned, 20100);
  // Once decay takes the total below the cap, new tokens count again.
  credit_decay(l, kT0 + 60 * kDay);  // 35000 -> 8750, earned 20100 -> 5025
  EXPECT_DOUBLE_EQ(l.entries.at("peer-a"), 8750);
  // The room under the cap is measured from the decayed entry: 8750 + 1000 is below 20000, so the
  // full 1000 counts.
  credit_add_earned(l, "peer-a", 1000);
  EXPECT_DOUBLE_EQ(l.earned, 5025 + 1000);
  credit_add_spent(l, 42);
  EXPECT_DOUBLE_EQ(l.spent, 42);
}

TEST(CreditArithmetic, SmallEntriesVanishOnDecay) {
  auto l = credit_new(kT0);
  l.entries["small"] = 1.5;
  l.entries["exact"] = 2.0;  // becomes exactly 1.0: not above the floor
  l.entries["big"] = 4.0;
  credit_decay(l, kT0 + kCreditHalfLifeMs);
  EXPECT_EQ(l.entries.count("small"), 0u);
  EXPECT_EQ(l.entries.count("exact"), 0u);
  EXPECT_DOUBLE_EQ(l.entries.at("big"), 2.0);
}

TEST(CreditBlob, GoldenLayout) {
  CreditLedger l;
  l.earned = 1.0;
  l.spent = 2.0;
  l.last_update_ms = 1;
  // Decay would drop an entry this small, but encoding writes it as it is.
  l.entries["ab"] = 0.5;
  const auto blob = credit_encode(l);
  ASSERT_TRUE(blob);
  EXPECT_EQ(base::hex_encode(*blob),
            "000000000000f03f"   // earned
            "0000000000000040"   // spent
            "0100000000000000"   // last_update_ms
            "00c87e9a00000000"   // half_life_ms = 2592000000
            "01000000"           // one entry
            "0200" "6162"        // key "ab"
            "000000000000e03f");  // 0.5
  EXPECT_EQ(blob->size(), 36u + 2 + 2 + 8);
}

TEST(CreditBlob, RoundTrip) {
  auto l = credit_new(kT0);
  credit_add_earned(l, "12D3KooWabc", 1234);
  credit_add_earned(l, "ünïcødé-peer", 99);
  credit_add_earned(l, "", 7);
  credit_add_spent(l, 555);
  // A half-life other than the default shows that it is read from the blob and not filled in.
  l.half_life_ms = 12345;
  const auto blob = credit_encode(l);
  ASSERT_TRUE(blob);
  const auto back = credit_decode(*blob);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, l);
}

TEST(CreditBlob, DecodeRefusesBadBlobs) {
  CreditLedger one;
  one.entries["ab"] = 0.5;
  const auto good = *credit_encode(one);
  auto count_two = good;
  // Byte 32 is the low byte of the entry count, after four 8-byte fields. The one entry has its
  // key length at 36, key at 38 and value at 40, and ends at 48, where the reader then looks for a
  // second one.
  count_two[32] = 2;
  auto trailing = good;
  trailing.push_back(0);
  auto bad_utf8 = good;
  bad_utf8[38] = 0xFF;
  auto key_past_end = good;
  // The key length becomes 255; the error names offset 38, where the key starts, not where the
  // blob ends.
  key_past_end[36] = 0xFF;
  struct Case {
    const char* name;
    base::Bytes blob;
    std::string error;
  } cases[] = {
      {"empty", {}, "credit blob truncated at offset 0"},
      {"35 bytes", base::Bytes(35, 0), "credit blob truncated at offset 32"},
      {"count says 2, holds 1", count_two, "credit blob truncated at offset 48"},
      {"one trailing byte", trailing, "credit blob has 1 trailing bytes"},
      {"key not utf8", bad_utf8, "bad counterparty utf8: invalid utf-8 at byte 0"},
      {"key length past end", key_past_end, "credit blob truncated at offset 38"},
      {"huge count, no entries", unhex(std::string(64, '0') + "ffffffff"), "credit blob truncated at offset 36"},
  };
  for (const auto& c : cases) {
    const auto r = credit_decode(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(CreditBlob, DuplicateKeyKeepsTheLaterTotal) {
  const auto blob = unhex(std::string(64, '0') + "02000000" + "0100" "61" "000000000000f03f" + "0100" "61" "0000000000000040");
  const auto l = credit_decode(blob);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->entries.size(), 1u);
  EXPECT_EQ(l->entries.at("a"), 2.0);
}

TEST(CreditBlob, EncodeRefusesKeysThatWouldNotReadBack) {
  CreditLedger long_key;
  // One byte more than the 16-bit key length can hold.
  long_key.entries[std::string(65536, 'k')] = 3;
  const auto r1 = credit_encode(long_key);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().message.find("65535"), std::string::npos);

  CreditLedger at_limit;
  at_limit.entries[std::string(65535, 'k')] = 3;
  const auto r2 = credit_encode(at_limit);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*credit_decode(*r2), at_limit);

  CreditLedger bad;
  // A two-byte UTF-8 lead with no continuation byte, which decode would refuse.
  bad.entries["\xC3"] = 3;
  EXPECT_FALSE(credit_encode(bad));
}

TEST(CreditStore, LoadCreditsInKeyOrderStopsAtTheFirstBadBlob) {
  auto store = store_open_in_memory();
  ASSERT_TRUE(store);
  auto a = credit_new(1);
  credit_add_earned(a, "x", 10);
  auto c = credit_new(3);
  ASSERT_TRUE(store_put_peer_credit(*store, "a", *credit_encode(a)));
  // One byte short of the 36-byte header, so "b" fails after "a" is loaded and before "c" is
  // reached.
  ASSERT_TRUE(store_put_peer_credit(*store, "b", base::Bytes(35, 0)));
  ASSERT_TRUE(store_put_peer_credit(*store, "c", *credit_encode(c)));

  std::map<std::string, CreditLedger> out;
  out["a"] = credit_new(999);  // replaced by the stored ledger
  const auto r = store_load_credits(*store, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "store error: credit blob truncated at offset 32");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("a"), a);

  ASSERT_TRUE(store_put_peer_credit(*store, "b", *credit_encode(c)));
  out.clear();
  ASSERT_TRUE(store_load_credits(*store, out));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at("c"), c);
}

}  // namespace
}  // namespace protocol
