#pragma once
// The per-engine start-up: turns one chosen engine into a running provider.
// Opens the receipt ledger, restores recent activity and the consumers'
// credit from it, builds the context, installs the share policy and the
// swarms directory, announces once, prints the start lines, starts the
// economy status thread and becomes the provider loop.
#include <memory>
#include <stop_token>
#include <string>

#include "agent/src/adapter/detect.hpp"
#include "agent/src/autostart/autostart.hpp"
#include "agent/src/main/cli.hpp"
#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/src/provider/context.hpp"
#include "agent/src/provider/watcher.hpp"
#include "base/result.hpp"
#include "network/src/handle/handle.hpp"

namespace agent::provider {

// What the command line hands the provider besides the node and the options.
struct ProvideEnv {
  std::shared_ptr<metrics::AgentMetrics> metrics;  // the process metrics
  EconomyPublish economy;                          // publishes the economy status (may be empty)
  Say say = stderr_say();
  // Ends the provider loop; never requested in the product, where the
  // provider runs until the process is killed.
  std::stop_token stop;
  // Where detection probes and where the explicit kinds' standard URLs point.
  DetectionSettings engines;
  autostart::AutostartTiming autostart;
};

gateway::AupPolicy aup_policy_from_args(const cli::AupArgs& args);

// On failure the error text; on success it returns only once env.stop is
// requested. `engine_name` is the engine's URL, or "auto".
base::Result<void, std::string> run_provide_engine(ProviderEngine engine, const std::string& engine_name,
                                                   network::NodeHandle node, const ProvideEnv& env,
                                                   const cli::ProvideArgs& args);

}  // namespace agent::provider
