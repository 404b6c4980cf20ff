#include "agent/src/main/role_links.hpp"

namespace agent::cli {

network::NodeStartOptions linked_node_options() {
  // No swarm builder or event loop is linked yet: start_node refuses with
  // "node start-up needs a swarm builder and an event loop".
  return {};
}

RoleEntries linked_role_entries() {
  // Empty entries: the start-up reports "the provider role is not part of
  // this build" / "the gateway is not part of this build".
  return {};
}

}  // namespace agent::cli
