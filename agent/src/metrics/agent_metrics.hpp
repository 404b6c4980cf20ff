#pragma once
// AgentMetrics: what this process has served and consumed, one instance per
// process, shared (std::shared_ptr) by the provider, the consumer, the
// gateway and the status endpoint.
//
// Thread-safe. The eight counters are public atomics that their owners add
// to directly (sequentially consistent, no lock); the share state, the two
// per-model tables and the recent-event list have one mutex each and no
// code holds two of them at once. Snapshots copy under the lock and release
// it before anything is written, so a slow status client never holds up a
// writer. Nothing is reset while the process runs, except by
// restore_recent_events at start.
//
// Who writes what:
//   provider:  record_serve (once per serve), record_event(kind "served"),
//              aup_refusals, swarm_refusals, receipts_ledgered,
//              publish_share_status (after each announcement round)
//   consumer:  record_consumed, record_event(kind "used")
//   both roles at start: restore_recent_events from the usage ledger
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/src/store_codec.hpp"

namespace agent::metrics {

inline constexpr std::size_t kRecentEvents = 250;
inline constexpr const char* kEventServed = "served";
inline constexpr const char* kEventUsed = "used";

// The provider's last published share state.
struct ShareStatus {
  std::vector<std::string> shared_models;
  std::vector<std::string> announced_models;
  bool list_mode = true;  // only the listed models are shared
  bool operator==(const ShareStatus&) const = default;
};

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t tokens = 0;
  double tps_sum = 0;         // sum of the native token rates reported
  double avg_native_tps = 0;  // tps_sum / requests, one decimal
  bool operator==(const ModelStats&) const = default;
};

struct MetricsEvent {
  std::string model;
  std::string counterparty;
  std::string kind;  // "served" or "used"
  std::uint64_t ts_ms = 0;
  std::uint64_t tokens = 0;
  bool operator==(const MetricsEvent&) const = default;
};

using ModelTable = std::unordered_map<std::string, ModelStats>;

// A copy of everything but the share state. Counters are read one by one,
// not as a consistent cut.
struct MetricsSnapshot {
  std::uint64_t requests_served = 0;
  std::uint64_t tokens_served = 0;
  std::uint64_t serve_errors = 0;
  std::uint64_t aup_refusals = 0;
  std::uint64_t swarm_refusals = 0;
  std::uint64_t receipts_ledgered = 0;
  std::uint64_t requests_consumed = 0;
  std::uint64_t tokens_consumed = 0;
  ModelTable per_model;
  ModelTable consumed_per_model;
  std::vector<MetricsEvent> recent;  // newest first
};

class AgentMetrics {
 public:
  std::atomic<std::uint64_t> requests_served{0};   // serves handled as provider
  std::atomic<std::uint64_t> tokens_served{0};
  std::atomic<std::uint64_t> serve_errors{0};
  std::atomic<std::uint64_t> aup_refusals{0};      // refused under the acceptable-use limits
  std::atomic<std::uint64_t> swarm_refusals{0};    // refused for a missing or insufficient credential
  std::atomic<std::uint64_t> receipts_ledgered{0}; // co-signed receipts written to the ledger
  std::atomic<std::uint64_t> requests_consumed{0}; // completed as consumer
  std::atomic<std::uint64_t> tokens_consumed{0};

  // One serve as provider: counters, then the model's row. `native_tps` is
  // the engine's token rate, 0 when unknown; a serve without a rate still
  // counts in the row's average.
  void record_serve(std::string_view model, std::uint64_t tokens, bool ok, double native_tps);

  // One completed request as consumer: requests_consumed, tokens_consumed
  // and the consumed_per_model row (whose rates stay 0).
  void record_consumed(std::string_view model, std::uint64_t tokens);

  // Front of the recent list; the oldest falls off past 250.
  void record_event(std::uint64_t ts_ms, std::string_view kind, std::string_view model,
                    std::string_view counterparty, std::uint64_t tokens);

  // At start: the recent list becomes the first 250 rows in the order given
  // (newest first, as the ledger returns them; kind "served" only for a row
  // whose kind is exactly "served"), and the three totals are set, not added.
  void restore_recent_events(const std::vector<protocol::LedgerRow>& rows, std::uint64_t tokens_served,
                             std::uint64_t tokens_consumed, std::uint64_t receipts_ledgered);

  void publish_share_status(ShareStatus status);
  ShareStatus share_status_snapshot() const;
  MetricsSnapshot metrics_snapshot() const;

 private:
  mutable std::mutex share_mu_;
  ShareStatus share_;
  mutable std::mutex per_model_mu_;
  ModelTable per_model_;
  mutable std::mutex consumed_mu_;
  ModelTable consumed_per_model_;
  mutable std::mutex recent_mu_;
  std::deque<MetricsEvent> recent_;
};

// The transfers document (compact JSON): the eight counters, per_model,
// consumed_per_model (members in table order) and recent, newest first.
std::string metrics_economy_json(const MetricsSnapshot& s);

}  // namespace agent::metrics
