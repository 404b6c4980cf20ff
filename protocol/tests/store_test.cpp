/*
 * Checks the ledger store through its public functions, on an in-memory database and on a file.
 * The parameterized cases run on both forms and look only at what the store returns. The file
 * cases add a second, plain SQLite connection to the same file, which reads the stored rows
 * directly or plants damage before the store is asked again. Lock cases fork a child, because the
 * refusal they check is between processes. The codec cases need no database and pin the exact byte
 * layouts that the file cases rely on when they patch single bytes.
 */
#include "protocol/src/store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <thread>

#include "protocol/tests/store_test_util.hpp"

namespace protocol {
namespace VELTHORNE_UNITY_ID {

using testing::RawDb;
using testing::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Model and counterparty are fixed, so two rows built from the same kind, tokens and time compare
// equal. UndecodableRowsAreSkippedAndNotCounted patches a byte at an offset that depends on
// "peer-1" being six bytes long.
LedgerRow row(std::string kind, std::uint64_t tokens, std::uint64_t ts = 1) {
  return LedgerRow{std::move(kind), "llama3/8b/int4/abcd", "peer-1", ts, tokens};
}

base::Bytes bytes_of(std::string_view s) { return base::to_bytes(s); }

// Runs `body` in a forked child; returns what the child wrote to its pipe.
std::string in_child(const std::function<std::string()>& body) {
  // The pipe has to exist before the fork so that both processes hold its ends.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The body works on the child's copy of the parent's memory, so its text can only come back
    // through the pipe. Leaving with _exit skips the destructors of objects copied from the parent
    // and the rest of the test run.
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // read returns 0 only when no write end is open any more, which is why the parent closes its own
  // copy first. Results longer than the 256-byte buffer are gathered over several turns.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that ends before it writes gives an empty string, which fails a comparison with the
  // expected text.
  return out;
}

// Both forms of the store must behave alike; every case here runs on both.
class StoreBothForms : public ::testing::TestWithParam<bool> {
 protected:
  // A fatal failure here makes gtest skip the test body, so store() is not reached with an empty
  // optional.
  void SetUp() override {
    auto s = GetParam() ? open_ledger_store(dir_.file("ledger.db")) : store_open_in_memory();
    ASSERT_TRUE(s) << s.error().to_string();
    store_.emplace(std::move(*s));
  }
  const Store& store() { return *store_; }
  // Declared before store_, so it is destroyed after it: the store lets go of its file before the
  // directory is removed.
  TempDir dir_;
  std::optional<Store> store_;
};

// The flag picks the form and also names the case, so a failure shows whether it came from the
// memory or the file store.
INSTANTIATE_TEST_SUITE_P(Forms, StoreBothForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST_P(StoreBothForms, FreshDatabaseIsEmpty) {
  const auto sum = store_ledger_summary(store());
  ASSERT_TRUE(sum);
  // A value-initialized summary is all zeros, so an empty ledger reads as success with zeros and
  // not as an error.
  EXPECT_EQ(*sum, LedgerSummary{});
  EXPECT_TRUE(store_recent_ledger_rows(store())->empty());
  const auto rep = store_load_reputation(store());
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->spent_nonces.empty());
  EXPECT_TRUE(rep->reputation.empty());
  // Creating the tables again is harmless.
  EXPECT_TRUE(store_create_tables(store()));
}

TEST_P(StoreBothForms, RecentRowsNewestFirstAndCounters) {
  ASSERT_TRUE(store_ledger_append(store(), row("served", 10, 1)));
  ASSERT_TRUE(store_ledger_append(store(), row("used", 20, 2)));
  ASSERT_TRUE(store_ledger_append(store(), row("served", 30, 3)));
  const auto rows = store_recent_ledger_rows(store());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], row("served", 30, 3));
  EXPECT_EQ((*rows)[1], row("used", 20, 2));
  EXPECT_EQ((*rows)[2], row("served", 10, 1));
  // The summary fields are served tokens, used tokens and served count: 10 + 30 = 40, then 20,
  // then two served rows.
  EXPECT_EQ(*store_ledger_summary(store()), (LedgerSummary{40, 20, 2}));
}

