/*
 * Starts a node on a POSIX thread of its own and blocks until that thread says whether its swarm
 * was built. spawn_node packs everything the thread needs into one heap-allocated StartState and
 * gives it away through pthread_create; run_node then moves most of it on into the event loop. A
 * one-shot channel carries the verdict back, and a sender destroyed unanswered counts as a failed
 * start. Afterwards the two sides share the proxy queue and the generation counter, and the caller
 * sends commands to the thread's receiver.
 */
#include "network/src/node/start.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <mutex>

#include "base/log.hpp"
#include "network/src/handle/oneshot.hpp"
#include "network/src/swarm/protocols.hpp"

namespace network {
namespace {

// Spawned threads get the same stack whatever the process limit says:
// coroutine frames live on the heap, so the node needs little.
constexpr std::size_t kNodeThreadStack = 2 * 1024 * 1024;

auto log() { return base::logger("velthorne_network::node"); }

// Success, or the failure text the node thread reports before any event loop runs.
using StartupReport = base::Result<void, std::string>;

// Filled by position in spawn_node, so the member order here and the initialiser there must change
// together.
struct StartState {
  OneShotSender<StartupReport> report;
  IdentityPtr identity;
  DerivedConfig derived;
  bool peer_relay = false;
  bool connection_reversal = false;
  proxy::InboundBudgetSettings inbound_budget;
  CommandReceiver commands;
  std::shared_ptr<SharedProxyQueue> proxy_queue;
  std::shared_ptr<std::atomic<std::uint64_t>> network_generation;
  SwarmBuilder build;
  EventLoopRunner run_loop;
  std::function<void()> on_thread_exit;
};

class PosixNodeThread final : public NodeThread {
 public:
  explicit PosixNodeThread(pthread_t t) : t_(t) {}
  ~PosixNodeThread() override {
    if (!joined_) pthread_detach(t_);
  }
  void join() override {
    std::lock_guard<std::mutex> lock(mu_);
    // pthread_join is allowed once per thread, and a thread cannot wait for itself. The self case
    // leaves joined_ false, so the destructor still detaches.
    if (joined_ || pthread_equal(pthread_self(), t_)) return;
    pthread_join(t_, nullptr);
    joined_ = true;
  }

