#pragma once
// An exo cluster: /state lists the placed and ready models; chat goes through
// the OpenAI-compatible stream, retried while an instance is still placed.
//
// Thread-safety: immutable after construction; calls run concurrently.
#include <chrono>
#include <string>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/http.hpp"
#include "base/json.hpp"

namespace agent {

class ExoAdapter final : public EngineAdapter {
 public:
  ExoAdapter(std::string base_url, HttpClient client) : base_url_(std::move(base_url)), client_(std::move(client)) {}
  std::string_view kind() const override { return "exo"; }
  EngineResult<std::vector<EngineModel>> list_models() const override;
  EngineResult<ChatOutcome> chat(const EngineRequest& request, const OnChunk& on_chunk) const override;
  const std::string& base_url() const { return base_url_; }
  // The pause between attempts (1.5 s); tests shorten it.
  void set_retry_pause(std::chrono::milliseconds p) { retry_pause_ = p; }

 private:
  std::string base_url_;
  HttpClient client_;
  std::chrono::milliseconds retry_pause_{1500};
};

namespace exo {
// The ids of /state that are served: placed, with every runner ready.
// In order of first appearance, without duplicates.
struct StateSummary {
  std::vector<std::string> serveable;
  std::size_t instances = 0;
};
base::json::Res<StateSummary> read_state(std::string_view text);
}  // namespace exo

}  // namespace agent