TEST_P(StoreBothForms, OnlyExactlyServedCountsAsServed) {
  // Near misses in case, spacing and length, plus the empty kind. Each adds its one token to the
  // used side, which gives the 6 below.
  for (const char* kind : {"Served", "served ", "serve", "SERVED", "", "used"})
    ASSERT_TRUE(store_ledger_append(store(), row(kind, 1)));
  // A served row with no tokens still raises the served count, so the count cannot be derived from
  // the token total.
  ASSERT_TRUE(store_ledger_append(store(), row("served", 0)));
  EXPECT_EQ(*store_ledger_summary(store()), (LedgerSummary{0, 6, 1}));
}

// Plain 64-bit addition would wrap here: the largest value plus 5 gives 4, and the largest value
// minus 1, plus 2, gives 0. Both sums must stay at the maximum instead, while the served count
// goes on normally to 2.
TEST_P(StoreBothForms, CountersSaturate) {
  ASSERT_TRUE(store_ledger_append(store(), row("served", kMax)));
  ASSERT_TRUE(store_ledger_append(store(), row("served", 5)));
  ASSERT_TRUE(store_ledger_append(store(), row("used", kMax - 1)));
  ASSERT_TRUE(store_ledger_append(store(), row("used", 2)));
  EXPECT_EQ(*store_ledger_summary(store()), (LedgerSummary{kMax, kMax, 2}));
}

TEST_P(StoreBothForms, RecentRowsStopAt250) {
  for (std::uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(store_ledger_append(store(), row("used", i, i)));
  const auto rows = store_recent_ledger_rows(store());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 250u);
  // Rows carry times 0 to 299, so the newest 250 run from 299 down to 50.
  EXPECT_EQ(rows->front().ts_ms, 299u);
  EXPECT_EQ(rows->back().ts_ms, 50u);
}

// The limits follow from the length prefixes: one byte for the kind (255) and two bytes for the
// other texts (65535). A cut that would land inside a UTF-8 character moves back to where that
// character starts.
TEST_P(StoreBothForms, LongTextsAreCutAtACharacterBoundary) {
  // 254 ASCII bytes then a 2-byte character: a byte cut at 255 would split it.
  const std::string kind = std::string(254, 'k') + "\xC3\xA9";
  // A cut at 65535 would keep one of the three bytes, so the whole character goes and 65534 bytes
  // remain.
  const std::string model = std::string(65534, 'm') + "\xE2\x82\xAC";  // euro sign, 3 bytes
  // Plain ASCII has a boundary at each byte, so this text keeps the full 65535 bytes and loses
  // just "tail".
  const std::string cp = std::string(65535, 'c') + "tail";
  ASSERT_TRUE(store_ledger_append(store(), LedgerRow{kind, model, cp, 7, 8}));
  const auto rows = store_recent_ledger_rows(store());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u) << "the row must not vanish";
  EXPECT_EQ((*rows)[0].kind, std::string(254, 'k'));
  EXPECT_EQ((*rows)[0].model, std::string(65534, 'm'));
  EXPECT_EQ((*rows)[0].counterparty, std::string(65535, 'c'));
  EXPECT_EQ((*rows)[0].tokens, 8u);
}

TEST_P(StoreBothForms, RowWithInvalidUtf8IsRefusedAndNothingIsWritten) {
  ASSERT_TRUE(store_ledger_append(store(), row("used", 5)));
  // The byte 0xFF cannot occur in UTF-8. Unlike text that is too long, this is refused, with an
  // error that names the field, and the 9 tokens must not reach the counters.
  const auto r = store_ledger_append(store(), LedgerRow{"used", "bad\xFF", "peer", 1, 9});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("model"), std::string::npos);
  EXPECT_EQ(store_recent_ledger_rows(store())->size(), 1u);
  EXPECT_EQ(*store_ledger_summary(store()), (LedgerSummary{0, 5, 0}));
}

