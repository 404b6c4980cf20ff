#pragma once
// The event loop's driver: binds EventLoopCore to the node's swarm, the
// command channel, the PCP address channel and the clocks, on the node
// thread's io_context.
//
//   run_event_loop<Root>(inputs)  the node thread's event loop over a swarm
//                                 whose root behaviour is a Root
//                                 (a p2p::swarm::Composed<...>)
//   drive(swarm, commands, ...)   the same loop over any LoopSwarm (tests
//                                 script one)
//
// One iteration: results of off-thread work are handed to the core, then
// the loop head, then the select over the nine sources. A turn runs
// iterations back to back while something is ready (a bounded number), then
// lets the swarm's tasks run; with nothing ready the coroutine sleeps until
// a command, a PCP address or a swarm event is posted, or the core's next
// deadline (right after work, and while work keeps coming close together,
// it first keeps turning for `EventLoopSettings::idle_spin`). The routing-cache file and the IPv6
// probe run on one worker thread of the loop's own, so a slow disk or
// resolver never stalls the peers. Returns when every command sender is
// gone (or the core ends the loop), after releasing the loop's values, its
// state, the inputs and last the swarm. Never fails.
#include <memory>
#include <vector>

#include "base/asio.hpp"
#include "network/src/event_loop/action.hpp"
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/input.hpp"
#include "network/src/event_loop/settings.hpp"
#include "network/src/event_loop/swarm_port.hpp"
#include "network/src/handle/handle.hpp"
#include "network/src/node/start.hpp"

namespace network::event_loop {

// Runs the loop over `swarm` until it ends; see above. `swarm` outlives the call.
boost::asio::awaitable<void> drive(LoopSwarm& swarm, CommandReceiver commands, CoreInputs inputs,
                                   EventLoopSettings settings = {});

// The node's event loop (network::EventLoopRunner): the swarm's root must be a Root.
template <typename Root>
boost::asio::awaitable<void> run_event_loop(network::EventLoopInputs in, EventLoopSettings settings = {}) {
  auto swarm = std::move(in.swarm.swarm);
  CoreInputs core{std::move(in.bootstrap_peers), std::move(in.routing_cache_path), std::move(in.pcp),
                  std::move(in.proxy_queue),     std::move(in.network_generation), std::move(in.identity),
                  std::move(in.swarm.leech_lockouts), in.connection_reversal, in.peer_relay};
  Root* root = swarm ? swarm->template behaviour_as<Root>() : nullptr;
  if (!root) {
    log_unusable_swarm();
    co_return;
  }
  {
    auto port = std::make_unique<NodeSwarmPort<Root>>(*swarm, *root);
    co_await drive(*port, std::move(in.commands), std::move(core), std::move(settings));
  }
  // Last of all, the swarm: its connections and listeners close with it.
  swarm.reset();
}

}  // namespace network::event_loop
