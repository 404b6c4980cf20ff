#pragma once
// The start-up of the two long-running roles, `provide` and `serve`: start
// the node, print the "node up" line, create the process metrics and the
// economy cell, start the status endpoint when --status-bind is given, and
// hand over to the role (the provider runner, or the gateway on a
// multi-threaded io_context). Everything the start-up needs from outside is
// injected through RoleStartup, so tests run it against a stand-in node and
// stand-in roles. Runs on the main thread and blocks for the role's life.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/src/listen/host_check.hpp"
#include "agent/src/main/cli.hpp"
#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/src/status/economy.hpp"
#include "base/asio.hpp"
#include "base/result.hpp"
#include "network/src/handle/handle.hpp"
#include "network/src/node/config.hpp"
#include "protocol/src/store.hpp"

namespace agent::cli {

inline constexpr const char* kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kGeminiBaseUrl = "https://generativelanguage.googleapis.com";
inline constexpr const char* kOpenAiBaseUrl = "https://api.openai.com";

// What a role gets from the start-up.
struct RoleContext {
  network::NodeHandle node;                        // the node bundle: ids, public key, handle
  std::shared_ptr<metrics::AgentMetrics> metrics;  // one per process; the status endpoint reads it
  std::shared_ptr<status::EconomyCell> economy;    // the role publishes its economy snapshot here
};

// The gateway's settings: ServeArgs with the environment fallbacks applied.
// Keys are secrets: never print or log them.
struct GatewaySettings {
  std::string bind;                       // as given
  std::optional<std::string> api_key;     // never empty: an empty key counts as none
  std::optional<protocol::Store> ledger;  // from --db
  std::optional<std::string> anthropic_key;
  std::optional<std::string> gemini_key;
  std::optional<std::string> embedding_key;
  std::string anthropic_url = kAnthropicBaseUrl;
  std::string gemini_url = kGeminiBaseUrl;
  std::string embedding_url = kOpenAiBaseUrl;
  std::vector<std::string> byok_anthropic_models;  // order kept
  std::vector<std::string> byok_gemini_models;
  std::set<std::string> byok_embedding_models;
  std::optional<std::filesystem::path> cards_file;  // the gateway's cards cache reads it
  std::optional<std::filesystem::path> swarms_dir;  // the gateway's swarm credentials come from it
  std::optional<std::string> self_provider;
  std::vector<listen::HostName> allowed_hosts;  // answered besides the bound address
  RateLimitArgs rate_limit;
  AupArgs aup;
};

// The gateway calls this once its listener is bound, with the bound address.
using GatewayListening = std::function<void(const boost::asio::ip::tcp::endpoint& bound)>;

// The role entry points the provider and the gateway fill in.
struct RoleEntries {
  // Runs the provider; in the product it never returns. Its error text is
  // the command's error.
  std::function<base::Result<void, std::string>(RoleContext ctx, ProvideArgs args)> provide;
  // Runs on the serve io_context (one thread per processor): binds
  // settings.bind, calls `listening`, serves until stopped. A bind failure
  // is its error text ("Address already in use (os error 98)", "could not
  // resolve to any address"), which the start-up reports as "gateway on {}: {}".
  std::function<boost::asio::awaitable<base::Result<void, std::string>>(RoleContext ctx, GatewaySettings settings,
                                                                         GatewayListening listening)>
      serve;
};

// Starts the node; its error text becomes the command's error unchanged.
using NodeStarter = std::function<base::Result<network::NodeHandle, std::string>(const network::NodeConfig&)>;

struct RoleStartup {
  NodeStarter start_node;
  RoleEntries roles;
  std::ostream* err = nullptr;  // operator lines; standard error when null
  // The "node up" line, which the desktop reads from here alone (standard
  // error also carries log lines, and those carry peers' text); standard
  // output when null.
  std::ostream* out = nullptr;
  // Reads an environment variable; unset and not-valid-UTF-8 values are nullopt.
  std::function<std::optional<std::string>(const char* name)> env;
};

// The start-up the program uses: the real node start and the linked roles.
RoleStartup default_role_startup();

// The node's configuration as the node takes it.
network::NodeConfig to_network_config(const NodeConfig& c);

base::Result<void, base::Error> run_provide_role(NodeArgs node, ProvideArgs args, const RoleStartup& s);
base::Result<void, base::Error> run_serve_role(NodeArgs node, ServeArgs args, const RoleStartup& s);

}  // namespace agent::cli
