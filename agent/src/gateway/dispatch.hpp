#pragma once
// Model resolution and the start of a gateway worker: the step between a
// validated chat or messages request and the work that answers it.
//
// It applies the acceptable-use limits, takes one of the gateway's
// completion permits without waiting, decides the model (the requested one,
// a bring-your-own-key model, or one chosen among those served on the
// network: the session's pin, then VELTHORNE_AUTO_MODEL, then
// choose_auto_model), and starts the worker: consumer_dispatch on the gateway's
// io_context for a network model, the cloud call on the blocking pool for a
// bring-your-own-key one. The worker holds the permit until it ends and
// reports over the returned channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/chat_message.hpp"
#include "agent/src/adapter/worker_events.hpp"
#include "agent/src/gateway/server.hpp"
#include "agent/src/gateway/state.hpp"

namespace agent::gateway {

struct DispatchRequest {
  std::string model;                       // as sent
  std::optional<std::string> pinned;       // the session's pin
  std::vector<ChatMessage> messages;
  std::vector<nlohmann::json> tools;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<bool> think;
  bool resolve_against_served = false;     // the messages endpoint sets it
  const Request* request = nullptr;        // for x-provider-api-key
};

struct Dispatch {
  std::string model;  // resolved
  WorkerEventReceiver events;
  std::chrono::steady_clock::time_point start;
};

struct DispatchInvalid {
  std::string text;
};
struct DispatchOverloaded {};
struct DispatchMissingByokKey {
  std::string model;
};
struct DispatchUnavailable {
  std::string text;
};
using DispatchError = std::variant<DispatchInvalid, DispatchOverloaded, DispatchMissingByokKey, DispatchUnavailable>;

inline constexpr const char* kNothingServed =
    "no models available on the network yet — try again once a provider announces, or request a specific model";

boost::asio::awaitable<base::Result<Dispatch, DispatchError>> resolve_model_and_dispatch(
    std::shared_ptr<GatewayState> g, DispatchRequest req);

// Whose models the automatic choice takes first: this machine's own
// provider (its libp2p id), then the providers the user chose (libp2p or
// peer ids: imported cards, members of the user's swarms).
struct AutoPreferences {
  std::optional<std::string> self_provider;
  std::set<std::string> chosen;
};

// The model velthorne/auto runs on once neither the session's pin nor
// VELTHORNE_AUTO_MODEL decided, among the ids of `listed`, so that no single
// new node decides it: only ids of a model id's shape
// (protocol::model_id_shape_error); a model of this machine's provider
// first, then one of a chosen provider, then any; within each, the model
// with the most distinct providers, then the one this node has known
// longest, then the smallest id. `served` gives providers and age; an id it
// lacks counts as no provider, known last. Nothing when no id qualifies.
std::optional<std::string> choose_auto_model(const std::vector<std::string>& listed,
                                             const std::vector<network::ServedModel>& served,
                                             const AutoPreferences& prefs);

// The OpenAI-shaped and the Anthropic-shaped refusal of a DispatchError.
Reply dispatch_error_response(const DispatchError& e);
Reply anthropic_dispatch_error_response(const DispatchError& e);

// The served-model list as GET /v1/models shows it (without its alias
// entry): the node's answer merged into the sightings; an unanswered query
// counts as an empty answer.
boost::asio::awaitable<std::vector<std::string>> served_model_list(GatewayState& g);

// The key a bring-your-own-key call uses: x-provider-api-key when usable,
// else the operator's.
std::optional<std::string> provider_key(const Request* req, const std::optional<std::string>& operator_key);

}  // namespace agent::gateway
