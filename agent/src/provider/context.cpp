/*
 * Puts together what a running provider shares: its engine, its limiters and its share policy. A
 * ProviderEngine is in auto mode exactly when it holds a table, and list_for_announce fills the
 * table that chat() reads. In auto mode, requests therefore find no engine until a first announce
 * pass has listed the models.
 */
#include "agent/src/provider/context.hpp"

namespace agent::provider {

ProviderEngine ProviderEngine::auto_mode(DetectFn detect) {
  ProviderEngine e;
  e.table_ = std::make_shared<AutoRoutingTable>();
  e.detect_ = std::move(detect);
  return e;
}

serve::ChatFn ProviderEngine::chat() const {
  if (!table_) return serve::chat_with_adapter(adapter_);
  // The function holds the table itself and not this object, so it stays valid on its own and
  // looks up the current table at each request.
  return [table = table_](const EngineRequest& r, const OnChunk& on_chunk) { return route_auto_model(*table, r, on_chunk); };
}

EngineResult<std::vector<EngineModel>> ProviderEngine::list_for_announce() const {
  if (!table_) return adapter_->list_models();
  const auto engines = detect_();
  std::vector<EngineModel> merged;
  std::set<std::string> seen;
  for (const auto& e : engines) {
    for (const auto& m : e.models) {
      // This is the same first-engine rule as in replace_from. The two must agree, or a model
      // would be announced with one engine's details and served by another.
      if (seen.insert(m.name).second) merged.push_back(m);
    }
  }
  table_->replace_from(engines);
  return merged;
}

ratelimit::RateLimitConfig provider_limiter_config() {
  ratelimit::RateLimitConfig c;
  c.rps = 50;
  c.burst = 100;
  c.max_tracked = 4096;
  c.max_inflight = 0;
  return c;
}

ProviderContext::ProviderContext(ProviderEngine e, network::NodeHandle n)
    : engine(std::move(e)),
      node(std::move(n)),
      fetch_limiter(ratelimit::rate_limiter_new(provider_limiter_config())),
      receipt_limiter(ratelimit::rate_limiter_new(provider_limiter_config())),
      policy(SharePolicySource::fixed(share_policy_default())) {}

bool share_policy_changed(ProviderContext& ctx) {
  if (!ctx.policy->path()) return false;
  const SharePolicy before = share_policy_snapshot(*ctx.policy);
  // The old policy has to be copied before the refresh, and the second snapshot is taken only
  // after the refresh has reported success.
  return share_policy_refresh(*ctx.policy) && share_policy_snapshot(*ctx.policy) != before;
}

std::shared_ptr<SharePolicySource> share_policy_from_model_list(const std::vector<std::string>& names) {
  if (names.empty()) return SharePolicySource::fixed(share_policy_default());
  return SharePolicySource::fixed(share_policy_from_models(names));
}

void with_share_models(ProviderContext& ctx, const std::vector<std::string>& names) {
  ctx.policy = share_policy_from_model_list(names);
}

void with_share_policy_file(ProviderContext& ctx, const std::filesystem::path& path) {
  ctx.policy = share_policy_load(path);
}

void with_swarms_dir(ProviderContext& ctx, std::shared_ptr<SwarmsDir> dir) { ctx.swarms = std::move(dir); }

std::shared_ptr<SwarmsDir> swarms_dir_handle_new(const std::filesystem::path& path) {
  return std::make_shared<SwarmsDir>(path);
}

}  // namespace agent::provider
