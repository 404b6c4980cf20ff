/*
 * Turns one engine listing into what the network is told about this provider. build_announce
 * filters the listing by the share policy and the name check, announces what is left, publishes
 * the share status, and then settles which names to keep and which to withdraw. next_announced_set
 * and take_due_withdrawals do that settling on plain sets and counters. What carries over from
 * pass to pass is held in the context: the announced names, the miss marks and the withdrawals
 * still owed.
 */
#include "agent/src/provider/announce.hpp"

#include <algorithm>

#include "agent/src/provider/log.hpp"
#include "protocol/src/peer_record.hpp"

namespace agent::provider {

protocol::PeerRecord build_peer_record(const ProviderContext& ctx, const EngineModel& model) {
  protocol::PeerRecord r;
  r.peer_id = ctx.node.velthorne_peer_id;
  r.model_id = model.name;
  r.host = ctx.host;
  r.port = ctx.port;
  r.daemon_mode = "policy";
  r.runtime_backend = "toy_cpu";
  r.canonical_model_id = model.canonical_id;
  r.nat_type = "unknown";
  r.libp2p_peer_id = ctx.node.libp2p_peer_id;
  r.public_key = ctx.node.public_key_hex;
  r.sig_alg = 1;
  return r;
}

std::set<std::string> next_announced_set(const std::set<std::string>& announced,
                                         const std::set<std::string>& shared_now,
                                         const std::set<std::string>& listed_now,
                                         std::map<std::string, std::uint8_t>& misses) {
  std::set<std::string> next = shared_now;
  for (const auto& name : announced) {
    if (shared_now.count(name)) continue;
    if (!listed_now.count(name)) {
      // Vanished from the engine: one pass of grace.
      auto it = misses.find(name);
      const std::uint8_t old = it == misses.end() ? 0 : it->second;
      // Example: "a" was announced and then disappears. The first pass finds no mark, sets
      // misses["a"] to 1 and keeps "a"; the second finds 1, erases the mark and leaves "a" out of
      // next, which starts its withdrawal.
      if (old == 0) {
        misses[name] = 1;
        next.insert(name);
      } else {
        misses.erase(name);
      }
    } else {
      misses.erase(name);  // still listed: the policy no longer allows it
    }
  }
  // The loop skips shared names before it touches their marks, so a model that came back is
  // cleared here. Otherwise its next disappearance would get no grace.
  for (const auto& name : shared_now) misses.erase(name);
  return next;
}

std::vector<std::string> take_due_withdrawals(const std::set<std::string>& announced,
                                              const std::set<std::string>& next,
                                              std::map<std::string, std::uint8_t>& pending) {
  for (const auto& name : announced) {
    // A name is in announced but not in next only in the pass in which it leaves, because the
    // caller then replaces announced with next. Later passes therefore count down from 3 and do
    // not start over.
    if (!next.count(name)) pending[name] = 3;
  }
  // A name that is back in the set cancels what is left of its countdown, or a model served again
  // would still be withdrawn.
  for (const auto& name : next) pending.erase(name);
  std::vector<std::string> due;
  for (auto it = pending.begin(); it != pending.end();) {
    due.push_back(it->first);
    // The name is already in due when its counter is checked, so 3 becomes 2, then 1, and the
    // third pass erases the entry.
    if (it->second <= 1) {
      it = pending.erase(it);
    } else {
      --it->second;
      ++it;
    }
  }
  return due;
}

EngineResult<AnnounceCount> build_announce(ProviderContext& ctx) {
  auto listing = ctx.engine.list_for_announce();
  // A failed listing returns before any bookkeeping: it marks no model as missing and sends no
  // withdrawal.
  if (!listing) return base::err(std::move(listing).error());
  const auto policy = share_policy_snapshot(*ctx.policy);

  std::set<std::string> shared_now;
  std::set<std::string> listed_now;
  for (const auto& m : *listing) {
    // Recorded ahead of the policy and name checks, so that next_announced_set can tell a model
    // the engine lost, which gets grace, from one that is listed but barred, which gets none.
    listed_now.insert(m.name);
    if (!share_policy_announces(policy, m.name)) continue;
    // Other nodes refuse a record of such a name; the rest are announced.
    if (auto why = protocol::model_id_shape_error(m.name)) {
      log()->warn("model not announced: its name is no model id the network carries ({}) length={}", *why,
                  m.name.size());
      continue;
    }
    shared_now.insert(m.name);
  }

  std::vector<std::string> announced_names;
  std::optional<EngineError> failure;
  for (const auto& m : *listing) {
    if (!shared_now.contains(m.name)) continue;
    auto r = network::node_announce(ctx.node, build_peer_record(ctx, m));
    if (!r) {
      failure = EngineError::http("announce: " + r.error());
      // Models after the refused one are not tried in this pass, but they stay in shared_now, so
      // the bookkeeping below does not withdraw them.
      break;
    }
    announced_names.push_back(m.name);
  }

  if (ctx.metrics) {
    metrics::ShareStatus status;
    status.list_mode = policy.mode == ShareMode::kList;
    status.shared_models.assign(policy.models.begin(), policy.models.end());
    status.announced_models = announced_names;
    ctx.metrics->publish_share_status(std::move(status));
  }

  {
    std::lock_guard<std::mutex> a(ctx.announced_mu);
    std::lock_guard<std::mutex> p(ctx.pending_mu);
    std::lock_guard<std::mutex> m(ctx.misses_mu);
    auto next = next_announced_set(ctx.announced, shared_now, listed_now, ctx.listing_misses);
    const auto due = take_due_withdrawals(ctx.announced, next, ctx.pending_withdrawals);
    for (const auto& name : due) {
      // A failed withdrawal is only reported. Its counter has already gone down, so the remaining
      // passes serve as the retries.
      if (auto w = network::node_withdraw_model(ctx.node, name); !w) {
        ctx.say("MODEL_WITHDRAWN for " + name + " failed: " + w.error());
      }
    }
    ctx.announced = std::move(next);
    ctx.listed = std::move(listed_now);
  }

  if (failure) return base::err(std::move(*failure));
  return AnnounceCount{announced_names.size(), listing->size()};
}

EngineResult<AnnounceCount> announce_locked(ProviderContext& ctx) {
  std::lock_guard<std::mutex> lock(ctx.announce_lock);
  return build_announce(ctx);
}

}  // namespace agent::provider