TEST_P(StoreBothForms, ReputationAndCreditValuesReplaceEarlierOnes) {
  const ReputationSnapshot a{0.5, 10, 20}, b{-1.25, 30, 40};
  ASSERT_TRUE(store_put_reputation(store(), "p1", a));
  ASSERT_TRUE(store_put_reputation(store(), "p2", a));
  ASSERT_TRUE(store_put_reputation(store(), "p1", b));
  ASSERT_TRUE(store_put_peer_credit(store(), "p1", bytes_of("one")));
  ASSERT_TRUE(store_put_peer_credit(store(), "p1", bytes_of("two")));
  // Written last but read first below, since credit entries come back in key order. It also shows
  // that an empty value is kept as an entry.
  ASSERT_TRUE(store_put_peer_credit(store(), "p0", {}));
  const auto rep = store_load_reputation(store());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->reputation.size(), 2u);
  EXPECT_EQ(rep->reputation.at("p1"), b);
  EXPECT_EQ(rep->reputation.at("p2"), a);
  const auto credit = store_read_peer_credit(store());
  ASSERT_TRUE(credit);
  ASSERT_EQ(credit->size(), 2u);
  EXPECT_EQ((*credit)[0], (std::pair<std::string, base::Bytes>{"p0", {}}));
  EXPECT_EQ((*credit)[1], (std::pair<std::string, base::Bytes>{"p1", bytes_of("two")}));
}

// Appends read and update shared counters and the next key, so a lost update would show as a total
// that is too low. Of the 8 threads, the 4 even ones write served rows: 4 * 50 = 200 served, and 8
// * 50 = 400 tokens in all.
TEST_P(StoreBothForms, ConcurrentAppendsFromManyThreads) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto ok = store_ledger_append(store(), row(t % 2 == 0 ? "served" : "used", 1));
        EXPECT_TRUE(ok);
      }
    });
  for (auto& th : threads) th.join();
  const auto sum = store_ledger_summary(store());
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->served_count, 200u);
  EXPECT_EQ(sum->served_tokens + sum->used_tokens, 400u);
  // All 400 rows are stored, but the recent list stops at 250.
  EXPECT_EQ(store_recent_ledger_rows(store())->size(), 250u);
}

// Pins the stored layout: time and tokens as 8-byte little-endian integers, a 1-byte kind length
// and the kind, then model and counterparty, each after a 2-byte little-endian length. 300 is
// 0x012C and so appears as 2C 01. Changing this layout would make rows in existing files
// unreadable.
TEST(StoreCodec, LedgerRowGoldenLayout) {
  const auto b = ledger_row_encode(LedgerRow{"served", "m", "pq", 0x0102030405060708, 300});
  ASSERT_TRUE(b);
  const base::Bytes want = {8, 7, 6, 5, 4, 3, 2, 1,  0x2C, 1, 0, 0, 0, 0, 0, 0,  6, 's', 'e', 'r', 'v', 'e', 'd',
                            1, 0, 'm',  2, 0, 'p', 'q'};
  EXPECT_EQ(*b, want);
  // With all texts empty only the fixed parts remain: 8 + 8 + 1 + 2 + 2 = 21 bytes.
  EXPECT_EQ(ledger_row_encode(LedgerRow{})->size(), 21u);
}

