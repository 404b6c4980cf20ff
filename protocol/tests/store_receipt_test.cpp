#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "protocol/src/receipt.hpp"
#include "protocol/src/store.hpp"
#include "protocol/tests/receipt_test_util.hpp"
#include "protocol/tests/store_test_util.hpp"

namespace protocol {
namespace VELTHORNE_UNITY_ID {

using testing::key_from_seed;
using testing::nonce_of;
using testing::RawDb;
using testing::signed_receipt;
using testing::TempDir;

const auto kProvider = key_from_seed(0x41);
const auto kConsumer = key_from_seed(0x42);

TEST(StoreReceipts, SecondRecordingOfANonceIsAReplay) {
  for (bool file : {false, true}) {
    TempDir dir;
    auto s = file ? open_ledger_store(dir.file("l.db")) : store_open_in_memory();
    ASSERT_TRUE(s);
    const auto r = signed_receipt(kProvider, kConsumer, "m", 10, nonce_of(1), 5);
    EXPECT_EQ(store_record_receipt(*s, r), (base::Result<bool, StoreError>(true)));
    // Same nonce, different content: refused, nothing replaced.
    const auto again = signed_receipt(kProvider, kConsumer, "other", 99, nonce_of(1), 6);
    EXPECT_EQ(store_record_receipt(*s, again), (base::Result<bool, StoreError>(false)));
    EXPECT_EQ(store_record_receipt(*s, signed_receipt(kProvider, kConsumer, "m", 1, nonce_of(2), 5)),
              (base::Result<bool, StoreError>(true)));
    const auto state = store_load_reputation(*s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->spent_nonces, (std::set<Nonce>{nonce_of(1), nonce_of(2)}));
    if (file) {
      RawDb raw(dir.file("l.db"));
      const auto rows = raw.rows("SELECT key, value FROM receipts ORDER BY key");
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0].second, receipt_encode(r));
    }
  }
}

// A child records receipts in a loop and reports each one whose write
// returned; the parent kills it mid-loop. Every reported receipt must be in
// the reopened file and every stored receipt must be whole.
TEST(StoreReceipts, SurvivesSigkillMidWrite) {
  TempDir dir;
  const std::string path = dir.file("ledger.db");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto s = open_ledger_store(path);
    if (!s) ::_exit(2);
    const std::string model(300, 'm');  // spans more than one cell per page
    for (std::uint32_t i = 0;; ++i) {
      const auto r = signed_receipt(kProvider, kConsumer, model, i, nonce_of(i), i);
      auto ok = store_record_receipt(*s, r);
      if (!ok || !*ok) ::_exit(3);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(fds[1]);
  std::set<std::uint32_t> confirmed;
  std::uint32_t i;
  while (confirmed.size() < 300 && ::read(fds[0], &i, sizeof i) == sizeof i) confirmed.insert(i);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Confirmations already in the pipe count too: their writes had returned.
  while (::read(fds[0], &i, sizeof i) == sizeof i) confirmed.insert(i);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself, status " << status;
  ASSERT_GE(confirmed.size(), 300u);

  auto s = open_ledger_store(path);
  ASSERT_TRUE(s) << s.error().to_string();
  const auto state = store_load_reputation(*s);
  ASSERT_TRUE(state) << state.error().to_string();
  RawDb raw(path);
  const auto rows = raw.rows("SELECT key, value FROM receipts");
  std::set<std::uint32_t> stored;
  for (const auto& [key, value] : rows) {
    const auto r = receipt_decode(value);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(receipt_verify(*r));
    EXPECT_EQ(base::Bytes(r->nonce.begin(), r->nonce.end()), key);
    EXPECT_EQ(state->spent_nonces.count(r->nonce), 1u);
    stored.insert(static_cast<std::uint32_t>(r->tokens));
  }
  EXPECT_EQ(state->spent_nonces.size(), rows.size()) << "a nonce without its receipt, or the reverse";
  for (std::uint32_t c : confirmed) EXPECT_EQ(stored.count(c), 1u) << "confirmed receipt " << c << " lost";
  // At most the one write in flight when the kill came is there unconfirmed.
  EXPECT_LE(stored.size(), confirmed.size() + 1);
}

}  // namespace
}  // namespace protocol
