#pragma once
// An in-process engine adapter for role tests: lists the models it is given
// and answers every chat with scripted pieces and a scripted end, or with
// whatever `script` does. Safe to call from several workers at once.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/adapter/engine.hpp"

namespace fakes {

class ScriptedEngine : public agent::EngineAdapter {
 public:
  using Script = std::function<agent::EngineResult<agent::ChatOutcome>(const agent::EngineRequest&,
                                                                       const agent::OnChunk&)>;
  std::string label = "fake";
  std::vector<std::string> pieces;
  agent::EngineResult<agent::ChatOutcome> end = agent::ChatOutcome{};
  std::function<void()> during;  // runs between the pieces and the end
  Script script;                 // replaces pieces/during/end when set

  std::string_view kind() const override { return label; }
  // The listing may change while a provider lists from another thread.
  void set_models(std::vector<agent::EngineModel> m) {
    std::lock_guard<std::mutex> lock(mu_);
    models_ = std::move(m);
    listing_error_.reset();
  }
  void fail_listing(agent::EngineError e) {
    std::lock_guard<std::mutex> lock(mu_);
    listing_error_ = std::move(e);
  }
  agent::EngineResult<std::vector<agent::EngineModel>> list_models() const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (listing_error_) return base::err(*listing_error_);
    return models_;
  }
  agent::EngineResult<agent::ChatOutcome> chat(const agent::EngineRequest& r,
                                              const agent::OnChunk& on_chunk) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(r);
    }
    if (script) return script(r, on_chunk);
    for (const auto& p : pieces) on_chunk(p);
    if (during) during();
    return end;
  }
  std::vector<agent::EngineRequest> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;  // guards seen_, models_, listing_error_
  mutable std::vector<agent::EngineRequest> seen_;
  std::vector<agent::EngineModel> models_;
  std::optional<agent::EngineError> listing_error_;
};

// A model with just a name (and a canonical id when given).
inline agent::EngineModel model(std::string name, std::string canonical = {}) {
  agent::EngineModel m;
  m.name = std::move(name);
  m.canonical_id = std::move(canonical);
  return m;
}

}  // namespace fakes
