/*
 * Builds the auto-mode routing table from a detection and sends each chat request to the adapter
 * found under its model name. Readers copy what they need under the shared lock, so a table
 * swapped in later does not disturb a request already routed.
 */
#include "agent/src/provider/auto_routing.hpp"

#include <mutex>

namespace agent::provider {

void AutoRoutingTable::replace_from(const std::vector<DetectedEngine>& engines) {
  std::vector<std::string> merged;
  std::map<std::string, EngineAdapterPtr> map;
  for (const auto& e : engines) {
    for (const auto& m : e.models) {
      // emplace keeps the first engine that listed the name
      if (map.emplace(m.name, e.adapter).second) merged.push_back(m.name);
    }
  }
  // The loops above fill local containers, so readers are not blocked while the table is rebuilt.
  replace(std::move(merged), std::move(map));
}

void AutoRoutingTable::replace(std::vector<std::string> merged, std::map<std::string, EngineAdapterPtr> engines) {
  // One exclusive lock covers both moves, so no reader meets new names beside old adapters.
  // Separate calls to models() and engine_for() can still fall on either side of a swap.
  std::unique_lock<std::shared_mutex> w(mu_);
  merged_ = std::move(merged);
  engines_ = std::move(engines);
}

std::vector<std::string> AutoRoutingTable::models() const {
  std::shared_lock<std::shared_mutex> r(mu_);
  return merged_;
}

EngineAdapterPtr AutoRoutingTable::engine_for(const std::string& model) const {
  std::shared_lock<std::shared_mutex> r(mu_);
  auto it = engines_.find(model);
  return it == engines_.end() ? nullptr : it->second;
}

base::Result<ChatOutcome, std::string> route_auto_model(const AutoRoutingTable& table,
                                                        const EngineRequest& request, const OnChunk& on_chunk) {
  EngineAdapterPtr engine = table.engine_for(request.model);
  if (!engine) return base::err("no local engine serves model '" + request.model + "' (auto mode)");
  auto r = engine->chat(request, on_chunk);
  if (!r) return base::err(r.error().to_string());
  return std::move(*r);
}

}  // namespace agent::provider
