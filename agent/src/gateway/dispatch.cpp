#include "agent/src/gateway/dispatch.hpp"

#include <algorithm>

#include "agent/src/gateway/unicode.hpp"
#include "agent/src/slash/slash.hpp"
#include "base/log.hpp"

namespace agent::gateway {

namespace asio = boost::asio;

namespace {

bool listed(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The served model for an automatic request, or nothing.
std::optional<std::string> pick_served(const GatewayState& g, const DispatchRequest& req, bool alias,
                                       const std::vector<std::string>& served) {
  if (!alias && listed(served, req.model)) return req.model;
  if (req.pinned) {
    const auto pin = text::trim_unicode(*req.pinned);
    if (!pin.empty() && !slash::is_auto_alias(pin) && listed(served, pin)) return std::string(pin);
  }
  if (auto env = g.env("VELTHORNE_AUTO_MODEL")) {
    const auto want = text::trim_unicode(*env);
    if (!want.empty() && listed(served, want)) return std::string(want);
  }
  if (!served.empty()) return *std::min_element(served.begin(), served.end());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> provider_key(const Request* req, const std::optional<std::string>& operator_key) {
  if (req) {
    if (auto v = req->header("x-provider-api-key"); v && !v->empty() && usable_header_text(*v)) return std::string(*v);
  }
  return operator_key;
}

asio::awaitable<std::vector<std::string>> served_model_list(GatewayState& g) {
  auto ex = co_await asio::this_coro::executor;
  auto listed_now = co_await network::async_node_list_network_models(g.consumer->node.commands, ex);
  std::vector<std::string> fresh;
  if (listed_now) fresh = std::move(*listed_now);
  co_return g.model_sightings.update(fresh);
}

asio::awaitable<base::Result<Dispatch, DispatchError>> resolve_model_and_dispatch(std::shared_ptr<GatewayState> g,
                                                                                 DispatchRequest req) {
  using Out = base::Result<Dispatch, DispatchError>;
  if (auto st = aup_check(g->aup, req.messages, req.max_tokens); !st) {
    co_return Out(base::err(DispatchError(DispatchInvalid{st.error().to_string()})));
  }
  auto permit = g->completion_permits->try_acquire();
  if (!permit) {
    g->metrics.rate_limited.fetch_add(1, std::memory_order_relaxed);
    co_return Out(base::err(DispatchError(DispatchOverloaded{})));
  }

  const bool alias = slash::is_auto_alias(req.model);
  std::string resolved = req.model;
  const bool byok_requested = g->byok.models.find(req.model) != g->byok.models.end();
  if (alias || (!byok_requested && req.resolve_against_served)) {
    auto ex = co_await asio::this_coro::executor;
    auto served = co_await network::async_node_list_network_models(g->consumer->node.commands, ex);
    if (!served) co_return Out(base::err(DispatchError(DispatchUnavailable{served.error()})));
    auto pick = pick_served(*g, req, alias, *served);
    if (!pick) co_return Out(base::err(DispatchError(DispatchUnavailable{kNothingServed})));
    resolved = std::move(*pick);
  }

  auto [tx, rx] = make_worker_channel();
  Dispatch d{resolved, std::move(rx), std::chrono::steady_clock::now()};
  if (auto b = g->byok.models.find(resolved); b != g->byok.models.end()) {
    const bool anthropic = b->second == ByokService::Anthropic;
    auto key = provider_key(req.request, anthropic ? g->byok.anthropic_key : g->byok.gemini_key);
    if (!key) co_return Out(base::err(DispatchError(DispatchMissingByokKey{resolved})));
    CloudCall call;
    call.temperature = req.temperature;
    call.model = resolved;
    call.messages = std::move(req.messages);
    call.base_url = anthropic ? g->byok.anthropic_url : g->byok.gemini_url;
    call.api_key = std::move(*key);
    call.max_tokens = req.max_tokens;
    call.started = d.start;
    call.permit = std::move(*permit);
    call.events = std::move(tx);
    call.service = b->second;
    call.http = g->options.cloud_http;
    g->blocking.submit(workpool::PoolJob([call = std::move(call)]() mutable { byok_cloud_call(std::move(call)); }));
    co_return Out(std::move(d));
  }

  consumer::WorkerRequest w;
  w.model = resolved;
  w.messages = std::move(req.messages);
  w.tools = std::move(req.tools);
  w.max_tokens = req.max_tokens;
  w.temperature = req.temperature;
  w.think = req.think;
  w.events = std::move(tx);
  w.permit = std::move(*permit);
  w.state = g->consumer;
  w.runtime = g->runtime;
  auto worker = g->dispatch ? g->dispatch(std::move(w)) : consumer::consumer_dispatch(std::move(w));
  asio::co_spawn(asio::make_strand(g->executor), std::move(worker), asio::detached);
  co_return Out(std::move(d));
}

Reply dispatch_error_response(const DispatchError& e) {
  return std::visit(
      [](const auto& v) -> Reply {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DispatchInvalid>) {
          return error_reply(400, v.text, "invalid_request_error");
        } else if constexpr (std::is_same_v<T, DispatchOverloaded>) {
          return error_reply(503, "server at generation capacity, retry shortly", "server_overloaded");
        } else if constexpr (std::is_same_v<T, DispatchMissingByokKey>) {
          return error_reply(400, "no API key available for BYOK model '" + v.model + "'", "invalid_request_error");
        } else {
          return error_reply(503, v.text, "no_provider");
        }
      },
      e);
}

Reply anthropic_dispatch_error_response(const DispatchError& e) {
  return std::visit(
      [](const auto& v) -> Reply {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DispatchInvalid>) {
          return anthropic_error_reply(400, v.text, "invalid_request_error");
        } else if constexpr (std::is_same_v<T, DispatchOverloaded>) {
          return anthropic_error_reply(529, "server at generation capacity, retry shortly", "overloaded_error");
        } else if constexpr (std::is_same_v<T, DispatchMissingByokKey>) {
          return anthropic_error_reply(400, "no API key available for BYOK model '" + v.model + "'",
                                       "invalid_request_error");
        } else {
          return anthropic_error_reply(503, v.text, "api_error");
        }
      },
      e);
}

}  // namespace agent::gateway
