#pragma once
// Auto mode: one provider serving the models of every detected local engine.
// The routing table maps each model name to the engine that lists it (the
// engine detected first wins a name several list).
//
// Threading: a reader-writer lock guards both fields together. Serve jobs
// take it shared, only for the lookup — never during the engine call, which
// keeps its own reference to the adapter; the announce pass takes it
// exclusive only to swap in a rebuilt table.
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/src/adapter/detect.hpp"
#include "agent/src/adapter/engine.hpp"
#include "base/result.hpp"

namespace agent::provider {

class AutoRoutingTable {
 public:
  // Both fields from one detection, in detection and listing order.
  void replace_from(const std::vector<DetectedEngine>& engines);
  void replace(std::vector<std::string> merged, std::map<std::string, EngineAdapterPtr> engines);

  // Model names of all engines, each once, in detection then listing order.
  std::vector<std::string> models() const;
  // The adapter serving `model` (exact text), or null.
  EngineAdapterPtr engine_for(const std::string& model) const;

 private:
  mutable std::shared_mutex mu_;  // guards merged_ and engines_
  std::vector<std::string> merged_;
  std::map<std::string, EngineAdapterPtr> engines_;
};

// The chat operation of whichever engine serves request.model; the error is
// the engine error's display text, or "no local engine serves model '{}'
// (auto mode)".
base::Result<ChatOutcome, std::string> route_auto_model(const AutoRoutingTable& table,
                                                        const EngineRequest& request, const OnChunk& on_chunk);

}  // namespace agent::provider
