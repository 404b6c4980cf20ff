#pragma once
// The gateway's configuration and the state every request shares: the
// consumer state around the node, the API key, the limiter and the 512
// completion permits, the bring-your-own-key and embeddings settings, the
// session pins, the model sightings behind GET /v1/models, the metrics, and
// where blocking calls and gateway workers run.
//
// Thread-safety: GatewayState is built once and shared (std::shared_ptr) by
// every connection and worker; its settings never change, its tables have
// their own mutexes and its counters are atomics.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/src/adapter/http.hpp"
#include "agent/src/adapter/worker_events.hpp"
#include "agent/src/adapters/byok.hpp"
#include "agent/src/consumer/dispatch.hpp"
#include "agent/src/gateway/aup.hpp"
#include "agent/src/gateway/blocking_pool.hpp"
#include "agent/src/listen/host_check.hpp"
#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/src/metrics/gateway_metrics.hpp"
#include "agent/src/ratelimit/rate_limiter.hpp"
#include "agent/src/slash/slash.hpp"
#include "agent/src/status/economy.hpp"
#include "base/asio.hpp"
#include "network/src/handle/handle.hpp"

namespace agent::gateway {

// Models answered by a hosted service with an API key instead of the network.
struct ByokConfig {
  std::map<std::string, ByokService, std::less<>> models;  // exact ids
  std::optional<std::string> anthropic_key, gemini_key;   // operator keys; never logged
  std::string anthropic_url, gemini_url;
};

struct EmbeddingsConfig {
  std::string base_url;
  std::optional<std::string> key;  // operator key; never logged
  std::set<std::string, std::less<>> models;
};

// Limits and clocks of the HTTP face. The defaults are the product's; tests
// shorten the times.
struct GatewayOptions {
  std::size_t max_body_bytes = 2 * 1024 * 1024;         // a POST body above this is refused unread
  std::size_t max_head_bytes = 64 * 1024;               // request line and headers together
  std::size_t max_connections = 4096;                   // more are closed at accept
  std::chrono::milliseconds head_timeout{60'000};       // idle keep-alive wait plus the head
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{30'000};      // one write; a client that reads nothing is dropped
  std::chrono::milliseconds keep_alive{15'000};         // ":" after this long without an event
  std::chrono::milliseconds ping_interval{10'000};      // Anthropic "ping" while text flows
  std::chrono::seconds sightings_ttl{300};
  std::size_t completion_permits = 512;
  std::size_t blocking_threads = 512;                   // at most one per permit is ever busy
  HttpClientOptions cloud_http = api_key_client_options();
  // Reads VELTHORNE_AUTO_MODEL (and nothing else); the process environment when null.
  std::function<std::optional<std::string>(const char* name)> env;
  // Host names answered besides the bound address (a reverse proxy's).
  std::vector<listen::HostName> allowed_hosts;
};

// The gateway worker of a network model, as a coroutine the gateway spawns
// on a strand of its io_context. The product's is consumer_dispatch; tests
// script their own.
using NetworkDispatch = std::function<boost::asio::awaitable<void>(consumer::WorkerRequest)>;
// The consumer's economy loop, started once with the gateway.
using EconomyTick = std::function<boost::asio::awaitable<void>(std::shared_ptr<consumer::ConsumerState>,
                                                               std::shared_ptr<status::EconomyCell>)>;

struct GatewayConfig {
  network::NodeHandle node;
  std::shared_ptr<status::EconomyCell> economy;
  std::shared_ptr<metrics::AgentMetrics> agent_metrics;
  std::optional<std::string> api_key;  // absent: an open gateway
  std::optional<protocol::Store> store;
  AupPolicy aup;
  ratelimit::RateLimitConfig rate_limit;
  bool trusted_proxy = false;
  ByokConfig byok;
  EmbeddingsConfig embeddings;
  std::optional<std::string> self_provider;  // empty counts as absent
  std::optional<std::filesystem::path> cards_file;
  std::shared_ptr<consumer::SwarmCredentials> swarms;
  NetworkDispatch dispatch;  // null: consumer_dispatch
  EconomyTick economy_tick;  // null: none started
  std::shared_ptr<consumer::ConsumerRuntime> runtime;  // null: the default timings
  GatewayOptions options;
};

// Model ids as the node last reported them, each kept for a while after it
// was last seen, so a short gap in discovery does not empty the model list.
class ModelSightings {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ModelSightings(Clock::duration ttl) : ttl_(ttl) {}
  // Records `fresh` at `now`, drops entries older than the ttl (exactly the
  // ttl stays), and returns the ids still held in ascending byte order.
  std::vector<std::string> update(const std::vector<std::string>& fresh, Clock::time_point now = Clock::now());

 private:
  const Clock::duration ttl_;
  std::mutex mu_;  // guards seen_
  std::unordered_map<std::string, Clock::time_point> seen_;
};

struct GatewayState {
  GatewayState(GatewayConfig& c, boost::asio::any_io_executor ex);

  std::shared_ptr<consumer::ConsumerState> consumer;
  std::shared_ptr<consumer::ConsumerRuntime> runtime;
  const std::optional<std::string> api_key;
  const bool trusted_proxy;
  metrics::GatewayMetrics metrics;
  const AupPolicy aup;
  std::shared_ptr<ratelimit::RateLimiter> rate_limiter;
  std::shared_ptr<GenerationLimit> completion_permits;
  const ByokConfig byok;
  const EmbeddingsConfig embeddings;
  slash::SessionPinTable session_pins;
  ModelSightings model_sightings;
  const GatewayOptions options;
  NetworkDispatch dispatch;
  boost::asio::any_io_executor executor;  // connections and workers run here
  BlockingPool blocking;
  std::atomic<std::uint64_t> chat_ids{0};
  std::atomic<std::uint64_t> message_ids{0};

  std::optional<std::string> env(const char* name) const;
};

// Builds the shared state: the consumer state with reputation and credit
// from the store, the process metrics' recent events from the ledger, the
// limiter, the permits, and the economy tick started on `ex`.
std::shared_ptr<GatewayState> build_gateway_state(GatewayConfig config, boost::asio::any_io_executor ex);

// Wall clock: milliseconds and whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_ms();
std::uint64_t unix_secs();

}  // namespace agent::gateway
