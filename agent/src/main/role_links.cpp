/*
 * Connects the role start-up to the concrete network, provider and gateway code.
 * linked_node_options supplies the functions a node start runs, and linked_role_entries supplies
 * the two role entry points. For the gateway, the RoleContext and GatewaySettings are moved field
 * by field into one GatewayConfig before serving begins. For the provider, credit rows flow back
 * through a callback into the economy cell shared with the status endpoint.
 */
#include "agent/src/main/role_links.hpp"

#include "agent/src/consumer/economy.hpp"
#include "agent/src/gateway/server.hpp"
#include "agent/src/provider/runner.hpp"
#include "network/src/event_loop/driver.hpp"
#include "network/src/swarm/build.hpp"
#include "network/src/swarm/node_behaviour.hpp"

namespace agent::cli {

network::NodeStartOptions linked_node_options() {
  network::NodeStartOptions o;
  o.build = network::build_swarm;
  o.run_loop = [](network::EventLoopInputs in) {
    return network::event_loop::run_event_loop<network::NodeBehaviour>(std::move(in));
  };
  return o;
}

namespace {

gateway::AupPolicy aup_policy(const AupArgs& a) {
  gateway::AupPolicy p;
  p.deny_terms = a.aup_deny;
  p.max_messages = a.aup_max_messages;
  p.max_prompt_chars = a.aup_max_prompt_chars;
  p.max_completion_tokens = a.aup_max_completion_tokens;
  return p;
}

// Takes both arguments by value because it empties them: strings, keys and shared pointers are
// moved out, so a caller must first copy whatever it still needs.
gateway::GatewayConfig gateway_config(RoleContext ctx, GatewaySettings s) {
  gateway::GatewayConfig c;
  c.node = std::move(ctx.node);
  c.economy = std::move(ctx.economy);
  c.agent_metrics = std::move(ctx.metrics);
  c.api_key = std::move(s.api_key);
  c.store = std::move(s.ledger);
  c.aup = aup_policy(s.aup);
  c.rate_limit.rps = s.rate_limit.rate_limit_rps;
  c.rate_limit.burst = s.rate_limit.rate_limit_burst;
  c.rate_limit.max_tracked = s.rate_limit.rate_limit_max_tracked;
  c.rate_limit.max_inflight = s.rate_limit.rate_limit_max_inflight;
  c.trusted_proxy = s.rate_limit.trusted_proxy;
  for (auto& m : s.byok_anthropic_models) c.byok.models.emplace(std::move(m), ByokService::Anthropic);
  for (auto& m : s.byok_gemini_models) c.byok.models.emplace(std::move(m), ByokService::Gemini);
  c.byok.anthropic_key = std::move(s.anthropic_key);
  c.byok.gemini_key = std::move(s.gemini_key);
  c.byok.anthropic_url = std::move(s.anthropic_url);
  c.byok.gemini_url = std::move(s.gemini_url);
  c.embeddings.base_url = std::move(s.embedding_url);
  c.embeddings.key = std::move(s.embedding_key);
  c.embeddings.models.insert(s.byok_embedding_models.begin(), s.byok_embedding_models.end());
  c.self_provider = std::move(s.self_provider);
  c.options.allowed_hosts = std::move(s.allowed_hosts);
  c.cards_file = std::move(s.cards_file);
  if (s.swarms_dir) c.swarms = consumer::swarm_credentials_new(*s.swarms_dir);
  // Clients get half of what the swarm's limits leave of the open-file
  // limit; the other half is for engine calls, the ledger and the status endpoint.
  const std::uint64_t fds = network::open_file_limit();
  const std::uint64_t swarm = network::node_connection_descriptors(network::node_connection_limits(fds));
  // The comparison guards the unsigned subtraction, which would wrap to a huge number when the
  // swarm's share exceeds the limit. With a limit of 1024 and 600 for the swarm, clients is (1024
  // - 600) / 2 = 212; with 600 and 700 it is 0.
  const std::uint64_t clients = fds > swarm ? (fds - swarm) / 2 : 0;
  // The result stays between 16 and the preset max_connections, so a 0 from above still admits 16
  // clients. std::clamp needs the preset to be at least 16.
  c.options.max_connections = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(clients, 16, static_cast<std::uint64_t>(c.options.max_connections)));
  c.economy_tick = [](std::shared_ptr<consumer::ConsumerState> st, std::shared_ptr<status::EconomyCell> cell) {
    return consumer::gateway_ledger_tick(std::move(st), std::move(cell));
  };
  return c;
}

}  // namespace

RoleEntries linked_role_entries() {
  RoleEntries e;
  e.provide = [](RoleContext ctx, ProvideArgs args) -> base::Result<void, std::string> {
    provider::ProvideEnv env;
    env.metrics = ctx.metrics;
    // Each pass of the provider's credit rows becomes the process's economy snapshot.
    env.economy = [cell = ctx.economy](std::string_view role, std::vector<provider::CreditRow> rows) {
      status::EconomySnapshot snapshot;
      snapshot.role = std::string(role);
      for (auto& r : rows) {
        // The total is summed while the rows are converted: balances 5 and 7 publish a total of
        // 12.
        snapshot.total_credit += r.balance;
        snapshot.credit.push_back({r.rate_cap, std::move(r.libp2p_peer_id), r.balance});
      }
      cell->publish_economy_snapshot(std::move(snapshot));
    };
    return provider::run_provide(std::move(ctx.node), env, std::move(args));
  };
  e.serve = [](RoleContext ctx, GatewaySettings settings,
               GatewayListening listening) -> boost::asio::awaitable<base::Result<void, std::string>> {
    // Copied out first: settings is moved into gateway_config in the same call, and the order in
    // which arguments are evaluated is not fixed.
    std::string bind = settings.bind;
    co_return co_await gateway::gateway_serve(std::move(bind), gateway_config(std::move(ctx), std::move(settings)),
                                              std::move(listening));
  };
  return e;
}

}  // namespace agent::cli
