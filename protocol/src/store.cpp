/*
 * Keeps receipts, spent nonces, peer reputation and credit, and a bounded ledger with running
 * totals in one SQLite database. Both ways of opening end in finish_open, which sets durability,
 * creates the tables and wraps the shared StoreImpl in a Store. Operations on a Store take its
 * mutex, begin a Txn, run cached statements through Stmt guards and commit. VEL_TRY and VEL_CHECK
 * leave early on an error, and the Txn destructor then rolls back, so a failed call leaves no
 * partial write. For a file, an flock held as long as the StoreImpl lives keeps a second opener
 * out.
 */
#include "protocol/src/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace protocol {
namespace detail {

// One SQLite connection plus the flock descriptor. Statements are prepared
// once and reused; all SQL is constant text, values go in as bound parameters.
struct StoreImpl {
  // Held for the whole of each operation on an open Store. The connection is opened with
  // SQLITE_OPEN_NOMUTEX, so SQLite does not serialise its use, and the cached statements are
  // shared as well.
  std::mutex mu;
  sqlite3* db = nullptr;
  int lock_fd = -1;
  // Keyed by the pointer, not the text, so the SQL must be a string literal or otherwise outlive
  // the store unchanged. The same text at two addresses is merely prepared twice.
  std::unordered_map<const char*, sqlite3_stmt*> stmts;

