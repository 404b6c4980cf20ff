/*
 * Takes a request through limits, permit, model choice and worker start, in that order, and stops
 * with a DispatchError at the first step that fails. The events channel is split here: the worker
 * gets the sending end together with the permit, the caller gets the receiving end inside
 * Dispatch. The automatic choice is itself layered, with pick_served trying what was named
 * explicitly and choose_served asking the node for provider details only when that yields nothing.
 * The two response functions at the end turn the same error into the two client formats.
 */
#include "agent/src/gateway/dispatch.hpp"

#include <algorithm>
#include <set>

#include "agent/src/consumer/gather.hpp"
#include "agent/src/consumer/runtime.hpp"
#include "agent/src/gateway/unicode.hpp"
#include "agent/src/slash/slash.hpp"
#include "base/log.hpp"
#include "protocol/src/peer_record.hpp"

namespace agent::gateway {

namespace asio = boost::asio;

namespace {

bool listed(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The served model for an automatic request, or nothing.
std::optional<std::string> pick_served(const GatewayState& g, const DispatchRequest& req, bool alias,
                                       const std::vector<std::string>& served) {
  // A model named in the request wins over the pin when it is served; an alias skips this test.
  if (!alias && listed(served, req.model)) return req.model;
  if (req.pinned) {
    const auto pin = text::trim_unicode(*req.pinned);
    // A pin counts only while its model is served. A pin that is itself an alias is passed over,
    // because it names no concrete model.
    if (!pin.empty() && !slash::is_auto_alias(pin) && listed(served, pin)) return std::string(pin);
  }
  if (auto env = g.env("VELTHORNE_AUTO_MODEL")) {
    const auto want = text::trim_unicode(*env);
    if (!want.empty() && listed(served, want)) return std::string(want);
  }
  return std::nullopt;
}

// The automatic choice among `served` (not empty): what the node knows of
// each model's providers, and who the user trusts.
asio::awaitable<std::optional<std::string>> choose_served(GatewayState& g, const std::vector<std::string>& served) {
  auto ex = co_await asio::this_coro::executor;
  auto details = co_await network::async_node_list_served_models(g.consumer->node.commands, ex);
  std::vector<network::ServedModel> known;
  // If the query fails, known stays empty: every listed id then ranks with no providers, and the
  // smallest well-formed id is chosen.
  if (details) known = std::move(*details);
  AutoPreferences prefs;
  prefs.self_provider = g.consumer->self_provider;
  // With neither cards nor swarm credentials there is nobody to look up, and prefs.chosen stays
  // empty. Otherwise the lookup runs through run_blocking, off this coroutine, with its own copy
  // of g.consumer.
  if (g.consumer->cards || g.consumer->swarm_credentials) {
    auto read = [c = g.consumer] { return consumer::chosen_providers(*c, unix_ms()); };
    auto chosen = co_await consumer::run_blocking(*g.runtime, std::move(read));
    prefs.chosen = std::move(chosen);
  }
  auto pick = choose_auto_model(served, known, prefs);
  if (pick) {
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& m) { return m.model_id == *pick; });
    base::logger("velthorne_agent::gateway")
        ->info("velthorne/auto chose model={} providers={} served_models={}", *pick,
               it == known.end() ? 0 : it->providers.size(), served.size());
  }
  co_return pick;
}

}  // namespace