TEST(StoreCodec, LedgerRowDecodeSkipsWhatDoesNotFit) {
  const auto good = *ledger_row_encode(LedgerRow{"used", "mm", "cc", 1, 2});
  auto cp_past_end = good;
  cp_past_end[good.size() - 3] = 3;  // counterparty length 3, only 2 bytes
  auto bad_kind = good;
  // Offset 17 is the first byte of the kind, after 8 + 8 + 1 bytes. 0xC0 is not valid in UTF-8, so
  // decoding checks the text as well as the lengths.
  bad_kind[17] = 0xC0;
  auto trailing = good;
  trailing.push_back(0xFF);
  EXPECT_TRUE(ledger_row_decode(good));
  // Sixteen bytes hold the two integers but not the kind length.
  EXPECT_FALSE(ledger_row_decode(base::Bytes(16, 0)));
  EXPECT_FALSE(ledger_row_decode(base::Bytes(17, 0)));  // no room for the model length
  EXPECT_FALSE(ledger_row_decode(cp_past_end));
  EXPECT_FALSE(ledger_row_decode(bad_kind));
  EXPECT_EQ(ledger_row_decode(trailing), ledger_row_decode(good));  // extra bytes ignored
  EXPECT_TRUE(ledger_row_decode(base::Bytes(21, 0)));               // the shortest row
}

TEST(StoreCodec, ReputationSnapshotLayout) {
  const ReputationSnapshot s{1.0, 2, 3};
  const auto b = reputation_snapshot_to_bytes(s);
  // The score comes first as a little-endian IEEE double, where 1.0 is 0x3FF0000000000000,
  // followed by the two integers in 8 bytes each.
  const base::Bytes want = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(b, want);
  EXPECT_EQ(*reputation_snapshot_from_bytes(b), s);
  // Nothing at all, and one byte either side of 24: unlike a ledger row, a snapshot does not
  // tolerate extra bytes.
  for (std::size_t n : {0u, 23u, 25u}) {
    const auto r = reputation_snapshot_from_bytes(base::Bytes(n, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "reputation snapshot must be 24 bytes, got " + std::to_string(n));
  }
}

// Fixture for cases that need a real file. The path stays the same throughout a test, so a handle
// must go out of scope before the same file can be opened again.
class FileStore : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("ledger.db"); }
  Store open() {
    auto s = open_ledger_store(path());
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  }
  TempDir dir_;
};

