/*
 * Builds the state that gateway requests share and tracks recently seen models.
 * build_gateway_state first fills the process metrics from the ledger, then constructs
 * GatewayState, and last starts the economy loop if one is configured. The constructor settles
 * defaults, so later code sees an empty API key or self_provider as absent. ModelSightings
 * refreshes and expires its table under one lock, so concurrent callers never see a half-done
 * sweep.
 */
#include "agent/src/gateway/state.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace agent::gateway {

std::uint64_t unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the unsigned cast alone would turn into
  // a huge time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_secs() { return unix_ms() / 1000; }

std::vector<std::string> ModelSightings::update(const std::vector<std::string>& fresh, Clock::time_point now) {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  // Refreshed before the sweep, so an id in `fresh` cannot expire in the same call.
  for (const auto& id : fresh) seen_[id] = now;
  for (auto it = seen_.begin(); it != seen_.end();) {
    // `now` is taken before the lock, so another thread may already have stored a later time; such
    // an entry counts as age zero.
    const auto age = it->second > now ? Clock::duration::zero() : now - it->second;
    if (age > ttl_) {
      it = seen_.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

std::shared_ptr<consumer::ConsumerState> make_consumer(GatewayConfig& c) {
  consumer::ConsumerConfig cc;
  cc.node = c.node;
  cc.store = c.store;
  cc.metrics = c.agent_metrics;
  if (c.self_provider && !c.self_provider->empty()) cc.self_provider = c.self_provider;
  cc.cards_file = c.cards_file;
  cc.swarm_credentials = c.swarms;
  return consumer::consumer_state_new(std::move(cc));
}

// The process metrics' recent list and totals from the usage ledger; a
// failed read leaves them as they are.
void restore_metrics(const GatewayConfig& c) {
  if (!c.store || !c.agent_metrics) return;
  auto rows = protocol::store_recent_ledger_rows(*c.store);
  auto summary = protocol::store_ledger_summary(*c.store);
  // Both reads must succeed before anything is restored, so the recent list and the totals change
  // together.
  if (!rows || !summary) return;
  c.agent_metrics->restore_recent_events(*rows, summary->served_tokens, summary->used_tokens, summary->served_count);
}

}  // namespace

// `c` is not const because dispatch is moved out of it; economy_tick and economy stay in `c` for
// build_gateway_state.
GatewayState::GatewayState(GatewayConfig& c, boost::asio::any_io_executor ex)
    : consumer(make_consumer(c)),
      runtime(c.runtime ? c.runtime : std::make_shared<consumer::ConsumerRuntime>()),
      api_key(c.api_key && !c.api_key->empty() ? c.api_key : std::nullopt),
      trusted_proxy(c.trusted_proxy),
      aup(c.aup),
      rate_limiter(ratelimit::rate_limiter_new(c.rate_limit)),
      completion_permits(GenerationLimit::create(c.options.completion_permits)),
      byok(c.byok),
      embeddings(c.embeddings),
      session_pins(std::chrono::seconds(3600)),
      model_sightings(c.options.sightings_ttl),
      options(c.options),
      dispatch(std::move(c.dispatch)),
      executor(std::move(ex)),
      blocking(c.options.blocking_threads) {}

std::optional<std::string> GatewayState::env(const char* name) const {
  // The hook replaces the process environment entirely: when it returns nothing, getenv is not
  // tried.
  if (options.env) return options.env(name);
  const char* v = std::getenv(name);
  if (v == nullptr || !base::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<GatewayState> build_gateway_state(GatewayConfig config, boost::asio::any_io_executor ex) {
  restore_metrics(config);
  auto state = std::make_shared<GatewayState>(config, ex);
  if (config.economy_tick && config.economy) {
    boost::asio::co_spawn(boost::asio::make_strand(ex), config.economy_tick(state->consumer, config.economy),
                          boost::asio::detached);
  }
  return state;
}

}  // namespace agent::gateway
