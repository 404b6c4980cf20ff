/*
 * Sorts known peers into buckets by the XOR distance between their SHA-256 keys and the local key.
 * Within a bucket, update moves a peer to the back, so the front holds the one updated longest
 * ago. A full bucket can hold one pending newcomer, which promote later swaps in for a
 * disconnected entry. There is no timer inside: the caller passes the time and runs apply_pending
 * when next_deadline is reached.
 */
#include "p2p/kad/routing.hpp"

#include <sodium.h>

#include <algorithm>

namespace p2p::kad {

Key Key::of(base::BytesView preimage) {
  Key k;
  crypto_hash_sha256(k.bytes.data(), preimage.data(), preimage.size());
  return k;
}

Distance distance(const Key& a, const Key& b) {
  Distance d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a.bytes[i] ^ b.bytes[i];
  return d;
}

// Returns the position of the highest set bit, counting byte 0 as the most significant. In a
// 32-byte distance whose first non-zero byte is byte 30 with value 5, that is (32 - 1 - 30) * 8 +
// 2 = 10. A zero distance, the local key itself, has no bucket.
std::optional<std::size_t> bucket_index(const Distance& d) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == 0) continue;
    int bit = 7;
    while (!(d[i] & (1u << bit))) --bit;
    return (d.size() - 1 - i) * 8 + static_cast<std::size_t>(bit);
  }
  return std::nullopt;
}

RoutingTable::RoutingTable(const PeerId& local, std::size_t k, Clock::duration pending_timeout)
    : local_(Key::of(local)), k_(k), pending_timeout_(pending_timeout) {}

RoutingTable::Bucket* RoutingTable::bucket_of(const Key& k) {
  auto i = bucket_index(distance(local_, k));
  return i ? &buckets_[*i] : nullptr;
}

namespace {
void merge(std::vector<Multiaddr>& into, const std::vector<Multiaddr>& add) {
  for (const auto& a : add)
    if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
}
}  // namespace

// Acts only once the waiting time is over. The first disconnected entry, the one updated longest
// ago, makes room; if all entries are connected by then, the newcomer is dropped.
void RoutingTable::promote(Bucket& b, TimePoint now) {
  if (!b.pending || b.pending->ready > now) return;
  auto victim = std::find_if(b.entries.begin(), b.entries.end(), [](const Entry& e) { return !e.connected; });
  if (victim != b.entries.end()) {
    b.entries.erase(victim);
    b.entries.push_back(std::move(b.pending->entry));
  }
  b.pending.reset();
}

InsertResult RoutingTable::update(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected,
                                  TimePoint now) {
  Key key = Key::of(peer);
  Bucket* b = bucket_of(key);
  if (!b) return InsertResult::kSelf;
  promote(*b, now);
  auto it = std::find_if(b->entries.begin(), b->entries.end(), [&](const Entry& e) { return e.peer == peer; });
  if (it != b->entries.end()) {
    Entry e = std::move(*it);
    b->entries.erase(it);
    merge(e.addrs, addrs);
    // An update can set the connected flag but not clear it; that takes set_connected.
    e.connected = e.connected || connected;
    b->entries.push_back(std::move(e));
    return InsertResult::kUpdated;
  }
  if (b->entries.size() < k_) {
    b->entries.push_back(Entry{peer, key, addrs, connected});
    return InsertResult::kInserted;
  }
  // A repeated update adds addresses but does not restart the newcomer's waiting time.
  if (b->pending && b->pending->entry.peer == peer) {
    merge(b->pending->entry.addrs, addrs);
    return InsertResult::kPending;
  }
  bool any_disconnected =
      std::any_of(b->entries.begin(), b->entries.end(), [](const Entry& e) { return !e.connected; });
  if (!any_disconnected || b->pending) return InsertResult::kFull;
  b->pending = Pending{Entry{peer, key, addrs, connected}, now + pending_timeout_};
  return InsertResult::kPending;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected, TimePoint now) {
  Bucket* b = bucket_of(Key::of(peer));
  if (!b) return;
  for (auto& e : b->entries)
    if (e.peer == peer) e.connected = connected;
  if (b->pending && b->pending->entry.peer == peer) b->pending->entry.connected = connected;
  // Runs after the flag has changed, so a peer that just disconnected can be replaced at once if
  // the newcomer's waiting time is over.
  promote(*b, now);
}

bool RoutingTable::remove(const PeerId& peer) {
  Bucket* b = bucket_of(Key::of(peer));
  if (!b) return false;
  auto it = std::find_if(b->entries.begin(), b->entries.end(), [&](const Entry& e) { return e.peer == peer; });
  if (it == b->entries.end()) {
    if (b->pending && b->pending->entry.peer == peer) {
      b->pending.reset();
      return true;
    }
    return false;
  }
  b->entries.erase(it);
  if (b->pending) {  // room now: the pending entry goes in at once
    b->entries.push_back(std::move(b->pending->entry));
    b->pending.reset();
  }
  return true;
}

std::vector<PeerId> RoutingTable::apply_pending(TimePoint now) {
  std::vector<PeerId> out;
  for (auto& b : buckets_) {
    if (!b.pending || b.pending->ready > now) continue;
    // Copied because promote moves the entry away or drops it. The check afterwards reports only
    // peers that really got in.
    PeerId p = b.pending->entry.peer;
    promote(b, now);
    if (std::any_of(b.entries.begin(), b.entries.end(), [&](const Entry& e) { return e.peer == p; }))
      out.push_back(p);
  }
  return out;
}

// Pending peers are not found. The pointer leads into the bucket's vector, so use it before the
// table changes again.
const Entry* RoutingTable::find(const PeerId& peer) const {
  auto i = bucket_index(distance(local_, Key::of(peer)));
  if (!i) return nullptr;
  for (const auto& e : buckets_[*i].entries)
    if (e.peer == peer) return &e;
  return nullptr;
}

std::vector<Entry> RoutingTable::closest(const Key& target, std::size_t n) const {
  std::vector<Entry> all;
  for (const auto& b : buckets_) all.insert(all.end(), b.entries.begin(), b.entries.end());
  std::sort(all.begin(), all.end(),
            [&](const Entry& a, const Entry& b) { return distance(a.key, target) < distance(b.key, target); });
  if (all.size() > n) all.resize(n);
  return all;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.entries.size();
  return n;
}

std::optional<TimePoint> RoutingTable::next_deadline() const {
  std::optional<TimePoint> t;
  for (const auto& b : buckets_)
    if (b.pending && (!t || b.pending->ready < *t)) t = b.pending->ready;
  return t;
}

}  // namespace p2p::kad
