// The node's event loop over its own composition.
#include "network/src/event_loop/driver.hpp"
#include "network/src/swarm/node_behaviour.hpp"

namespace network {

boost::asio::awaitable<void> run_event_loop(EventLoopInputs inputs) {
  return event_loop::run_event_loop<NodeBehaviour>(std::move(inputs), event_loop::EventLoopSettings{});
}

}  // namespace network