 private:
  pthread_t t_;
  std::mutex mu_;
  bool joined_ = false;
};

struct SpawnedNode {
  CommandSender commands;
  std::shared_ptr<SharedProxyQueue> proxy_queue;
  std::shared_ptr<NodeThread> thread;
  std::shared_ptr<std::atomic<std::uint64_t>> network_generation;
};

boost::asio::awaitable<void> run_node(StartState& st) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The listen addresses and bootstrap peers are copied here, because the peers are needed again
  // for EventLoopInputs below.
  SwarmSettings settings{st.derived.listen, st.derived.bootstrap_peers, std::string(swarm::kIdentifyProtocolVersion), st.peer_relay,
                         st.inbound_budget};
  auto built = st.build(ex, *st.identity, std::move(settings));
  if (!built) {
    st.report.send(base::err("build_swarm: " + built.error()));
    co_return;
  }
  // Sent before the event loop starts: spawn_node is blocked on it, and the loop may run for the
  // node's whole life.
  st.report.send(StartupReport{});
  EventLoopInputs in{std::move(*built),
                     std::move(st.derived.bootstrap_peers),
                     std::move(st.derived.routing_cache_path),
                     std::move(st.derived.pcp),
                     std::move(st.commands),
                     std::move(st.proxy_queue),
                     std::move(st.network_generation),
                     std::move(st.identity),
                     st.connection_reversal,
                     st.peer_relay};
  co_await st.run_loop(std::move(in));
}

void node_thread_main(std::unique_ptr<StartState> st) {
  pthread_setname_np(pthread_self(), kNodeThreadName);
  // Taken out first, because st is destroyed before the hook runs at the end.
  auto on_exit = std::move(st->on_thread_exit);
  {
    // The optional lets construction fail inside the try while the context lives to the end of
    // this block, so it is gone before on_exit runs.
    std::optional<boost::asio::io_context> ioc;
    try {
      ioc.emplace(1);
    } catch (const std::exception& e) {
      // Without a runtime the report sender goes unanswered: the caller sees
      // the thread die during start-up.
      log()->error("node runtime could not be created: {}", e.what());
      st.reset();
    }
    if (ioc) {
      // run_node decides the thread's life; other tasks still pending when it
      // completes (listeners, per-connection work) end with the io_context.
      boost::asio::co_spawn(
          *ioc, [&st]() -> boost::asio::awaitable<void> { co_await run_node(*st); },
          [&ioc](std::exception_ptr) { ioc->stop(); });
      // Returns once run_node has finished, by return or by exception: the completion handler
      // stops the context in both cases. st must stay alive until then, since run_node works on it
      // by reference.
      ioc->run();
      log()->info("P2P event loop exited");
      st.reset();
    }
  }
  if (on_exit) on_exit();
}

void* node_thread_entry(void* arg) {
  node_thread_main(std::unique_ptr<StartState>(static_cast<StartState*>(arg)));
  return nullptr;
}

base::Result<SpawnedNode, std::string> spawn_node(const NodeConfig& config, NodeStartOptions options) {
  auto identity = load_or_create_identity(config.identity_path);
  if (!identity) return base::err("identity: " + identity.error().message);
  log()->info("P2P node starting libp2p_peer_id={} velthorne_peer_id={}", (*identity)->peer_id.to_string(),
              (*identity)->velthorne_peer_id);
  auto derived = derive_config(config);
  if (!derived) return base::err(std::move(derived).error());

  auto [tx, rx] = bounded_channel<SwarmCommand>(kCommandChannelCapacity);
  auto queue = std::make_shared<SharedProxyQueue>(config.proxy_queue);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [report_tx, report_rx] = oneshot<StartupReport>();

  auto st = std::make_unique<StartState>(StartState{std::move(report_tx), std::move(*identity), std::move(*derived),
                                                    config.peer_relay, config.connection_reversal, config.inbound_budget,
                                                    std::move(rx), queue,
                                                    generation, std::move(options.build), std::move(options.run_loop),
                                                    std::move(options.on_thread_exit)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kNodeThreadStack);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, node_thread_entry, st.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno. On this path st still owns the
  // state and frees it.
  if (rc != 0) return base::err("thread spawn: " + std::string(std::strerror(rc)));
  // release() only forgets the pointer, which matters because the running thread may have
  // destroyed the object already.
  st.release();  // the thread owns it now
  // Wrapped before the wait, so both error returns below detach the thread; they do not join it,
  // and on_thread_exit may still run after them.
  auto thread = std::make_shared<PosixNodeThread>(t);

  auto outcome = report_rx.wait();
  if (outcome.status != WaitStatus::kValue) return base::err("background thread died during startup");
  if (!*outcome.value) return base::err("startup failed: " + outcome.value->error());
  return SpawnedNode{std::move(tx), std::move(queue), std::move(thread), std::move(generation)};
}

}  // namespace

base::Result<DerivedConfig, std::string> derive_config(const NodeConfig& config) {
  DerivedConfig d;
  auto listen = parse_listen_addrs(config.listen);
  if (!listen) return base::err(std::move(listen).error());
  d.listen = std::move(*listen);
  auto boot = parse_bootstrap_peers(config.bootstrap);
  if (!boot) return base::err(std::move(boot).error());
  d.bootstrap_peers = std::move(*boot);
  if (config.pcp_gateway) {
    if (auto ok = check_pcp_gateway(*config.pcp_gateway); !ok) return base::err(std::move(ok).error());
    // Reads d.listen, so the listen addresses must be parsed first.
    d.pcp = PcpSettings{*config.pcp_gateway, pcp_pinholes(d.listen)};
  }
  d.routing_cache_path = routing_cache_path(config.identity_path);
  return d;
}

base::Result<NodeHandle, std::string> start_node(NodeConfig config, NodeStartOptions options) {
  // Calling an empty std::function throws, and here that would happen on the node thread.
  // on_thread_exit may stay empty, as it is tested before its call.
  if (!options.build || !options.run_loop) return base::err("node start-up needs a swarm builder and an event loop");
  auto identity = load_or_create_identity(config.identity_path);
  if (!identity) return base::err("identity: " + identity.error().message);
  const auto& id = **identity;
  auto spawned = spawn_node(config, std::move(options));
  if (!spawned) return base::err(std::move(spawned).error());
  // Braced initialisers are evaluated left to right, so the strings are read through id before the
  // last one moves identity away.
  return NodeHandle{id.peer_id.to_string(),
                    id.velthorne_peer_id,
                    id.public_key_hex(),
                    std::move(spawned->commands),
                    std::move(spawned->proxy_queue),
                    std::move(spawned->thread),
                    std::move(spawned->network_generation),
                    std::move(*identity)};
}

}  // namespace network
