#pragma once
// The body of `provide`: chooses the local engine or engines to share,
// builds their adapters, starts an engine that is not running when asked,
// and hands over to the per-engine start-up, which becomes the provider
// loop. Runs on the command line's thread.
#include <filesystem>
#include <string>
#include <vector>

#include "agent/src/adapters/comfyui.hpp"
#include "agent/src/main/cli.hpp"
#include "agent/src/provider/start.hpp"
#include "base/result.hpp"
#include "network/src/handle/handle.hpp"

namespace agent::provider {

// Called by the command line once the node is up. On failure the error
// text (the command line prints "velthorne-agent: {}" and exits 1); on
// success it returns only when env.stop is requested, which the product
// never does.
base::Result<void, std::string> run_provide(network::NodeHandle node, const ProvideEnv& env, cli::ProvideArgs args);

// The "*.json" workflows of a ComfyUI workflow folder, sorted by name.
// Errors: "workflow dir {}: {}", the OS text of an unreadable entry,
// "read {}: {}", "workflow {} has no %prompt% marker".
base::Result<std::vector<WorkflowTemplate>, std::string> load_workflow_templates(const std::filesystem::path& dir);

// The standard local URL of an explicit engine kind (vllm and openai share one).
std::string standard_engine_url(cli::EngineKind kind, const DetectionSettings& engines);

}  // namespace agent::provider