// One pass keeps the best id under a strict order, so the order of the list does not matter. For
// example, a chosen provider's model with one node (tier 1) beats a stranger's model with three
// nodes (tier 2), since the provider count is compared only within a tier.
std::optional<std::string> choose_auto_model(const std::vector<std::string>& listed,
                                             const std::vector<network::ServedModel>& served,
                                             const AutoPreferences& prefs) {
  struct Rank {
    int tier = 2;  // 0 this machine's provider, 1 a chosen one, 2 anyone
    std::size_t providers = 0;
    // The largest value puts an id without details behind a known one when both have zero
    // providers.
    std::uint64_t first_known = UINT64_MAX;
    const std::string* id = nullptr;
  };
  std::optional<Rank> best;
  auto better = [](const Rank& a, const Rank& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.providers != b.providers) return a.providers > b.providers;
    if (a.first_known != b.first_known) return a.first_known < b.first_known;
    return *a.id < *b.id;
  };
  for (const auto& id : listed) {
    if (protocol::model_id_shape_error(id)) continue;
    Rank r;
    r.id = &id;
    auto it = std::find_if(served.begin(), served.end(), [&](const auto& m) { return m.model_id == id; });
    if (it != served.end()) {
      // Providers are counted by distinct libp2p id: three entries of which two share an id count
      // as 2, so repeated announcements by one node do not lift its model.
      std::set<std::string_view> nodes;
      for (const auto& p : it->providers) nodes.insert(p.libp2p_peer_id);
      r.providers = nodes.size();
      r.first_known = it->first_known;
      for (const auto& p : it->providers) {
        if (prefs.self_provider && p.libp2p_peer_id == *prefs.self_provider) r.tier = 0;
        // The test on the current tier keeps a 0 set by an earlier provider from being turned back
        // into 1 by a later one.
        if (r.tier > 1 && (prefs.chosen.contains(p.libp2p_peer_id) || prefs.chosen.contains(p.peer_id))) r.tier = 1;
      }
    }
    // Rank holds a pointer into the listed argument, so the id is copied out only on return.
    if (!best || better(r, *best)) best = r;
  }
  if (!best) return std::nullopt;
  return *best->id;
}

// An empty or unusable header does not fail the call; it falls through to the operator's key. The
// result is empty when that is missing too, and the caller then reports the missing key.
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
  // The result of update is returned, not the node's answer, and update runs even with an empty
  // list.
  co_return g.model_sightings.update(fresh);
}

asio::awaitable<base::Result<Dispatch, DispatchError>> resolve_model_and_dispatch(std::shared_ptr<GatewayState> g,
                                                                                 DispatchRequest req) {
  using Out = base::Result<Dispatch, DispatchError>;
  // Checked before the permit is taken, so a refused request never occupies a generation slot.
  if (auto st = aup_check(g->aup, req.messages, req.max_tokens); !st) {
    co_return Out(base::err(DispatchError(DispatchInvalid{st.error().to_string()})));
  }
  // The permit stays in this local until a worker takes it over; the error returns below drop it
  // with the frame.
  auto permit = g->completion_permits->try_acquire();
  if (!permit) {
    g->metrics.rate_limited.fetch_add(1, std::memory_order_relaxed);
    co_return Out(base::err(DispatchError(DispatchOverloaded{})));
  }

  const bool alias = slash::is_auto_alias(req.model);
  std::string resolved = req.model;
  const bool byok_requested = g->byok.models.find(req.model) != g->byok.models.end();
  // A concrete model on the chat endpoint skips this block and is dispatched as named, without
  // asking whether anyone serves it. On the messages endpoint an unserved name is replaced by the
  // pin, the environment's model or the automatic choice.
  if (alias || (!byok_requested && req.resolve_against_served)) {
    auto ex = co_await asio::this_coro::executor;
    auto served = co_await network::async_node_list_network_models(g->consumer->node.commands, ex);
    if (!served) co_return Out(base::err(DispatchError(DispatchUnavailable{served.error()})));
    auto pick = pick_served(*g, req, alias, *served);
    if (!pick && !served->empty()) {
      // Its own statement: g++ 12 mishandles a co_await result assigned to an existing optional.
      auto chosen = co_await choose_served(*g, *served);
      pick = std::move(chosen);
    }
    if (!pick) co_return Out(base::err(DispatchError(DispatchUnavailable{kNothingServed})));
    resolved = std::move(*pick);
  }

  auto [tx, rx] = make_worker_channel();
  // The clock starts before the worker does, so the times measured from it include the worker's
  // own start.
  Dispatch d{resolved, std::move(rx), std::chrono::steady_clock::now()};
  // The lookup uses the resolved id, so a model picked for an alias is also sent to the cloud if
  // it is configured there.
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
    // The cloud call blocks its thread for the whole exchange, hence the pool; everything it needs
    // is moved into the job, which outlives this coroutine.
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
  // A dispatch function set in the state takes the place of consumer_dispatch.
  auto worker = g->dispatch ? g->dispatch(std::move(w)) : consumer::consumer_dispatch(std::move(w));
  // The strand keeps the worker's own steps from running at the same time on several threads. It
  // is detached, so the events channel is the way its outcome gets back.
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
          // The last branch takes any alternative not named above: a new error type with a text
          // member would silently become a 503 here.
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
          // Overload is 529 in this format, where the OpenAI-shaped reply uses 503.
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
