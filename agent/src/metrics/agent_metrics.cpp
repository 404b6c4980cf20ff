/*
 * Keeps running totals, a row per model and a bounded event list, and renders a copy of them as
 * JSON. Each record call for a request adds to the atomic counters first and then takes one mutex
 * to update the matching table. metrics_snapshot copies each part under its own lock, and
 * metrics_economy_json works on that copy alone. restore_recent_events overwrites what it touches,
 * so it has to run before recording starts or earlier additions are lost.
 */
#include "agent/src/metrics/agent_metrics.hpp"

#include <algorithm>
#include <cmath>

#include "base/json.hpp"

namespace agent::metrics {
namespace {

// The caller must hold the table's mutex for as long as it uses the returned reference. An unknown
// model gets a zeroed row; the insertion may rehash, but references to unordered_map elements
// survive that.
ModelStats& row_of(ModelTable& table, std::string_view model) {
  auto it = table.find(std::string(model));
  if (it == table.end()) it = table.emplace(std::string(model), ModelStats{}).first;
  return it->second;
}

// tps_sum is left out, so readers see only the rounded average.
void write_table(base::json::Writer& w, const ModelTable& table) {
  w.begin_object();
  for (const auto& [model, stats] : table) {
    w.key(model).begin_object()
        .key("requests").u64(stats.requests)
        .key("tokens").u64(stats.tokens)
        .key("avg_native_tps").f64(stats.avg_native_tps)
        .end_object();
  }
  w.end_object();
}

}  // namespace

void AgentMetrics::record_serve(std::string_view model, std::uint64_t tokens, bool ok, double native_tps) {
  requests_served.fetch_add(1);
  // A failed serve is still counted in requests_served and its tokens are still added, so
  // serve_errors is a subset of the requests, not a separate group.
  if (!ok) serve_errors.fetch_add(1);
  tokens_served.fetch_add(tokens);
  std::lock_guard lock(per_model_mu_);
  ModelStats& row = row_of(per_model_, model);
  row.requests += 1;
  row.tokens += tokens;
  // Zero, negative and NaN rates fail this test and add nothing. Rates of 20, 25.5 and 0 give a
  // sum of 45.5 over 3 requests, 15.1667, which is stored as 15.2.
  if (native_tps > 0) row.tps_sum += native_tps;
  // Every request of the row divides, also those that reported no rate.
  const double avg = row.tps_sum / static_cast<double>(std::max<std::uint64_t>(row.requests, 1));
  // Only the published average is rounded; tps_sum keeps full precision, so rounding errors don't
  // build up from serve to serve.
  row.avg_native_tps = std::round(avg * 10.0) / 10.0;
}

void AgentMetrics::record_consumed(std::string_view model, std::uint64_t tokens) {
  requests_consumed.fetch_add(1);
  tokens_consumed.fetch_add(tokens);
  std::lock_guard lock(consumed_mu_);
  ModelStats& row = row_of(consumed_per_model_, model);
  row.requests += 1;
  row.tokens += tokens;
}

void AgentMetrics::record_event(std::uint64_t ts_ms, std::string_view kind, std::string_view model,
                                std::string_view counterparty, std::uint64_t tokens) {
  // Built before the lock is taken, so the string copies don't hold up other threads waiting for
  // the list.
  MetricsEvent ev{std::string(model), std::string(counterparty), std::string(kind), ts_ms, tokens};
  std::lock_guard lock(recent_mu_);
  recent_.push_front(std::move(ev));
  while (recent_.size() > kRecentEvents) recent_.pop_back();
}

void AgentMetrics::restore_recent_events(const std::vector<protocol::LedgerRow>& rows, std::uint64_t tokens_served_total,
                                         std::uint64_t tokens_consumed_total, std::uint64_t receipts_total) {
  {
    std::lock_guard lock(recent_mu_);
    recent_.clear();
    const std::size_t n = std::min(rows.size(), kRecentEvents);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = rows[i];
      // Appending keeps the order of the rows, with the first one at the front, where record_event
      // later inserts newer events.
      recent_.push_back(MetricsEvent{r.model, r.counterparty, r.kind == kEventServed ? kEventServed : kEventUsed,
                                     r.ts_ms, r.tokens});
    }
  }
  // The request counters and both tables are not restored, so after a restart the token totals can
  // be large while requests_served is still 0.
  tokens_served.store(tokens_served_total);
  tokens_consumed.store(tokens_consumed_total);
  receipts_ledgered.store(receipts_total);
}

void AgentMetrics::publish_share_status(ShareStatus status) {
  std::lock_guard lock(share_mu_);
  share_ = std::move(status);
}

ShareStatus AgentMetrics::share_status_snapshot() const {
  std::lock_guard lock(share_mu_);
  return share_;
}

MetricsSnapshot AgentMetrics::metrics_snapshot() const {
  MetricsSnapshot s;
  s.requests_served = requests_served.load();
  s.tokens_served = tokens_served.load();
  s.serve_errors = serve_errors.load();
  s.aup_refusals = aup_refusals.load();
  s.swarm_refusals = swarm_refusals.load();
  s.receipts_ledgered = receipts_ledgered.load();
  s.requests_consumed = requests_consumed.load();
  s.tokens_consumed = tokens_consumed.load();
  {
    // Counters were read before this lock, so a serve recorded in between can show in per_model
    // but not yet in requests_served.
    std::lock_guard lock(per_model_mu_);
    s.per_model = per_model_;
  }
  {
    std::lock_guard lock(consumed_mu_);
    s.consumed_per_model = consumed_per_model_;
  }
  {
    std::lock_guard lock(recent_mu_);
    s.recent.assign(recent_.begin(), recent_.end());
  }
  return s;
}

std::string metrics_economy_json(const MetricsSnapshot& s) {
  std::string out;
  // Only a size estimate, 448 bytes for two events; the string grows if the text is longer.
  out.reserve(256 + s.recent.size() * 96);
  base::json::Writer w(out);
  w.begin_object()
      .key("requests_served").u64(s.requests_served)
      .key("tokens_served").u64(s.tokens_served)
      .key("serve_errors").u64(s.serve_errors)
      .key("aup_refusals").u64(s.aup_refusals)
      .key("swarm_refusals").u64(s.swarm_refusals)
      .key("receipts_ledgered").u64(s.receipts_ledgered)
      .key("requests_consumed").u64(s.requests_consumed)
      .key("tokens_consumed").u64(s.tokens_consumed)
      .key("per_model");
  write_table(w, s.per_model);
  w.key("consumed_per_model");
  write_table(w, s.consumed_per_model);
  w.key("recent").begin_array();
  for (const auto& e : s.recent) {
    w.begin_object()
        .key("ts_ms").u64(e.ts_ms)
        .key("kind").string(e.kind)
        .key("model").string(e.model)
        .key("counterparty").string(e.counterparty)
        .key("tokens").u64(e.tokens)
        .end_object();
  }
  w.end_array().end_object();
  return out;
}

}  // namespace agent::metrics
