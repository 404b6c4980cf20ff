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

#include "agent/src/provider/timed_map.hpp"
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

// Nonce -> commitment, indexed by recording time so that a sweep costs only
// the commitments it removes (the table is swept on every serve and every
// receipt, and may hold 10,000).
class CommitmentMap {
 public:
  std::size_t count(const serve::Nonce& n) const { return map_.count(n); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // The commitment of `n`, or null; valid until the map changes.
  ServeCommitment* get(const serve::Nonce& n);
  const ServeCommitment& at(const serve::Nonce& n);

  // Inserts or replaces the commitment of `n`.
  void insert_or_assign(const serve::Nonce& n, ServeCommitment c) {
    const std::uint64_t t = c.time_ms;
    map_.insert_or_assign(n, std::move(c), t);
  }
  // Inserts unless `n` has one.
  void emplace(const serve::Nonce& n, ServeCommitment c) {
    if (!map_.count(n)) insert_or_assign(n, std::move(c));
  }
  std::size_t erase(const serve::Nonce& n) { return map_.erase(n); }
  // Removes every commitment older than kCommitmentMaxAgeMs at `now_ms` (a
  // time in the future counts as age 0).
  void sweep(std::uint64_t now_ms) { map_.sweep(now_ms, kCommitmentMaxAgeMs); }

 private:
  TimedMap<serve::Nonce, ServeCommitment> map_;
};

// The caller holds the table's lock.
inline void sweep_commitments(CommitmentMap& map, std::uint64_t now_ms) { map.sweep(now_ms); }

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
