// start_node with the node's own swarm builder and event loop, in a file of
// its own: programs that start nodes with other parts (tests, tools) do not
// pull in the event loop.
#include "network/src/node/start.hpp"

namespace network {

base::Result<NodeHandle, std::string> start_node(NodeConfig config) {
  return start_node(std::move(config), NodeStartOptions{build_swarm, run_event_loop, {}});
}

}  // namespace network