TEST_F(FileStore, FirstRowGetsKeyZeroAndTrimKeepsTheNewest5000) {
  const Store s = open();
  // The raw connection opens without the create flag, so the store has to have made the file
  // first.
  RawDb raw(path());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(store_ledger_append(s, row("served", 1)));
  EXPECT_EQ(raw.ints("SELECT key FROM ledger_rows"), std::vector<std::int64_t>{0});
  const auto seq = raw.rows("SELECT key, value FROM ledger_meta WHERE key = 'seq'");
  ASSERT_EQ(seq.size(), 1u);
  // The stored sequence is the next key to use, not the last one used: after key 0 it reads 1, as
  // 8 little-endian bytes.
  EXPECT_EQ(seq[0].second, (base::Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

  // These 5000 appends make 5001 with the first, using keys 0 to 5000. One row is over the limit,
  // so key 0 is dropped.
  for (int i = 1; i < 5001; ++i) ASSERT_TRUE(store_ledger_append(s, row("served", 1)));
  EXPECT_EQ(raw.ints("SELECT min(key) FROM ledger_rows"), std::vector<std::int64_t>{1});
  EXPECT_EQ(raw.ints("SELECT max(key) FROM ledger_rows"), std::vector<std::int64_t>{5000});
  EXPECT_EQ(raw.ints("SELECT count(*) FROM ledger_rows"), std::vector<std::int64_t>{5000});
  // Another 999 rows take keys 5001 to 5999, and the window of 5000 moves up to start at 1000.
  for (int i = 5001; i < 6000; ++i) ASSERT_TRUE(store_ledger_append(s, row("used", 2)));
  EXPECT_EQ(raw.ints("SELECT min(key) FROM ledger_rows"), std::vector<std::int64_t>{1000});
  EXPECT_EQ(raw.ints("SELECT max(key) FROM ledger_rows"), std::vector<std::int64_t>{5999});
  EXPECT_EQ(raw.ints("SELECT count(*) FROM ledger_rows"), std::vector<std::int64_t>{5000});
  // The counters are not rebuilt from the rows: the served rows already trimmed still count,
  // giving 5001 served and 999 * 2 = 1998 used.
  EXPECT_EQ(*store_ledger_summary(s), (LedgerSummary{5001, 999 * 2, 5001}));
}

TEST_F(FileStore, UndecodableRowsAreSkippedAndNotCounted) {
  const Store s = open();
  ASSERT_TRUE(store_ledger_append(s, row("used", 1, 100)));
  ASSERT_TRUE(store_ledger_append(s, row("used", 1, 101)));
  ASSERT_TRUE(store_ledger_append(s, row("used", 1, 102)));
  RawDb raw(path());
  auto cp_past_end = *ledger_row_encode(row("used", 1));
  // The text "peer-1" takes the last six bytes, so this is the high byte of its length. The length
  // becomes 0xFF06, or 65286.
  cp_past_end[cp_past_end.size() - 7] = 0xFF;  // counterparty length now points past the end
  ASSERT_TRUE(raw.exec("UPDATE ledger_rows SET value = zeroblob(16) WHERE key = 1"));
  // Key 10 is above the real keys, so the damaged row is the first one a newest-first read meets.
  // The empty key goes to ?1, which this statement does not use.
  ASSERT_TRUE(raw.put("INSERT INTO ledger_rows (key, value) VALUES (10, ?2)", {}, cp_past_end));
  const auto rows = store_recent_ledger_rows(s);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ts_ms, 102u);
  EXPECT_EQ((*rows)[1].ts_ms, 100u);

  // The skipped values do not count towards the 250.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(raw.exec("INSERT INTO ledger_rows (key, value) SELECT max(key) + 1, x'00' FROM ledger_rows"));
  // The 300 one-byte values have the highest keys. If they used up the limit, the read would stop
  // before reaching the two good rows.
  EXPECT_EQ(store_recent_ledger_rows(s)->size(), 2u);
}

TEST_F(FileStore, CorruptValuesFailTheirLoads) {
  struct Case {
    const char* name;
    const char* sql;
    std::size_t key_len, value_len;
    std::string error;
  } cases[] = {
      {"23-byte reputation", "INSERT OR REPLACE INTO peer_reputation (key, value) VALUES (?1, ?2)", 2, 23,
       "reputation snapshot must be 24 bytes, got 23"},
      {"15-byte nonce key", "INSERT OR REPLACE INTO nonces (key, value) VALUES (?1, ?2)", 15, 0,
       "corrupt nonce key: 15 bytes"},
      {"17-byte nonce key", "INSERT OR REPLACE INTO nonces (key, value) VALUES (?1, ?2)", 17, 0,
       "corrupt nonce key: 17 bytes"},
  };
  // A fresh database for each case, so the damage from one cannot cause the failure expected from
  // the next.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string p = dir.file("l.db");
    auto s = open_ledger_store(p);
    ASSERT_TRUE(s);
    // A valid entry sits beside the corrupt one. The load must still fail as a whole, where the
    // ledger rows would skip what they cannot decode.
    ASSERT_TRUE(store_put_reputation(*s, "ok", ReputationSnapshot{1, 2, 3}));
    RawDb raw(p);
    // Two-byte keys mark the reputation case, whose key is bound as text; nonce keys are bound as
    // blobs.
    ASSERT_TRUE(raw.put(c.sql, base::Bytes(c.key_len, 'k'), base::Bytes(c.value_len, 0), c.key_len == 2)) << c.name;
    const auto r = store_load_reputation(*s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), "store error: " + c.error) << c.name;
  }
}

