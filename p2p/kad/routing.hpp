#pragma once
// Kademlia keys, distances and the k-bucket routing table.
//
// A key is the SHA-256 of the bytes it stands for (a peer id's multihash or
// a record key); the distance of two keys is their XOR read as a 256-bit
// big-endian number. Bucket i holds peers whose distance has its highest set
// bit at position i. A full bucket keeps at most one pending entry; it
// replaces the bucket's least recently seen disconnected entry once it has
// waited `pending_timeout`, or is dropped when every entry is connected.
// Single-threaded; time is passed in.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::kad {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct Key {
  std::array<std::uint8_t, 32> bytes{};
  static Key of(base::BytesView preimage);
  static Key of(const PeerId& p) { return of(p.to_bytes()); }
  auto operator<=>(const Key&) const = default;
};
using Distance = std::array<std::uint8_t, 32>;  // compared lexicographically = numerically
Distance distance(const Key& a, const Key& b);
// Index of the highest set bit of the distance (0..255); nullopt when equal.
std::optional<std::size_t> bucket_index(const Distance& d);

struct Entry {
  PeerId peer;
  Key key;
  std::vector<Multiaddr> addrs;
  bool connected = false;
};

enum class InsertResult { kInserted, kUpdated, kPending, kFull, kSelf };

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, std::size_t k = 20, Clock::duration pending_timeout = std::chrono::seconds(60));

  // Adds or refreshes `peer` (moved to the most recently seen end, addresses
  // merged). `connected` updates the entry's status.
  InsertResult update(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected, TimePoint now);
  void set_connected(const PeerId& peer, bool connected, TimePoint now);
  bool remove(const PeerId& peer);
  // Promotes pending entries whose wait is over. Returns the peers inserted.
  std::vector<PeerId> apply_pending(TimePoint now);
  const Entry* find(const PeerId& peer) const;
  // Up to `n` entries closest to `target`, nearest first.
  std::vector<Entry> closest(const Key& target, std::size_t n) const;
  std::size_t size() const;
  std::optional<TimePoint> next_deadline() const;
  const Key& local_key() const { return local_; }

 private:
  struct Pending {
    Entry entry;
    TimePoint ready;
  };
  struct Bucket {
    std::vector<Entry> entries;  // least recently seen first
    std::optional<Pending> pending;
  };
  Bucket* bucket_of(const Key& k);
  void promote(Bucket& b, TimePoint now);

  Key local_;
  std::size_t k_;
  Clock::duration pending_timeout_;
  std::array<Bucket, 256> buckets_;
};

}  // namespace p2p::kad
