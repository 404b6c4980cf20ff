#pragma once
// The in-memory record store: values by key and provider records by key,
// each with an expiry. Limits are checked on every insert; nothing is
// evicted to make room. Single-threaded; time is passed in.
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "p2p/kad/codec.hpp"
#include "p2p/kad/routing.hpp"

namespace p2p::kad {

struct StoreLimits {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 66560;
  std::size_t max_providers_per_key = 20;
  std::size_t max_provided_keys = 1024;
};

enum class StoreErrc { kMaxRecords, kValueTooLarge, kMaxProvidersPerKey, kMaxProvidedKeys };
const char* to_string(StoreErrc e);

struct StoredRecord {
  Record record;
  std::optional<PeerId> publisher;  // set for records this node put
  TimePoint expires;
};

struct ProviderRecord {
  base::Bytes key;
  PeerId provider;
  std::vector<Multiaddr> addrs;
  TimePoint expires;
};

class RecordStore {
 public:
  RecordStore(PeerId local, StoreLimits limits = {}) : local_(std::move(local)), limits_(limits) {}

  base::Status<StoreErrc> put(Record r, std::optional<PeerId> publisher, TimePoint expires);
  const StoredRecord* get(const base::Bytes& key, TimePoint now) const;
  void remove(const base::Bytes& key) { records_.erase(key); }
  // Adds or refreshes a provider. Providers by this node count against
  // max_provided_keys.
  base::Status<StoreErrc> add_provider(ProviderRecord p);
  std::vector<ProviderRecord> providers(const base::Bytes& key, TimePoint now) const;
  void remove_provider(const base::Bytes& key, const PeerId& provider);
  // Keys this node provides.
  std::vector<base::Bytes> provided() const;
  // Records (or providers) put by this node, and the others, for republication.
  std::vector<const StoredRecord*> records() const;
  void expire(TimePoint now);
  std::size_t record_count() const { return records_.size(); }

 private:
  PeerId local_;
  StoreLimits limits_;
  std::map<base::Bytes, StoredRecord> records_;
  std::map<base::Bytes, std::vector<ProviderRecord>> providers_;
  std::size_t provided_count_ = 0;
};

}  // namespace p2p::kad
