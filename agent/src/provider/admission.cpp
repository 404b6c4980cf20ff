/*
 * Decides whether a generation request may run, and slows down consumers in debt. admit_serve
 * chains the checks and stops at the first refusal; a returned body means refused, an empty
 * optional means go on. It does not call check_reply_to_binding, so the caller has to do that
 * first: the throttle looks up credit by reply_to, while the scope gate judges the sender.
 */
#include "agent/src/provider/admission.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/src/serve/formats.hpp"

namespace agent::provider {

bool check_reply_to_binding(std::string_view reply_to, std::string_view sender) {
  const char* off = std::getenv(kDisableReplyToBindEnv);
  // Unset, empty or any other text, such as "true", leaves the comparison in force.
  if (off != nullptr && std::string_view(off) == "1") return true;
  return reply_to == sender;
}

double credit_rate_cap(double balance) {
  if (balance >= 0) return 1.0;
  // At -25,000 the ratio is 0.5 and the factor 1 - 0.45 = 0.55; at -100,000 the ratio is capped at
  // 1 and the factor is 0.1.
  return std::max(1.0 - 0.9 * std::min(1.0, balance / -50'000.0), 0.1);
}

void debt_throttle(ProviderContext& ctx, const serve::ServeRequest* request, std::size_t max_concurrency) {
  if (request == nullptr) return;
  const std::uint64_t now = ctx.now_ms();
  double f = 1.0;
  {
    std::lock_guard<std::mutex> lock(ctx.credit_mu);
    auto it = ctx.credit.find(request->reply_to);
    if (it == ctx.credit.end()) return;  // an unknown consumer is never throttled
    // Computed while the lock is held, because the iterator points into the shared map.
    const double balance = protocol::credit_balance(it->second, now);
    if (balance >= 0) return;
    f = credit_rate_cap(balance);
  }
  if (f >= 1) return;
  // A factor of 0.55 gives about 0.82, a sleep of roughly 0.16 s; the lowest factor, 0.1, gives 9,
  // the longest sleep of 1.8 s.
  const double d = std::min((1 - f) / f, 9.0);
  if (d <= 0) return;
  // Adding and reading in one atomic step gives concurrent requests different numbers. With
  // max_concurrency 4, numbers 1 to 3 sleep and the fourth goes straight on, so throttling alone
  // can't occupy all four places; with 1, nobody sleeps.
  const std::uint64_t n = ctx.throttled.fetch_add(1) + 1;
  // Always undone, so the count never leaks a sleeper.
  struct Undo {
    std::atomic<std::uint64_t>& c;
    ~Undo() { c.fetch_sub(1); }
  } undo{ctx.throttled};
  if (n < max_concurrency) std::this_thread::sleep_for(std::chrono::duration<double>(d * 0.2));
}

std::optional<base::Bytes> check_acceptable_use(const ProviderContext& ctx, const serve::ServeRequest* request) {
  if (request == nullptr || !ctx.aup.any_limit()) return std::nullopt;
  auto r = gateway::aup_check(ctx.aup, request->messages, request->max_tokens);
  if (r) return std::nullopt;
  return serve::error_body("rejected by acceptable-use policy: " + r.error().message);
}

std::optional<base::Bytes> check_shared(const ProviderContext& ctx, const serve::ServeRequest& request) {
  if (share_policy_is_shared(*ctx.policy, request.model_ref)) return std::nullopt;
  return serve::error_body("model '" + request.model_ref + "' is not shared by this provider");
}

// The provider's own peer id passes under every scope without a credential. An unknown scope takes
// the same path as a private one, so an unrecognised value does not open a model up.
ScopeDecision decide_scope(ShareScope scope, std::string_view model, std::string_view sender,
                           std::string_view own_peer_id, const std::optional<protocol::MembershipCredential>& cred,
                           SwarmsDir* swarms, std::uint64_t now_ms) {
  const std::string m(model);
  switch (scope) {
    case ShareScope::kGlobal:
      return {};
    case ShareScope::kDevice:
      if (sender == own_peer_id) return {};
      return {false, "model '" + m + "' is device-only (not shared beyond this machine)", false};
    case ShareScope::kPrivate:
    case ShareScope::kUnknown:
      break;
  }
  if (sender == own_peer_id) return {};
  if (swarms == nullptr) return {false, "model '" + m + "' is private and this provider has no swarm configured", false};
  auto r = authorize_swarm_credential(*swarms, cred, sender, protocol::CAP_SERVE, now_ms);
  if (r) return {};
  // Only this path sets from_credential; a device-only model or an absent swarm setup is refused
  // without it and so is not counted as a swarm refusal.
  return {false, r.error().to_string(), true};
}

ShareScope scope_for_request(ProviderContext& ctx, std::string_view model) {
  const std::string name(model);
  bool engine_knows = false;
  {
    // Released before the policy is read, so this lock is not held during the snapshot.
    std::lock_guard<std::mutex> lock(ctx.announced_mu);
    engine_knows = ctx.announced.count(name) > 0 || ctx.listed.count(name) > 0;
  }
  // One snapshot, so the scope and the fallback come from the same policy.
  const SharePolicy p = share_policy_snapshot(*ctx.policy);
  const auto own = p.scopes.find(name);
  // A name in the models set counts as known only in list mode; an entry in scopes counts in any
  // mode.
  const bool policy_knows = own != p.scopes.end() || (p.mode == ShareMode::kList && p.models.count(name) > 0);
  return engine_knows || policy_knows ? share_policy_scope_in(p, name) : share_policy_strictest_in(p);
}

std::optional<base::Bytes> gate_by_scope(ProviderContext& ctx, const serve::ServeRequest& request,
                                         std::string_view sender) {
  const ShareScope scope = scope_for_request(ctx, request.model_ref);
  const auto d = decide_scope(scope, request.model_ref, sender, ctx.node.libp2p_peer_id, request.credential,
                              ctx.swarms.get(), ctx.now_ms());
  if (d.allowed) return std::nullopt;
  // Metrics are optional in the context, so the pointer is tested before each use.
  if (d.from_credential && ctx.metrics) ctx.metrics->swarm_refusals.fetch_add(1);
  return serve::error_body(d.refusal);
}

std::optional<base::Bytes> admit_serve(ProviderContext& ctx, const serve::ServeRequest& request,
                                       std::string_view sender, std::size_t max_concurrency) {
  // Runs before the checks that can refuse, so a consumer in debt may wait even for a request that
  // is then turned down.
  debt_throttle(ctx, &request, max_concurrency);
  if (auto refusal = check_acceptable_use(ctx, &request)) {
    if (ctx.metrics) ctx.metrics->aup_refusals.fetch_add(1);
    return refusal;
  }
  // Sharing is tested before scope, so an unshared model gets this refusal and its credential is
  // not examined.
  if (auto refusal = check_shared(ctx, request)) return refusal;
  return gate_by_scope(ctx, request, sender);
}

}  // namespace agent::provider