TEST_F(FileStore, SummaryIsZeroOnlyWhenTheTableIsMissing) {
  const Store s = open();
  ASSERT_TRUE(store_ledger_append(s, row("served", 4)));
  RawDb raw(path());
  // Three bytes in place of the 8-byte counter.
  ASSERT_TRUE(raw.put("UPDATE ledger_meta SET value = ?2 WHERE key = 'served_tokens'", {}, {1, 2, 3}));
  const auto bad = store_ledger_summary(s);
  ASSERT_FALSE(bad) << "a corrupt counter must not read as success";
  EXPECT_EQ(bad.error().message, "corrupt ledger_meta value for served_tokens: 3 bytes");

  // A failed append leaves everything as it was: the row, seq and counters.
  const auto before = raw.rows("SELECT key, value FROM ledger_meta ORDER BY key");
  EXPECT_FALSE(store_ledger_append(s, row("served", 1)));
  EXPECT_EQ(raw.rows("SELECT key, value FROM ledger_meta ORDER BY key"), before);
  EXPECT_EQ(raw.ints("SELECT count(*) FROM ledger_rows"), std::vector<std::int64_t>{1});

  // With the table gone, the summary succeeds with zeros, although the same call failed on a
  // corrupt value in it.
  ASSERT_TRUE(raw.exec("DROP TABLE ledger_meta"));
  const auto zero = store_ledger_summary(s);
  ASSERT_TRUE(zero) << zero.error().to_string();
  EXPECT_EQ(*zero, LedgerSummary{});
  // Recent rows never treat a missing table as empty.
  ASSERT_TRUE(raw.exec("DROP TABLE ledger_rows"));
  EXPECT_FALSE(store_recent_ledger_rows(s));
}

