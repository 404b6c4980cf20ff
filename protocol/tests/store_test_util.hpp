#pragma once
// Test helpers for the ledger database: a temporary directory and direct
// SQLite access to plant corrupt values the store itself never writes.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace protocol::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A second, plain SQLite connection to the same file. The store's flock does
// not stop it, which is what lets a test change rows behind the store's back.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) db_ = nullptr;
    if (db_ != nullptr) sqlite3_busy_timeout(db_, 10'000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  bool ok() const { return db_ != nullptr; }

  // Runs `sql` with ?1 bound to `key` (text or blob) and ?2 to `value` when given.
  bool put(const char* sql, const base::Bytes& key, const base::Bytes& value, bool text_key = false) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    static const std::uint8_t empty = 0;
    if (text_key) {
      sqlite3_bind_text(st, 1, reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_blob(st, 1, key.empty() ? &empty : key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_blob(st, 2, value.empty() ? &empty : value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  }
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  std::vector<std::int64_t> ints(const char* sql) {
    std::vector<std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  std::vector<std::pair<base::Bytes, base::Bytes>> rows(const char* sql) {
    std::vector<std::pair<base::Bytes, base::Bytes>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return out;
    auto col = [&](int i) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      return base::Bytes(p, p + sqlite3_column_bytes(st, i));
    };
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(col(0), col(1));
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace protocol::testing
