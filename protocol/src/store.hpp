#pragma once
// The ledger database: accepted receipts and their spent nonces, the usage
// ledger with running totals, and per-peer reputation and credit, in six
// named tables of one SQLite database (a file, or memory).
//
// Thread safety: a Store is a shared handle; copies refer to one database and
// may be used from any thread. Every operation is one transaction of its own;
// operations on one Store are serialized by a mutex inside the handle (one
// SQLite connection opened with SQLITE_OPEN_NOMUTEX, so the mutex is the only
// lock), which also makes each read-modify-write atomic with respect to every
// other operation.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/src/store_codec.hpp"

namespace protocol {

struct Receipt;

// One text; displayed as "store error: {}".
struct StoreError {
  std::string message;
  std::string to_string() const { return "store error: " + message; }
  bool operator==(const StoreError&) const = default;
};

inline constexpr const char* kStoreLockedText = "Database already open. Cannot acquire lock.";
// The usual file-name extension of a ledger database file.
inline constexpr const char* kLedgerFileExtension = ".db";
inline constexpr std::size_t kLedgerMaxRows = 5000;
inline constexpr std::size_t kLedgerRecentRows = 250;

struct LedgerSummary {
  std::uint64_t served_tokens = 0;
  std::uint64_t used_tokens = 0;
  std::uint64_t served_count = 0;
  bool operator==(const LedgerSummary&) const = default;
};

using Nonce = std::array<std::uint8_t, 16>;

namespace detail {
struct StoreImpl;
}

class Store {
 public:
  explicit Store(std::shared_ptr<detail::StoreImpl> impl) : impl_(std::move(impl)) {}
  detail::StoreImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<detail::StoreImpl> impl_;
};

// Opens (creating, never truncating) the database file at `path`, takes an
// exclusive non-blocking flock on it and creates the tables. A file locked by
// another process fails at once with kStoreLockedText; I/O failures give
// "I/O error: {}". The lock is held until the last Store copy is released.
base::Result<Store, StoreError> open_ledger_store(const std::string& path);

// A new, empty database in memory, tables created; gone with the last copy.
base::Result<Store, StoreError> store_open_in_memory();

// Creates whichever of the six tables are missing, in one write transaction.
base::Status<StoreError> store_create_tables(const Store& store);

// true: stored; false: the nonce was already spent and nothing changed.
base::Result<bool, StoreError> store_record_receipt(const Store& store, const Receipt& receipt);

// Appends under the next sequence number, trims to the newest 5000 rows and
// adds to the running totals (saturating).
base::Status<StoreError> store_ledger_append(const Store& store, const LedgerRow& row);

// Newest first, at most 250 decodable rows; undecodable values are skipped.
base::Result<std::vector<LedgerRow>, StoreError> store_recent_ledger_rows(const Store& store);

// Zeros when ledger_meta does not exist; any other failure is an error.
base::Result<LedgerSummary, StoreError> store_ledger_summary(const Store& store);

base::Status<StoreError> store_put_peer_credit(const Store& store, const std::string& peer,
                                               base::BytesView blob);
base::Status<StoreError> store_put_reputation(const Store& store, const std::string& peer,
                                              const ReputationSnapshot& snapshot);

struct ReputationState {
  std::set<Nonce> spent_nonces;
  std::map<std::string, ReputationSnapshot> reputation;
};
base::Result<ReputationState, StoreError> store_load_reputation(const Store& store);

// Every (peer, blob) row of peer_credit in key order, read in one transaction.
base::Result<std::vector<std::pair<std::string, base::Bytes>>, StoreError> store_read_peer_credit(
    const Store& store);

namespace detail {
// The transaction of store_record_receipt over an already encoded receipt.
base::Result<bool, StoreError> record_receipt_bytes(const Store& store, const Nonce& nonce,
                                                    base::BytesView encoded);
}  // namespace detail

}  // namespace protocol
