// Receipts recorded per second, each in its own durable transaction, and
// nonce look-ups per second (recording an already spent nonce), against a
// plain SQLite loop over rows of the same size with the same settings (WAL,
// synchronous=FULL: a returned commit survives a killed process and power
// loss) in the same run. The store writes two rows per receipt (nonces and
// receipts); the plain loop one, or both in the *_same_rows pair.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "protocol/src/receipt.hpp"
#include "protocol/src/store.hpp"

namespace {

using protocol::Receipt;

struct Dir {
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "ledger-bench-XXXXXX").string();
    path = ::mkdtemp(t.data()) ? t : "";
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// Signatures stay fixed: the store does not verify, only the nonce matters.
Receipt receipt_with(std::uint64_t n) {
  Receipt r;
  r.model = "llama3/8b/int4/0123456789abcdef";
  r.tokens = 512;
  r.timestamp_ms = 1'700'000'000'000;
  for (int i = 0; i < 8; ++i) r.nonce[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return r;
}

constexpr int kPreload = 2000;

// The reference: one table, a 16-byte key and a value as long as a stored receipt.
struct Plain {
  explicit Plain(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE t (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO t (key, value) VALUES (?1, ?2)", -1, &ins, nullptr);
    sqlite3_exec(db, "CREATE TABLE n (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT 1 FROM t WHERE key = ?1", -1, &sel, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO n (key, value) VALUES (?1, ?2)", -1, &ins2, nullptr);
  }
  ~Plain() {
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_finalize(ins2);
    sqlite3_close_v2(db);
  }
  void insert(const Receipt& r, const base::Bytes& value) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(ins, 1, r.nonce.data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The two rows the store writes per receipt: the spent nonce and the receipt.
  void insert_both(const Receipt& r, const base::Bytes& value) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(ins2, 1, r.nonce.data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(ins2, 2, "", 0, SQLITE_STATIC);
    sqlite3_step(ins2);
    sqlite3_reset(ins2);
    sqlite3_bind_blob(ins, 1, r.nonce.data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  bool lookup(const Receipt& r) {
    sqlite3_bind_blob(sel, 1, r.nonce.data(), 16, SQLITE_STATIC);
    const bool found = sqlite3_step(sel) == SQLITE_ROW;
    sqlite3_reset(sel);
    return found;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* ins2 = nullptr;
};

void BM_record_receipt_ours(benchmark::State& state) {
  Dir dir;
  auto store = protocol::open_ledger_store(dir.path + "/ledger.db");
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto ok = protocol::store_record_receipt(*store, receipt_with(n++));
    if (!ok || !*ok) return state.SkipWithError("record failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_record_receipt_ref(benchmark::State& state) {
  Dir dir;
  Plain plain(dir.path + "/plain.db");
  const base::Bytes value = protocol::receipt_encode(receipt_with(0));
  std::uint64_t n = 0;
  for (auto _ : state) plain.insert(receipt_with(n++), value);
  state.SetItemsProcessed(state.iterations());
}

void BM_record_receipt_rows_ref(benchmark::State& state) {
  Dir dir;
  Plain plain(dir.path + "/plain.db");
  const base::Bytes value = protocol::receipt_encode(receipt_with(0));
  std::uint64_t n = 0;
  for (auto _ : state) plain.insert_both(receipt_with(n++), value);
  state.SetItemsProcessed(state.iterations());
}

void BM_nonce_lookup_ours(benchmark::State& state) {
  Dir dir;
  auto store = protocol::open_ledger_store(dir.path + "/ledger.db");
  if (!store) return state.SkipWithError(store.error().to_string().c_str());
  for (int i = 0; i < kPreload; ++i) (void)protocol::store_record_receipt(*store, receipt_with(i));
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto replay = protocol::store_record_receipt(*store, receipt_with(n++ % kPreload));
    if (!replay || *replay) return state.SkipWithError("expected a replay");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_nonce_lookup_ref(benchmark::State& state) {
  Dir dir;
  Plain plain(dir.path + "/plain.db");
  const base::Bytes value = protocol::receipt_encode(receipt_with(0));
  for (int i = 0; i < kPreload; ++i) plain.insert(receipt_with(i), value);
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!plain.lookup(receipt_with(n++ % kPreload))) return state.SkipWithError("expected a hit");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_record_receipt_ours)->Name("record_receipt/ours")->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_record_receipt_ref)->Name("record_receipt/ref")->MinTime(2.0)->UseRealTime();
// The same two rows per transaction as the store writes (nonce and receipt):
// what is left is the store's own overhead.
BENCHMARK(BM_record_receipt_ours)->Name("record_receipt_same_rows/ours")->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_record_receipt_rows_ref)->Name("record_receipt_same_rows/ref")->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_nonce_lookup_ours)->Name("nonce_lookup/ours")->UseRealTime();
BENCHMARK(BM_nonce_lookup_ref)->Name("nonce_lookup/ref")->UseRealTime();
