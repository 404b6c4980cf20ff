#pragma once
// Where the program's parts plug into the role start-up: the node's swarm
// builder and event loop, the provider runner and the gateway. Each is
// filled in by the module that owns it; until then the start-up reports
// the missing role as the command's error.
#include "agent/src/main/roles.hpp"
#include "network/src/node/start.hpp"

namespace agent::cli {

// The swarm builder and the event loop start_node runs on the node thread.
network::NodeStartOptions linked_node_options();

// The provider runner and the gateway.
RoleEntries linked_role_entries();

}  // namespace agent::cli