// A summary table that is there but damaged is an error: zeros would read as
// "nothing served yet" and hide the damage.
TEST_F(FileStore, DamagedSummaryTableIsAnErrorNotZeros) {
  struct Case {
    const char* name;
    const char* damage;  // run with writable_schema on
  } cases[] = {
      {"schema entry that does not parse",
       "UPDATE sqlite_schema SET sql = 'CREATE TABLE ledger_meta (' WHERE name = 'ledger_meta'"},
      {"root page of another table's kind",
       "UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM sqlite_schema WHERE name = 'ledger_rows') "
       "WHERE name = 'ledger_meta'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir.file("l.db");
    auto s = open_ledger_store(p);
    ASSERT_TRUE(s);
    ASSERT_TRUE(store_ledger_append(*s, row("served", 4)));
    RawDb raw(p);
    // Editing the schema table directly does not move the schema version, so it is read here and
    // raised by hand below. Without that, the store's connection would go on using the schema it
    // loaded for the append.
    const auto version = raw.ints("PRAGMA schema_version");
    ASSERT_EQ(version.size(), 1u);
    // SQLite refuses ordinary updates to its schema table unless this is on for the connection.
    ASSERT_TRUE(raw.exec("PRAGMA writable_schema = ON"));
    ASSERT_TRUE(raw.exec(c.damage));
    // The store's connection reloads the schema once its version moves.
    const std::string bump = "PRAGMA schema_version = " + std::to_string(version[0] + 1);
    ASSERT_TRUE(raw.exec(bump.c_str()));
    const auto sum = store_ledger_summary(*s);
    // gtest evaluates the streamed text only when the expectation fails, which is when sum holds a
    // value to read.
    EXPECT_FALSE(sum) << "read as served_tokens " << sum->served_tokens;
    if (!sum) {
      EXPECT_NE(sum.error().message.find("malformed"), std::string::npos) << sum.error().to_string();
    }
  }
}

TEST_F(FileStore, ExhaustedSequenceIsRefusedNotWrapped) {
  const Store s = open();
  ASSERT_TRUE(store_ledger_append(s, row("used", 1)));
  RawDb raw(path());
  // The largest key the table can hold: the next append must not wrap to a
  // small key and overwrite an old row.
  ASSERT_TRUE(raw.put("UPDATE ledger_meta SET value = ?2 WHERE key = 'seq'", {},
                      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  // The planted bytes read as 2^63 - 1, the largest SQLite integer key. The append is refused
  // before anything is written, so key 0 stays the only row and the used total stays 1.
  const auto r = store_ledger_append(s, row("used", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ledger sequence number exhausted");
  EXPECT_EQ(raw.ints("SELECT key FROM ledger_rows"), std::vector<std::int64_t>{0});
  EXPECT_EQ(store_ledger_summary(s)->used_tokens, 1u);
}

TEST_F(FileStore, ReopenKeepsContents) {
  {
    // The inner scope ends this handle and with it the lock; the open below would otherwise be
    // refused.
    const Store s = open();
    ASSERT_TRUE(store_ledger_append(s, row("served", 9)));
    ASSERT_TRUE(store_put_reputation(s, "p", ReputationSnapshot{2, 3, 4}));
  }
  const Store s = open();
  EXPECT_EQ(*store_ledger_summary(s), (LedgerSummary{9, 0, 1}));
  EXPECT_EQ(store_recent_ledger_rows(s)->size(), 1u);
  EXPECT_EQ(store_load_reputation(s)->reputation.at("p"), (ReputationSnapshot{2, 3, 4}));
  // The next row continues the sequence.
  ASSERT_TRUE(store_ledger_append(s, row("served", 1)));
  // Key 1 shows that the sequence was read from the file and did not start again at 0, which would
  // have collided with the first row.
  EXPECT_EQ(RawDb(path()).ints("SELECT key FROM ledger_rows ORDER BY key"), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(FileStore, SecondProcessIsRefusedAtOnce) {
  // Forks anew on each call, so the same attempt can be made while the lock is held and after its
  // release.
  auto child_open = [&] {
    return in_child([&] {
      auto s = open_ledger_store(path());
      return s ? std::string("opened") : s.error().to_string();
    });
  };
  {
    const Store s = open();
    EXPECT_EQ(child_open(), "store error: Database already open. Cannot acquire lock.");
    // The holder is unaffected.
    EXPECT_TRUE(store_ledger_append(s, row("used", 1)));
  }
  // Released: a new process opens it without any clean-up step.
  EXPECT_EQ(child_open(), "opened");
}

TEST_F(FileStore, OpensAgainAfterTheHolderIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto s = open_ledger_store(path());
    (void)!::write(ready[1], s ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to open the store. Only after 'y' is the lock known to be
  // held, so the refusal below does not depend on timing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(open_ledger_store(path()));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The child is killed without running any clean-up. Waiting for it first makes sure that the
  // kernel has closed its descriptors, and so dropped the lock, before this open.
  EXPECT_TRUE(open_ledger_store(path()));
}

TEST(StoreOpen, Failures) {
  TempDir dir;
  const auto missing_dir = open_ledger_store(dir.file("no/such/dir/ledger.db"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(), "store error: I/O error: No such file or directory");
  // The failed open must not create the missing parent directories.
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));

  // A file that is not a database: the store's own message, and the lock is
  // released again, so a retry sees the same failure rather than "already open".
  const std::string junk = dir.file("junk.db");
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is certainly not an SQLite database file, not even close....", f);
    std::fclose(f);
  }
  const auto first = open_ledger_store(junk);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "file is not a database");
  const auto second = open_ledger_store(junk);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "file is not a database");
}

TEST(StoreOpen, InMemoryStoresAreSeparate) {
  auto a = store_open_in_memory();
  auto b = store_open_in_memory();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_ledger_append(*a, row("served", 3)));
  EXPECT_EQ(store_ledger_summary(*b)->served_count, 0u);
  // Copies of a handle share one database.
  const Store copy = *a;
  // The copy sees the row appended through the original handle, while the separately opened store
  // above still reads zero.
  EXPECT_EQ(store_ledger_summary(copy)->served_count, 1u);
}

}  // namespace
}  // namespace protocol