  ~StoreImpl() {
    // Statements go first: with one still alive, sqlite3_close_v2 would put off the real close,
    // and SQLite's descriptors would outlast the lock.
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    if (db != nullptr) sqlite3_close_v2(db);
    // Only after SQLite has closed its own descriptors: closing any descriptor
    // of the file drops the process's POSIX locks on it, SQLite's included.
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

}  // namespace detail

namespace {

using detail::StoreImpl;

// SQLite's message describes the latest call on the connection, so this has to run before any
// other call on it.
StoreError db_error(sqlite3* db) { return StoreError{sqlite3_errmsg(db)}; }
StoreError io_error(int errnum) { return StoreError{std::string("I/O error: ") + std::strerror(errnum)}; }

// A cached statement, reset and unbound when the guard goes away.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Without the reset a statement stopped on a row would keep its read open, and the next user of
  // the cached statement would inherit its position and values. The reset's return value only
  // repeats an error that step() has already reported.
  ~Stmt() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  base::Status<StoreError> bind_blob(int i, base::BytesView b) {
    // A zero-length blob still has to be a blob, not NULL.
    static const std::uint8_t empty = 0;
    const void* p = b.empty() ? &empty : b.data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a caller may pass a
    // temporary, as write_meta does.
    return check(sqlite3_bind_blob64(st_, i, p, b.size(), SQLITE_TRANSIENT));
  }
  base::Status<StoreError> bind_text(int i, std::string_view t) {
    static const char empty = 0;
    const char* p = t.empty() ? &empty : t.data();
    return check(sqlite3_bind_text64(st_, i, p, t.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  base::Status<StoreError> bind_i64(int i, std::int64_t v) { return check(sqlite3_bind_int64(st_, i, v)); }

  // true: a row is ready; false: done.
  base::Result<bool, StoreError> step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::err(db_error(db_));
  }
  base::Status<StoreError> run() {
    auto r = VEL_TRY(step());
    (void)r;
    return {};
  }

  // The view points into SQLite's memory and is valid only until the next step or reset of this
  // statement, so callers decode or copy it at once. NULL and a zero-length blob both come back
  // empty.
  base::BytesView col_blob(int i) const {
    const void* p = sqlite3_column_blob(st_, i);
    const int n = sqlite3_column_bytes(st_, i);
    if (p == nullptr || n <= 0) return {};
    return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
  }
  std::string col_text(int i) const {
    const auto* p = sqlite3_column_text(st_, i);
    const int n = sqlite3_column_bytes(st_, i);
    if (p == nullptr || n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  std::int64_t col_i64(int i) const { return sqlite3_column_int64(st_, i); }

 private:
  base::Status<StoreError> check(int rc) {
    if (rc != SQLITE_OK) return base::err(db_error(db_));
    return {};
  }
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// Two guards alive at once on the same SQL would share one statement and disturb each other, which
// is why callers keep their guards in small blocks.
base::Result<sqlite3_stmt*, StoreError> prepared(StoreImpl& s, const char* sql) {
  if (auto it = s.stmts.find(sql); it != s.stmts.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(s.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    return base::err(db_error(s.db));
  s.stmts.emplace(sql, st);
  return st;
}

#define VEL_STMT(name, impl, sql) Stmt name((impl).db, VEL_TRY(prepared((impl), (sql))))

base::Status<StoreError> exec(StoreImpl& s, const char* sql) {
  VEL_STMT(st, s, sql);
  while (VEL_TRY(st.step())) {
  }
  return {};
}

enum class TxnKind {
  kRead,
  // Takes the write lock up front, so the transaction never fails half-way
  // for a lock upgrade.
  kWrite,
};

// One transaction; rolled back unless commit() succeeded.
class Txn {
 public:
  // The caller must hold the mutex and have no other Txn open, because SQLite does not nest BEGIN.
  static base::Result<Txn, StoreError> begin(StoreImpl& s, TxnKind kind) {
    VEL_CHECK(exec(s, kind == TxnKind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Txn(s);
  }
  // The moved-from object gives up its claim, otherwise its destructor would roll back the
  // transaction that now belongs to the new one.
  Txn(Txn&& o) noexcept : s_(o.s_), open_(std::exchange(o.open_, false)) {}
  Txn(const Txn&) = delete;
  ~Txn() {
    if (open_) (void)exec(*s_, "ROLLBACK");
  }
  base::Status<StoreError> commit() {
    // If COMMIT fails, open_ stays true and the destructor still attempts the rollback.
    VEL_CHECK(exec(*s_, "COMMIT"));
    open_ = false;
    return {};
  }

 private:
  explicit Txn(StoreImpl& s) : s_(&s), open_(true) {}
  StoreImpl* s_;
  bool open_;
};

// IF NOT EXISTS lets every open run the whole list without touching existing rows. The key of
// ledger_rows is an INTEGER PRIMARY KEY, that is, the rowid itself, so ordering by key gives the
// order of appending.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS receipts (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS peer_reputation (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS peer_credit (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS nonces (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS ledger_rows (key INTEGER PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ledger_meta (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
};

base::Status<StoreError> create_tables(StoreImpl& s) {
  auto txn = VEL_TRY(Txn::begin(s, TxnKind::kWrite));
  for (const char* sql : kCreateTables) {
    // DDL is not cached: it runs once per open.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(s.db, sql, -1, &st, nullptr) != SQLITE_OK) return base::err(db_error(s.db));
    const int rc = sqlite3_step(st);
    // Finalized before the result is examined, so the error path releases the statement too.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return base::err(db_error(s.db));
  }
  return txn.commit();
}

base::Result<Store, StoreError> finish_open(std::shared_ptr<StoreImpl> impl, bool file_backed) {
  sqlite3_extended_result_codes(impl->db, 1);
  if (file_backed) {
    // WAL: a commit is one append to the log, atomic across a killed process.
    // synchronous=FULL fsyncs the log at every commit, so a commit that
    // returned also survives power loss.
    VEL_STMT(st, *impl, "PRAGMA journal_mode=WAL");
    if (!VEL_TRY(st.step())) return base::err(StoreError{"could not set WAL journal mode"});
    if (st.col_text(0) != "wal") return base::err(StoreError{"could not set WAL journal mode: " + st.col_text(0)});
  }
  VEL_CHECK(exec(*impl, "PRAGMA synchronous=FULL"));
  VEL_CHECK(create_tables(*impl));
  return Store(std::move(impl));
}

// A missing key gives an empty optional, which callers read as zero. A value that does not decode
// is an error, so a damaged total is not silently restarted.
base::Result<std::optional<std::uint64_t>, StoreError> read_meta(StoreImpl& s, const char* key) {
  VEL_STMT(st, s, "SELECT value FROM ledger_meta WHERE key = ?1");
  VEL_CHECK(st.bind_text(1, key));
  if (!VEL_TRY(st.step())) return std::optional<std::uint64_t>{};
  auto v = meta_u64_decode(st.col_blob(0));
  if (!v)
    return base::err(StoreError{std::string("corrupt ledger_meta value for ") + key + ": " +
                                std::to_string(st.col_blob(0).size()) + " bytes"});
  return v;
}

base::Status<StoreError> write_meta(StoreImpl& s, const char* key, std::uint64_t v) {
  VEL_STMT(st, s, "INSERT OR REPLACE INTO ledger_meta (key, value) VALUES (?1, ?2)");
  VEL_CHECK(st.bind_text(1, key));
  VEL_CHECK(st.bind_blob(2, meta_u64_encode(v)));
  return st.run();
}

base::Status<StoreError> add_meta(StoreImpl& s, const char* key, std::uint64_t add) {
  const std::uint64_t cur = VEL_TRY(read_meta(s, key)).value_or(0);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, and compares by subtraction so the test itself cannot overflow.
  // With cur 5 below the maximum, adding 10 compares 10 > 5 and stores the maximum.
  return write_meta(s, key, add > max - cur ? max : cur + add);
}

base::Status<StoreError> put_keyed(const Store& store, const char* sql, const std::string& key,
                                   base::BytesView value) {
  auto& s = store.impl();
  std::lock_guard lock(s.mu);
  // Declared after the lock, so it is destroyed first and a rollback still runs under the mutex.
  auto txn = VEL_TRY(Txn::begin(s, TxnKind::kWrite));
  {
    VEL_STMT(st, s, sql);
    VEL_CHECK(st.bind_text(1, key));
    VEL_CHECK(st.bind_blob(2, value));
    VEL_CHECK(st.run());
  }
  return txn.commit();
}

}  // namespace

base::Result<Store, StoreError> open_ledger_store(const std::string& path) {
  auto impl = std::make_shared<StoreImpl>();
  // The file is created here, so SQLite is later opened without its create flag. The flock belongs
  // to this descriptor's open file, so a second open is refused even within the same process, and
  // O_CLOEXEC keeps an executed child from holding the lock.
  impl->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (impl->lock_fd < 0) return base::err(io_error(errno));
  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    // impl's destructor closes the descriptor.
    if (e == EWOULDBLOCK) return base::err(StoreError{kStoreLockedText});
    return base::err(io_error(e));
  }
  // A relative path is anchored with "./" so SQLite never reads it as a URI.
  const std::string db_path = (!path.empty() && path[0] == '/') ? path : "./" + path;
  const int rc = sqlite3_open_v2(db_path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that carries the message; impl's destructor
    // closes it. The handle is null when SQLite could not allocate one.
    StoreError e = impl->db != nullptr ? db_error(impl->db) : StoreError{sqlite3_errstr(rc)};
    return base::err(std::move(e));
  }
  return finish_open(std::move(impl), true);
}

base::Result<Store, StoreError> store_open_in_memory() {
  auto impl = std::make_shared<StoreImpl>();
  const int rc = sqlite3_open_v2(":memory:", &impl->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreError e = impl->db != nullptr ? db_error(impl->db) : StoreError{sqlite3_errstr(rc)};
    return base::err(std::move(e));
  }
  return finish_open(std::move(impl), false);
}

base::Status<StoreError> store_create_tables(const Store& store) {
  auto& s = store.impl();
  std::lock_guard lock(s.mu);
  return create_tables(s);
}

namespace detail {

// Returns true once the nonce and the receipt are committed together, and false with nothing
// written if the nonce was already spent.
base::Result<bool, StoreError> record_receipt_bytes(const Store& store, const Nonce& nonce,
                                                    base::BytesView encoded) {
  auto& s = store.impl();
  std::lock_guard lock(s.mu);
  {
    // The look-up is a read of its own, outside the write transaction: the
    // handle's mutex and the file lock leave no other writer that could spend
    // the nonce in between, and a replay then costs one read and writes nothing.
    VEL_STMT(st, s, "SELECT 1 FROM nonces WHERE key = ?1");
    VEL_CHECK(st.bind_blob(1, nonce));
    if (VEL_TRY(st.step())) return false;
  }
  auto txn = VEL_TRY(Txn::begin(s, TxnKind::kWrite));
  {
    // A plain INSERT, unlike the one for receipts: should the nonce exist after all, the primary
    // key makes this fail and the transaction rolls back.
    VEL_STMT(st, s, "INSERT INTO nonces (key, value) VALUES (?1, ?2)");
    VEL_CHECK(st.bind_blob(1, nonce));
    // The key alone marks the nonce as spent. bind_blob turns the empty view into a zero-length
    // blob, which the NOT NULL column accepts.
    VEL_CHECK(st.bind_blob(2, {}));
    VEL_CHECK(st.run());
  }
  {
    VEL_STMT(st, s, "INSERT OR REPLACE INTO receipts (key, value) VALUES (?1, ?2)");
    VEL_CHECK(st.bind_blob(1, nonce));
    VEL_CHECK(st.bind_blob(2, encoded));
    VEL_CHECK(st.run());
  }
  VEL_CHECK(txn.commit());
  return true;
}

}  // namespace detail

base::Status<StoreError> store_ledger_append(const Store& store, const LedgerRow& row) {
  auto encoded = ledger_row_encode(row);
  if (!encoded) return base::err(StoreError{encoded.error().message});
  auto& s = store.impl();
  std::lock_guard lock(s.mu);
  auto txn = VEL_TRY(Txn::begin(s, TxnKind::kWrite));
  // seq is the key for the next row: the first append finds none, uses key 0 and stores 1. It is
  // kept apart from the rows, so trimming does not lead to a key being reused.
  const std::uint64_t seq = VEL_TRY(read_meta(s, "seq")).value_or(0);
  // SQLite keys are signed 64-bit; refuse rather than wrap and overwrite old rows.
  if (seq >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return base::err(StoreError{"ledger sequence number exhausted"});
  {
    VEL_STMT(st, s, "INSERT OR REPLACE INTO ledger_rows (key, value) VALUES (?1, ?2)");
    VEL_CHECK(st.bind_i64(1, static_cast<std::int64_t>(seq)));
    VEL_CHECK(st.bind_blob(2, *encoded));
    VEL_CHECK(st.run());
  }
  std::int64_t count;
  {
    VEL_STMT(st, s, "SELECT count(*) FROM ledger_rows");
    if (!VEL_TRY(st.step())) return base::err(StoreError{"row count returned nothing"});
    count = st.col_i64(0);
  }
  // Rows beyond the limit are dropped lowest key first, which means oldest first; with two too
  // many, the two smallest keys go. The totals in ledger_meta are separate and still count the
  // dropped rows.
  if (count > static_cast<std::int64_t>(kLedgerMaxRows)) {
    VEL_STMT(st, s,
             "DELETE FROM ledger_rows WHERE key IN "
             "(SELECT key FROM ledger_rows ORDER BY key ASC LIMIT ?1)");
    VEL_CHECK(st.bind_i64(1, count - static_cast<std::int64_t>(kLedgerMaxRows)));
    VEL_CHECK(st.run());
  }
  VEL_CHECK(write_meta(s, "seq", seq + 1));
  // Any kind other than "served" is added to used_tokens, and only served rows have a count.
  if (row.kind == "served") {
    VEL_CHECK(add_meta(s, "served_tokens", row.tokens));
    VEL_CHECK(add_meta(s, "served_count", 1));
  } else {
    VEL_CHECK(add_meta(s, "used_tokens", row.tokens));
  }
  return txn.commit();
}

base::Result<std::vector<LedgerRow>, StoreError> store_recent_ledger_rows(const Store& store) {
  auto& s = store.impl();
  std::lock_guard lock(s.mu);
  auto txn = VEL_TRY(Txn::begin(s, TxnKind::kRead));
  std::vector<LedgerRow> rows;
  {
    VEL_STMT(st, s, "SELECT value FROM ledger_rows ORDER BY key DESC");
    // The size is tested before stepping, so no row is fetched beyond the limit. A row that does
    // not decode is skipped and does not use up a place, so older rows can fill in.
    while (rows.size() < kLedgerRecentRows && VEL_TRY(st.step())) {
      if (auto row = ledger_row_decode(st.col_blob(0))) rows.push_back(std::move(*row));
    }
  }
  // The block above has reset the statement, which may have stopped at the limit with rows left,
  // so the read really ends here.
  VEL_CHECK(txn.commit());
  return rows;
}

base::Result<LedgerSummary, StoreError> store_ledger_summary(const Store& store) {
  auto& s = store.impl();
  std::lock_guard lock(s.mu);
  // One read transaction covers all three totals, so they belong to the same state of the
  // database.
  auto txn = VEL_TRY(Txn::begin(s, TxnKind::kRead));
  {
    // Only a table that does not exist (yet) means "nothing counted"; any
    // other failure is reported, never turned into zeros.
    VEL_STMT(st, s, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'ledger_meta'");
    if (!VEL_TRY(st.step())) {
      VEL_CHECK(txn.commit());
      return LedgerSummary{};
    }
  }
  LedgerSummary sum;
  sum.served_tokens = VEL_TRY(read_meta(s, "served_tokens")).value_or(0);
  sum.used_tokens = VEL_TRY(read_meta(s, "used_tokens")).value_or(0);
  sum.served_count = VEL_TRY(read_meta(s, "served_count")).value_or(0);
  VEL_CHECK(txn.commit());
  return sum;
}

base::Status<StoreError> store_put_peer_credit(const Store& store, const std::string& peer,
                                               base::BytesView blob) {
  return put_keyed(store, "INSERT OR REPLACE INTO peer_credit (key, value) VALUES (?1, ?2)", peer, blob);
}

base::Status<StoreError> store_put_reputation(const Store& store, const std::string& peer,
                                              const ReputationSnapshot& snapshot) {
  return put_keyed(store, "INSERT OR REPLACE INTO peer_reputation (key, value) VALUES (?1, ?2)", peer,
                   reputation_snapshot_to_bytes(snapshot));
}

// Loads both tables from one snapshot. Unlike store_recent_ledger_rows, a single bad nonce key or
// snapshot fails the whole load, so the caller does not get a set with spent nonces or peers
// silently left out.
base::Result<ReputationState, StoreError> store_load_reputation(const Store& store) {
  auto& s = store.impl();
  std::lock_guard lock(s.mu);
  auto txn = VEL_TRY(Txn::begin(s, TxnKind::kRead));
  ReputationState out;
  {
    VEL_STMT(st, s, "SELECT key FROM nonces ORDER BY key");
    while (VEL_TRY(st.step())) {
      const auto key = st.col_blob(0);
      if (key.size() != 16)
        return base::err(StoreError{"corrupt nonce key: " + std::to_string(key.size()) + " bytes"});
      Nonce n;
      std::memcpy(n.data(), key.data(), 16);
      out.spent_nonces.insert(n);
    }
  }
  {
    VEL_STMT(st, s, "SELECT key, value FROM peer_reputation ORDER BY key");
    while (VEL_TRY(st.step())) {
      auto snap = reputation_snapshot_from_bytes(st.col_blob(1));
      if (!snap) return base::err(StoreError{snap.error().message});
      out.reputation.insert_or_assign(st.col_text(0), *snap);
    }
  }
  VEL_CHECK(txn.commit());
  return out;
}

base::Result<std::vector<std::pair<std::string, base::Bytes>>, StoreError> store_read_peer_credit(
    const Store& store) {
  auto& s = store.impl();
  std::lock_guard lock(s.mu);
  auto txn = VEL_TRY(Txn::begin(s, TxnKind::kRead));
  std::vector<std::pair<std::string, base::Bytes>> rows;
  {
    VEL_STMT(st, s, "SELECT key, value FROM peer_credit ORDER BY key");
    while (VEL_TRY(st.step())) {
      const auto blob = st.col_blob(1);
      // The bytes are copied because the view ends with the next step.
      rows.emplace_back(st.col_text(0), base::Bytes(blob.begin(), blob.end()));
    }
  }
  VEL_CHECK(txn.commit());
  return rows;
}

}  // namespace protocol
