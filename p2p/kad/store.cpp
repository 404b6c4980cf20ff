/*
 * Keeps two maps, from a key to a value record and from a key to a list of provider records, and
 * checks the limits on insertion. get() and providers() compare expiries with the time passed in,
 * so a stale entry is hidden from them at once, yet it occupies its slot until expire() runs. The
 * provider methods and expire() share provided_count_, which must equal the number of stored
 * entries whose provider is local_.
 */
#include "p2p/kad/store.hpp"

#include <algorithm>

namespace p2p::kad {

const char* to_string(StoreErrc e) {
  switch (e) {
    case StoreErrc::kMaxRecords: return "the store cannot store more records";
    case StoreErrc::kValueTooLarge: return "the record is too large";
    case StoreErrc::kMaxProvidersPerKey: return "the store cannot store more providers for this key";
    case StoreErrc::kMaxProvidedKeys: return "the store cannot provide more keys";
  }
  return "store error";
}

base::Status<StoreErrc> RecordStore::put(Record r, std::optional<PeerId> publisher, TimePoint expires) {
  if (r.value.size() > limits_.max_value_bytes) return base::err(StoreErrc::kValueTooLarge);
  auto it = records_.find(r.key);
  // Replacing an existing key works even in a full store, since the record count does not grow.
  if (it == records_.end() && records_.size() >= limits_.max_records) return base::err(StoreErrc::kMaxRecords);
  // The key is copied because the right side below moves r away before the map is indexed.
  base::Bytes key = r.key;
  records_[key] = StoredRecord{std::move(r), std::move(publisher), expires};
  return {};
}

const StoredRecord* RecordStore::get(const base::Bytes& key, TimePoint now) const {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.expires <= now) return nullptr;
  return &it->second;
}

base::Status<StoreErrc> RecordStore::add_provider(ProviderRecord p) {
  // Indexing creates an empty list for an unknown key, so each refusal below has to erase it again
  // or failed inserts would leave empty keys behind.
  auto& list = providers_[p.key];
  auto it = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& x) { return x.provider == p.provider; });
  if (it != list.end()) {
    *it = std::move(p);
    return {};
  }
  auto drop_if_empty = [&] {
    if (list.empty()) providers_.erase(p.key);
  };
  if (list.size() >= limits_.max_providers_per_key) {
    drop_if_empty();
    return base::err(StoreErrc::kMaxProvidersPerKey);
  }
  bool local = p.provider == local_;
  if (local && provided_count_ >= limits_.max_provided_keys) {
    drop_if_empty();
    return base::err(StoreErrc::kMaxProvidedKeys);
  }
  // A refresh has already returned above, so each key is counted once for this node.
  if (local) ++provided_count_;
  list.push_back(std::move(p));
  return {};
}

std::vector<ProviderRecord> RecordStore::providers(const base::Bytes& key, TimePoint now) const {
  std::vector<ProviderRecord> out;
  auto it = providers_.find(key);
  if (it == providers_.end()) return out;
  for (const auto& p : it->second)
    if (p.expires > now) out.push_back(p);
  return out;
}

void RecordStore::remove_provider(const base::Bytes& key, const PeerId& provider) {
  auto it = providers_.find(key);
  if (it == providers_.end()) return;
  auto& list = it->second;
  auto n = list.size();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const ProviderRecord& p) { return p.provider == provider; }),
             list.end());
  // The size comparison lowers the unsigned count only if an entry really went away.
  if (provider == local_ && list.size() < n) --provided_count_;
  if (list.empty()) providers_.erase(it);
}

std::vector<base::Bytes> RecordStore::provided() const {
  std::vector<base::Bytes> out;
  for (const auto& [k, list] : providers_)
    for (const auto& p : list)
      if (p.provider == local_) out.push_back(k);
  return out;
}

std::vector<const StoredRecord*> RecordStore::records() const {
  std::vector<const StoredRecord*> out;
  for (const auto& [k, r] : records_) out.push_back(&r);
  return out;
}

void RecordStore::expire(TimePoint now) {
  for (auto it = records_.begin(); it != records_.end();)
    it = it->second.expires <= now ? records_.erase(it) : std::next(it);
  for (auto it = providers_.begin(); it != providers_.end();) {
    auto& list = it->second;
    for (auto p = list.begin(); p != list.end();) {
      if (p->expires <= now) {
        // Must run before the erase, which invalidates p.
        if (p->provider == local_) --provided_count_;
        p = list.erase(p);
      } else {
        ++p;
      }
    }
    it = list.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace p2p::kad
