#pragma once
// Node start-up: turns a NodeConfig into a running node on its own thread
// ("velthorne-p2p") and hands back the NodeHandle.
//
// start_node loads the identity, parses the addresses, creates the command
// channel (256), the shared proxy queue and the network generation counter,
// starts the node thread and waits until that thread reports whether the
// swarm could be built. On the node thread one io_context runs run_node:
// build the swarm, report, then run the event loop until it returns (every
// command sender gone, or Shutdown). node_shutdown (handle.hpp) joins the
// thread; otherwise releasing the last handle closes the command channel and
// detaches it.
//
// The swarm builder and the event loop are injected (NodeStartOptions), so
// start-up can be exercised with stand-ins. Blocking; call from a plain thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "network/src/handle/handle.hpp"
#include "network/src/node/config.hpp"
#include "network/src/swarm/build.hpp"

namespace network {

inline constexpr const char* kNodeThreadName = "velthorne-p2p";

// Everything the event loop owns once the swarm is built, moved into it.
struct EventLoopInputs {
  BuiltSwarm swarm;                                 // the swarm and, when relaying, the lockout map
  std::vector<BootstrapPeer> bootstrap_peers;       // configuration order
  std::optional<std::filesystem::path> routing_cache_path;
  std::optional<PcpSettings> pcp;                   // present exactly when a PCP gateway is set
  CommandReceiver commands;                         // the only receiver of the command channel
  std::shared_ptr<SharedProxyQueue> proxy_queue;
  std::shared_ptr<std::atomic<std::uint64_t>> network_generation;
  IdentityPtr identity;                             // the key pair that signs the node's records
  bool connection_reversal = false;
  bool peer_relay = false;                          // the node relays for others
};

// The event loop: returns when the command channel is closed and drained,
// or after serving Shutdown. It never fails.
using EventLoopRunner = std::function<boost::asio::awaitable<void>(EventLoopInputs)>;

struct NodeStartOptions {
  SwarmBuilder build;
  EventLoopRunner run_loop;
  // Runs last on the node thread, after its io_context is gone (tests wait on it).
  std::function<void()> on_thread_exit;
};

// The values start-up derives from a configuration, in the order it checks
// them; the first bad text ends start-up with its error.
struct DerivedConfig {
  std::vector<p2p::Multiaddr> listen;
  std::vector<BootstrapPeer> bootstrap_peers;
  std::optional<PcpSettings> pcp;
  std::filesystem::path routing_cache_path;
};
base::Result<DerivedConfig, std::string> derive_config(const NodeConfig& config);

base::Result<NodeHandle, std::string> start_node(NodeConfig config, NodeStartOptions options);

// The event loop (network/src/event_loop) provides this one.
boost::asio::awaitable<void> run_event_loop(EventLoopInputs inputs);

// The node as it runs: build_swarm, then run_event_loop.
base::Result<NodeHandle, std::string> start_node(NodeConfig config);

}  // namespace network
