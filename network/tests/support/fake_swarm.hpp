#pragma once
// A swarm for event-loop core tests: records every action, answers with a
// scripted outcome (success with a fresh id unless `refuse` says otherwise)
// and reports the address and routing-table facts the test sets. (Which
// peers are connected the core counts itself, from the connection events.)
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network/src/event_loop/action.hpp"
#include "p2p/tests/support/ids.hpp"

namespace network::test {

namespace el = network::event_loop;

class FakeSwarm : public el::SwarmPort {
 public:
  p2p::PeerId self = p2p::test::numbered_peer(9999, 0x5e);
  std::vector<el::Action> actions;
  std::vector<std::uint64_t> ids;  // the outcome id of each action (0: refused)
  std::vector<p2p::Multiaddr> listen;
  std::vector<p2p::Multiaddr> external;
  std::vector<el::RoutingEntry> routing;
  // The local record store: values by key (KadStoreRecord and KadPutRecord land here).
  std::map<base::Bytes, base::Bytes> store;
  // A refusal text for an action, or none to accept it.
  std::function<std::optional<std::string>(const el::Action&)> refuse = [](const el::Action&) { return std::nullopt; };
  std::string kad_insert_detail = "inserted";
  std::uint64_t next_id = 100;

  el::Outcome execute(el::Action a) override {
    el::Outcome o;
    if (auto e = refuse(a)) {
      o.error = *e;
    } else {
      o.id = next_id++;
      if (std::holds_alternative<el::act::KadAddAddress>(a)) o.detail = kad_insert_detail;
      apply(a);
    }
    actions.push_back(std::move(a));
    ids.push_back(o.id);
    return o;
  }
  p2p::PeerId local_peer() const override { return self; }
  std::vector<p2p::Multiaddr> listen_addrs() const override { return listen; }
  std::vector<p2p::Multiaddr> external_addrs() const override { return external; }
  std::vector<el::RoutingEntry> routing_entries() override { return routing; }
  std::size_t routing_peer_count() override { return routing.size(); }
  std::optional<base::Bytes> local_record(const base::Bytes& key) override {
    auto it = store.find(key);
    if (it == store.end()) return std::nullopt;
    return it->second;
  }

  // The recorded actions of one kind, in order.
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& a : actions)
      if (auto* x = std::get_if<T>(&a)) out.push_back(*x);
    return out;
  }
  template <typename T>
  std::size_t count() const {
    return of<T>().size();
  }
  // The outcome id of the latest action of one kind (0 when none).
  template <typename T>
  std::uint64_t last_id() const {
    for (std::size_t i = actions.size(); i-- > 0;)
      if (std::holds_alternative<T>(actions[i])) return ids[i];
    return 0;
  }
  void clear() {
    actions.clear();
    ids.clear();
  }

 private:
  // External addresses follow what the loop adds and removes, as the swarm's would.
  void apply(const el::Action& a) {
    if (auto* add = std::get_if<el::act::AddExternalAddr>(&a)) {
      if (std::find(external.begin(), external.end(), add->addr) == external.end()) external.push_back(add->addr);
    } else if (auto* rm = std::get_if<el::act::RemoveExternalAddr>(&a)) {
      std::erase(external, rm->addr);
    } else if (auto* put = std::get_if<el::act::KadPutRecord>(&a)) {
      store[put->key] = put->value;
    } else if (auto* keep = std::get_if<el::act::KadStoreRecord>(&a)) {
      store[keep->key] = keep->value;
    } else if (auto* forget = std::get_if<el::act::KadForgetOwn>(&a)) {
      store.erase(forget->record_key);
    }
  }
};

inline p2p::Multiaddr ma(std::string_view text) {
  auto r = p2p::Multiaddr::parse(text);
  if (!r) throw std::runtime_error("bad test multiaddr: " + std::string(text));
  return *r;
}

}  // namespace network::test
