#pragma once
// ProviderContext: the one record every thread of a running provider shares
// — the engine, the node, the advertised address, the ledger, the metrics,
// the consumers' credit, the admission limits, the share policy, the swarms
// directory, the tables of kept answers, open streams and serve commitments,
// and the announce bookkeeping.
//
// Threading: built by the start-up alone, then shared (std::shared_ptr) with
// the provider loop, the pool's jobs, the share-policy watcher and the
// economy status thread, and never released while the process runs. After
// sharing, `engine` (but for the auto-mode routing table, which has its own
// lock), `node`, `host`, `port`, `store`, `metrics`, the limiters, `aup`,
// `policy`, `swarms`, `say` and `clock` never change; every other member
// changes only under its own mutex or atomically. No code holds one of these
// mutexes across a generation, a sleep, a send or a store write. The announce
// bookkeeping is locked in the order announced, pending, misses.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/src/adapter/detect.hpp"
#include "agent/src/adapter/engine.hpp"
#include "agent/src/gateway/aup.hpp"
#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/src/provider/auto_routing.hpp"
#include "agent/src/provider/clock.hpp"
#include "agent/src/provider/commitments.hpp"
#include "agent/src/provider/console.hpp"
#include "agent/src/provider/results.hpp"
#include "agent/src/provider/share_policy.hpp"
#include "agent/src/provider/streams.hpp"
#include "agent/src/provider/swarm_auth.hpp"
#include "agent/src/ratelimit/rate_limiter.hpp"
#include "agent/src/serve/serve.hpp"
#include "network/src/handle/handle.hpp"
#include "protocol/src/credit.hpp"
#include "protocol/src/store.hpp"

namespace agent::provider {

using DetectFn = std::function<std::vector<DetectedEngine>()>;

// The engine a provider serves: one adapter, or (auto mode) the routing
// table over every detected engine, rebuilt by each announce pass.
class ProviderEngine {
 public:
  explicit ProviderEngine(EngineAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  // An empty routing table; `detect` is the engine detection of each pass.
  static ProviderEngine auto_mode(DetectFn detect = [] { return detect_engines(); });

  bool is_auto() const { return table_ != nullptr; }
  const EngineAdapterPtr& adapter() const { return adapter_; }
  const std::shared_ptr<AutoRoutingTable>& table() const { return table_; }

  // The chat operation of the serve jobs.
  serve::ChatFn chat() const;
  // The listing of one announce pass. Auto mode runs detection, keeps the
  // first engine listing each name, swaps the routing table in, and cannot
  // fail.
  EngineResult<std::vector<EngineModel>> list_for_announce() const;

 private:
  ProviderEngine() = default;
  EngineAdapterPtr adapter_;
  std::shared_ptr<AutoRoutingTable> table_;
  DetectFn detect_;
};

// Both request limiters of a provider: 50/s, burst 100, 4096 identities, no
// in-flight cap; separate, so fetches and polls never use up receipts.
ratelimit::RateLimitConfig provider_limiter_config();

struct ProviderContext {
  ProviderContext(ProviderEngine e, network::NodeHandle n);
  ProviderContext(const ProviderContext&) = delete;
  ProviderContext& operator=(const ProviderContext&) = delete;

  ProviderEngine engine;
  network::NodeHandle node;
  std::string host;
  std::uint16_t port = 0;
  std::optional<protocol::Store> store;
  std::shared_ptr<metrics::AgentMetrics> metrics;  // optional

  std::mutex credit_mu;  // guards credit
  std::map<std::string, protocol::CreditLedger> credit;  // consumer peer id -> ledger
  std::atomic<std::uint64_t> throttled{0};  // requests sleeping in the debt throttle

  gateway::AupPolicy aup;
  std::shared_ptr<ratelimit::RateLimiter> fetch_limiter;
  std::shared_ptr<ratelimit::RateLimiter> receipt_limiter;
  std::shared_ptr<SharePolicySource> policy;
  std::shared_ptr<SwarmsDir> swarms;  // optional

  ResultTable results;
  StreamTable streams;
  CommitmentTable commitments;

  std::mutex last_applied_mu;  // guards last_applied
  std::map<std::string, std::uint64_t> last_applied;  // member key -> issued_at_ms

  std::mutex announce_lock;  // one announce pass at a time
  std::mutex announced_mu;   // guards announced, listed
  std::set<std::string> announced;  // names announced by the last pass
  std::set<std::string> listed;     // names the engine listed in the last pass
  std::mutex pending_mu;     // guards pending_withdrawals
  std::map<std::string, std::uint8_t> pending_withdrawals;
  std::mutex misses_mu;      // guards listing_misses
  std::map<std::string, std::uint8_t> listing_misses;

  Say say = stderr_say();
  std::function<std::uint64_t()> clock = now_unix_ms;

  std::uint64_t now_ms() const { return clock(); }
};

using ContextPtr = std::shared_ptr<ProviderContext>;

// Refreshes the share policy; true only when the installed policy differs
// from the one before (a touched file with the same content is no change).
bool share_policy_changed(ProviderContext& ctx);

// The fixed source of `--share-models`: each name through
// model_name_from_path; an empty list shares everything (the default).
std::shared_ptr<SharePolicySource> share_policy_from_model_list(const std::vector<std::string>& names);
// Setters used while the context is built.
void with_share_models(ProviderContext& ctx, const std::vector<std::string>& names);
void with_share_policy_file(ProviderContext& ctx, const std::filesystem::path& path);
void with_swarms_dir(ProviderContext& ctx, std::shared_ptr<SwarmsDir> dir);
std::shared_ptr<SwarmsDir> swarms_dir_handle_new(const std::filesystem::path& path);

}  // namespace agent::provider
