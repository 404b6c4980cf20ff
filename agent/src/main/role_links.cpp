#include "agent/src/main/role_links.hpp"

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
        snapshot.total_credit += r.balance;
        snapshot.credit.push_back({r.rate_cap, std::move(r.libp2p_peer_id), r.balance});
      }
      cell->publish_economy_snapshot(std::move(snapshot));
    };
    return provider::run_provide(std::move(ctx.node), env, std::move(args));
  };
  // No gateway is linked yet: the start-up reports "gateway on {}: the
  // gateway is not part of this build".
  return e;
}

}  // namespace agent::cli
