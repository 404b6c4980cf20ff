#pragma once
// Announce passes: tell the network which models this provider serves, and
// take back the ones it stopped serving.
//
// A pass lists the engine's models, announces (node_announce) each one the
// share policy lets it publish, and gossips MODEL_WITHDRAWN (node_withdraw_model)
// for models that left the announced set, in three passes in a row. A model
// missing from one listing gets one pass of grace before it is withdrawn.
//
// Threading: passes of one provider never overlap (the context's
// announce_lock). The node calls block until the node answers, so a pass
// runs on a plain thread, never on an asynchronous task.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/provider/context.hpp"
#include "protocol/src/peer_record.hpp"

namespace agent::provider {

// What one pass did.
struct AnnounceCount {
  std::size_t announced = 0;  // records the node accepted
  std::size_t listed = 0;     // models the engine listed
};

// The record of one model, handed to the node unsigned.
protocol::PeerRecord build_peer_record(const ProviderContext& ctx, const EngineModel& model);

// Bookkeeping steps of a pass (pure; the caller holds the locks).
// The announced set of this pass: shared now, plus announced names that
// vanished from the listing for the first time.
std::set<std::string> next_announced_set(const std::set<std::string>& announced,
                                         const std::set<std::string>& shared_now,
                                         const std::set<std::string>& listed_now,
                                         std::map<std::string, std::uint8_t>& misses);
// The names to withdraw in this pass (each gets three passes).
std::vector<std::string> take_due_withdrawals(const std::set<std::string>& announced,
                                              const std::set<std::string>& next,
                                              std::map<std::string, std::uint8_t>& pending);

// One pass; the caller holds announce_lock. Errors: the listing's own, or
// Http("announce: {node error}") after the first refused announce (the rest
// of the pass still runs).
EngineResult<AnnounceCount> build_announce(ProviderContext& ctx);
// Waits for announce_lock, then build_announce.
EngineResult<AnnounceCount> announce_locked(ProviderContext& ctx);

}  // namespace agent::provider
