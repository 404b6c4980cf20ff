#pragma once
// Serve commitments: what the provider actually delivered, per serve nonce,
// kept for five minutes so that a consumer's usage receipt can be checked
// against it and co-signed only for what was served.
//
// Threading: one mutex guards the whole table. Serve jobs record from pool
// workers, receipt jobs look up and consume from others; the mutex is held
// for one sweep plus one insert, lookup or removal, never across I/O.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "agent/src/serve/formats.hpp"

namespace agent::provider {

struct ServeCommitment {
  std::string model;         // the request's model_ref
  std::uint64_t tokens = 0;  // completion tokens served, always > 0
  std::uint64_t time_ms = 0; // when recorded
  std::string owner;         // the serve's reply_to: the only peer whose receipt counts
  bool operator==(const ServeCommitment&) const = default;
};

inline constexpr std::uint64_t kCommitmentMaxAgeMs = 300'000;
inline constexpr std::size_t kMaxCommitments = 10'000;

using CommitmentMap = std::map<serve::Nonce, ServeCommitment>;

// Removes every commitment older than kCommitmentMaxAgeMs at `now_ms` (a time
// in the future counts as age 0). The caller holds the table's lock.
void sweep_commitments(CommitmentMap& map, std::uint64_t now_ms);

class CommitmentTable {
 public:
  // The table under its lock, for the receipt check (which sweeps, looks up
  // and consumes in one go).
  class Locked {
   public:
    CommitmentMap& operator*() { return table_.map_; }
    CommitmentMap* operator->() { return &table_.map_; }

   private:
    friend class CommitmentTable;
    explicit Locked(CommitmentTable& t) : lock_(t.mu_), table_(t) {}
    std::unique_lock<std::mutex> lock_;
    CommitmentTable& table_;
  };

  Locked lock() { return Locked(*this); }

  // Sweeps, then records nonce -> {model, tokens, now, owner} unless the
  // table still holds kMaxCommitments (then the new one is dropped
  // silently). A serve with 0 tokens records nothing. Replaces a commitment
  // of the same nonce.
  void record(const serve::Nonce& nonce, std::string owner, std::string model, std::uint64_t tokens,
              std::uint64_t now_ms);

  std::size_t size();

 private:
  std::mutex mu_;  // guards map_
  CommitmentMap map_;
};

// With the wall clock.
void record_serve_commitment(CommitmentTable& table, const serve::Nonce& nonce, std::string owner,
                             std::string model, std::uint64_t tokens);

}  // namespace agent::provider
