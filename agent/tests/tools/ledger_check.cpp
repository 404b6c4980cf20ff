// ledger-check DB: opens a ledger file the way a role does (lock, tables),
// then reads every row of it straight from SQLite, trusting none of the
// store's own readers, and prints one JSON object:
//   {"opened":true,"integrity":"ok","receipts":N,"receipts_bad":[...],
//    "receipt_keys":[nonce hex...],
//    "nonces":N,"receipts_without_nonce":N,"ledger_rows":N,"ledger_rows_bad":N,
//    "reputation":N,"reputation_bad":N,"credit":N}
// A receipt is bad when its stored bytes do not decode, its key is not its
// own nonce, or either signature fails. Exit 0 when the file opened and
// nothing is bad, 1 otherwise, 2 on usage. Used by the crash tests: after a
// role is killed mid-write its file must reopen whole.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "protocol/src/receipt.hpp"
#include "protocol/src/store.hpp"
#include "protocol/src/store_codec.hpp"

namespace {

base::BytesView column_bytes(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, col));
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))};
}

// Runs `sql` and hands each row to `each`; false when the statement fails.
bool each_row(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& each) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) each(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

int fail(const std::string& why) {
  std::string out;
  base::json::Writer(out).begin_object().key("opened").boolean(false).key("error").string(why).end_object();
  std::printf("%s\n", out.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ledger-check DB\n");
    return 2;
  }
  const std::string path = argv[1];
  // The role's own opening: takes the lock and creates missing tables.
  auto store = protocol::open_ledger_store(path);
  if (!store) return fail(store.error().to_string());

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return fail(why);
  }
  std::string integrity;
  bool ok = each_row(db, "PRAGMA integrity_check", [&](sqlite3_stmt* st) {
    if (!integrity.empty()) integrity += "; ";
    integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  });

  std::size_t receipts = 0, nonces = 0, without_nonce = 0;
  std::vector<std::string> bad, keys;
  ok = ok && each_row(db, "SELECT key, value FROM receipts", [&](sqlite3_stmt* st) {
    ++receipts;
    const auto key = column_bytes(st, 0);
    keys.push_back(base::hex_encode(key));
    auto r = protocol::receipt_decode(column_bytes(st, 1));
    std::string why;
    if (!r) why = "decode: " + r.error().to_string();
    else if (key.size() != r->nonce.size() || std::memcmp(key.data(), r->nonce.data(), key.size()) != 0)
      why = "key is not the receipt's nonce";
    else if (auto v = protocol::receipt_verify(*r); !v)
      why = "verify: " + v.error().to_string();
    if (!why.empty()) bad.push_back(std::move(why));
  });
  ok = ok && each_row(db, "SELECT COUNT(*) FROM nonces", [&](sqlite3_stmt* st) {
    nonces = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
  });
  ok = ok && each_row(db, "SELECT COUNT(*) FROM receipts WHERE key NOT IN (SELECT key FROM nonces)",
                      [&](sqlite3_stmt* st) { without_nonce = static_cast<std::size_t>(sqlite3_column_int64(st, 0)); });

  std::size_t rows = 0, rows_bad = 0, rep = 0, rep_bad = 0, credit = 0;
  ok = ok && each_row(db, "SELECT value FROM ledger_rows", [&](sqlite3_stmt* st) {
    ++rows;
    if (!protocol::ledger_row_decode(column_bytes(st, 0))) ++rows_bad;
  });
  ok = ok && each_row(db, "SELECT value FROM peer_reputation", [&](sqlite3_stmt* st) {
    ++rep;
    if (!protocol::reputation_snapshot_from_bytes(column_bytes(st, 0))) ++rep_bad;
  });
  ok = ok && each_row(db, "SELECT COUNT(*) FROM peer_credit",
                      [&](sqlite3_stmt* st) { credit = static_cast<std::size_t>(sqlite3_column_int64(st, 0)); });
  const std::string read_error = ok ? "" : sqlite3_errmsg(db);
  sqlite3_close(db);
  if (!ok) return fail("read: " + read_error);

  std::string out;
  base::json::Writer(out)
      .begin_object()
      .key("opened").boolean(true)
      .key("integrity").string(integrity)
      .key("receipts").u64(static_cast<std::uint64_t>(receipts))
      .key("receipts_bad").strings(bad)
      .key("receipt_keys").strings(keys)
      .key("nonces").u64(static_cast<std::uint64_t>(nonces))
      .key("receipts_without_nonce").u64(static_cast<std::uint64_t>(without_nonce))
      .key("ledger_rows").u64(static_cast<std::uint64_t>(rows))
      .key("ledger_rows_bad").u64(static_cast<std::uint64_t>(rows_bad))
      .key("reputation").u64(static_cast<std::uint64_t>(rep))
      .key("reputation_bad").u64(static_cast<std::uint64_t>(rep_bad))
      .key("credit").u64(static_cast<std::uint64_t>(credit))
      .end_object();
  std::printf("%s\n", out.c_str());
  const bool whole = integrity == "ok" && bad.empty() && without_nonce == 0 && rows_bad == 0 && rep_bad == 0;
  return whole ? 0 : 1;
}
