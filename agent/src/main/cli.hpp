#pragma once
// The command line of velthorne-agent: the parsed, typed `Cli` value, the
// node configuration derived from the node options, and the parser front
// end (CLI11) that produces them. Pure apart from reading HOME.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace agent::cli {

inline constexpr const char* kProgramName = "velthorne-agent";
inline constexpr const char* kVersion = "0.3.20";

enum class EngineKind : std::uint8_t { Auto, Ollama, Vllm, LmStudio, LlamaCpp, Exo, ComfyUi, OpenAi };
// Command-line value of a kind ("auto", "lm-studio", ...).
const char* engine_kind_name(EngineKind k);
enum class PricingArg : std::uint8_t { Reciprocal, Paid, AdSupported };
const char* pricing_mode_name(PricingArg p);  // "reciprocal", "paid", "ad-supported"

// An IPv4 or IPv6 literal as given (validated by the parser).
struct IpAddr {
  std::string text;
  bool v6 = false;
  bool operator==(const IpAddr&) const = default;
};

struct NodeArgs {
  std::optional<std::filesystem::path> identity;
  std::vector<std::string> listen;
  std::vector<std::string> bootstrap;
  bool peer_relay = false;
  bool connection_reversal = false;
  std::optional<IpAddr> pcp_gateway;
  std::optional<std::string> status_bind;
  std::vector<std::string> allowed_hosts;  // as given; read at start
};

struct AupArgs {
  std::vector<std::string> aup_deny;
  std::size_t aup_max_messages = 0;
  std::size_t aup_max_prompt_chars = 0;
  std::uint32_t aup_max_completion_tokens = 0;
};

struct ProvideArgs {
  EngineKind engine_kind = EngineKind::Auto;
  std::optional<std::string> engine;
  std::optional<std::filesystem::path> comfyui_workflow_dir;
  bool engine_autostart = false;
  std::vector<std::string> share_models;
  std::optional<std::filesystem::path> share_policy_file;
  std::optional<std::filesystem::path> swarms_dir;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> db;
  std::uint64_t reannounce_secs = 120;
  std::size_t max_concurrency = 8;
  AupArgs aup;
};

struct RateLimitArgs {
  std::uint32_t rate_limit_max_inflight = 0;
  std::uint32_t rate_limit_rps = 0;
  std::uint32_t rate_limit_burst = 0;
  std::size_t rate_limit_max_tracked = 10000;
  bool trusted_proxy = false;
};

// Keys given here are secrets: never print or log them.
struct ByokArgs {
  std::vector<std::string> byok_anthropic_model;
  std::vector<std::string> byok_gemini_model;
  std::optional<std::string> anthropic_key;
  std::optional<std::string> gemini_key;
  std::optional<std::string> anthropic_url;
  std::optional<std::string> gemini_url;
  std::vector<std::string> byok_embedding_model;
  std::optional<std::string> embedding_url;
  std::optional<std::string> embedding_key;
};

struct ServeArgs {
  std::string bind = "127.0.0.1:16527";
  std::optional<std::string> api_key;
  std::optional<std::filesystem::path> db;
  std::optional<std::string> self_provider;
  std::optional<std::filesystem::path> cards_file;
  std::optional<std::filesystem::path> swarms_dir;
  AupArgs aup;
  RateLimitArgs rate_limit;
  ByokArgs byok;
};

struct LaunchArgs {
  std::optional<std::string> tool;
  bool list = false;
  std::string model = "velthorne/auto";
  std::string gateway = "http://127.0.0.1:16527";
  std::string api_key = "velthorne-local";
  bool api_key_given = false;  // `--api-key` was on the command line
  bool print_env = false;
  std::vector<std::string> args;
};

struct ConnectArgs {
  std::optional<std::string> tool;
  bool list = false;
  std::string gateway = "http://127.0.0.1:16527";
  bool dry_run = false;
  std::vector<std::string> models;
};

struct DisconnectArgs {
  std::string tool;
};

struct CardExportArgs {
  std::string model;
  std::optional<std::filesystem::path> share_policy_file;
  std::uint64_t ttl_secs = 2592000;
  PricingArg pricing = PricingArg::Reciprocal;
  std::optional<std::string> region;
  std::optional<std::string> swarm;
  std::optional<std::filesystem::path> swarms_dir;
};

struct CardVerifyArgs {
  std::optional<std::string> magnet;
  std::optional<std::filesystem::path> file;
};

struct SwarmDirArg {
  std::optional<std::filesystem::path> swarms_dir;
};
struct SwarmCreateArgs {
  std::string label;
  SwarmDirArg dir;
};
struct SwarmRequestArgs {
  std::string label;
  std::optional<std::string> swarm;
  SwarmDirArg dir;
};
struct SwarmApproveArgs {
  std::string swarm, request, label;
  std::uint64_t ttl_secs = 7776000;
  std::string grant = "serve";
  SwarmDirArg dir;
};
struct SwarmAcceptArgs {
  std::string credential, label;
  SwarmDirArg dir;
};
struct SwarmRevokeArgs {
  std::string swarm, member;
  SwarmDirArg dir;
};
struct SwarmRemoteScopeArgs {
  std::string swarm, provider, model, scope;
  std::uint64_t timeout_secs = 30;
  SwarmDirArg dir;
};

struct CardExport { CardExportArgs args; };
struct CardVerify { CardVerifyArgs args; };
using CardAction = std::variant<CardExport, CardVerify>;

struct SwarmCreate { SwarmCreateArgs args; };
struct SwarmRequest { SwarmRequestArgs args; };
struct SwarmApprove { SwarmApproveArgs args; };
struct SwarmAccept { SwarmAcceptArgs args; };
struct SwarmList { SwarmDirArg dir; };
struct SwarmRevoke { SwarmRevokeArgs args; };
struct SwarmRemoteScope { SwarmRemoteScopeArgs args; };
using SwarmAction =
    std::variant<SwarmCreate, SwarmRequest, SwarmApprove, SwarmAccept, SwarmList, SwarmRevoke, SwarmRemoteScope>;

struct Provide { ProvideArgs args; };
struct Serve { ServeArgs args; };
struct PeerId {};
struct Launch { LaunchArgs args; };
struct Connect { ConnectArgs args; };
struct Disconnect { DisconnectArgs args; };
struct Card { CardAction action; };
struct Swarm { SwarmAction action; };
using AgentCommand = std::variant<Provide, Serve, PeerId, Launch, Connect, Disconnect, Card, Swarm>;

struct Cli {
  NodeArgs node;
  AgentCommand command;
};

// What the node start consumes.
struct NodeConfig {
  std::filesystem::path identity_path;
  std::vector<std::string> listen;
  std::vector<std::string> bootstrap;
  bool peer_relay = false;
  bool connection_reversal = false;
  std::optional<IpAddr> pcp_gateway;
};

// HOME when set and valid text (non-empty), else ".".
std::filesystem::path home_dir();
NodeConfig node_config_from_args(NodeArgs args);
std::filesystem::path default_swarms_dir(const std::optional<std::filesystem::path>& given);

// Result of parsing a command line: a `Cli`, or the process must end with
// `exit_code` after `out` went to standard output and `err` to standard error
// (help and version: 0; usage errors: 2).
struct ParseExit {
  int exit_code = 2;
  std::string out;
  std::string err;
};
using ParseResult = std::variant<Cli, ParseExit>;

// `args` excludes the program name.
ParseResult parse_command_line(const std::vector<std::string>& args);

// Help text of a command path (e.g. {"swarm", "approve"}); empty path = top level.
std::string help_text(const std::vector<std::string>& path);

}  // namespace agent::cli
