#include "agent/src/main/role_links.hpp"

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
  // Empty entries: the start-up reports "the provider role is not part of
  // this build" / "the gateway is not part of this build".
  return {};
}

}  // namespace agent::cli
