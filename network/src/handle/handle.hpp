#pragma once
// NodeHandle: the only way into the node from other threads.
//
// Every operation sends one SwarmCommand on the node's bounded command
// channel (256 entries; a full channel makes the sender wait) and, when the
// command has an answer, waits on its one-shot reply. An operation with a
// time-out returns at its deadline whether the time went to waiting for room
// in the channel or to waiting for the reply. The blocking forms are for
// plain threads (provider, status endpoint); the async_ forms are for
// coroutines on another io_context (gateway, consumer) and never block a
// thread: a full channel wakes them when it has room again. They must run on
// a strand or a one-thread executor (see OneShotReceiver::async_wait). Proxy
// forwards carry their deadline to the node: the caller stops waiting at the
// deadline, the node forgets the request, no thread is started.
//
// Copies are cheap and share everything; each copy is another producer of
// the command channel, and the node's event loop ends once every copy is gone.
// Thread-safe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "network/src/event_loop/proxy_queue.hpp"
#include "network/src/handle/channel.hpp"
#include "network/src/handle/command.hpp"
#include "network/src/identity/identity.hpp"

namespace network {

using CommandSender = ChannelSender<SwarmCommand>;
using CommandReceiver = ChannelReceiver<SwarmCommand>;

inline constexpr const char* kLoopNotRunning = "swarm event loop not running";
inline constexpr const char* kReplyDropped = "swarm dropped reply channel";
inline constexpr const char* kRespondNotRunning = "swarm not running";

// Whatever keeps the node thread alive; released (detached) with the last
// handle unless its owner joined it (node_shutdown).
struct NodeThread {
  virtual ~NodeThread() = default;
  // Waits until the node thread has ended. Only once the event loop is
  // ending (Shutdown served, or the command channel closed); a no-op after
  // the first call and on the node thread itself.
  virtual void join() {}
};

struct NodeHandle {
  std::string libp2p_peer_id;      // base58
  std::string velthorne_peer_id;   // the identity file's peer_id
  std::string public_key_hex;      // 64 lower-case hex digits
  CommandSender commands;
  std::shared_ptr<SharedProxyQueue> proxy_queue;
  std::shared_ptr<NodeThread> thread;
  std::shared_ptr<std::atomic<std::uint64_t>> network_generation;
  IdentityPtr identity;            // key pair; secret wiped with the last reference
};

// "30s", "1500ms", "1.25s": how time-outs read in error texts.
std::string format_duration(std::chrono::nanoseconds d);
// "proxy_forward timed out after {}".
std::string proxy_timeout_text(std::chrono::nanoseconds d);

// --- blocking operations (never from a thread that drives an io_context) ---
UnitResult node_announce(const NodeHandle& h, protocol::PeerRecord record);
CandidatesResult node_discover_providers(const NodeHandle& h, std::string model_id);
UnitResult node_withdraw_model(const NodeHandle& h, std::string model_id);
base::Result<void, std::string> node_forget_discovery(const NodeHandle& h, std::string model_id);
CandidatesResult node_query_registry(const NodeHandle& h, std::string model_id);
base::Result<NetworkStatusRecord, std::string> node_network_status(const CommandSender& tx);
base::Result<std::vector<std::string>, std::string> node_list_network_models(const NodeHandle& h);
// Waits at most `timeout` (a time-out too large for the clock waits without limit).
BytesResult node_proxy_forward_timeout(const CommandSender& tx, std::string peer_id, base::Bytes payload,
                                       std::chrono::nanoseconds timeout);
// Fire and forget: success once the command is queued; "swarm not running" when the node is gone.
UnitResult node_proxy_respond(const NodeHandle& h, std::string request_id, base::Bytes payload);

// Stops the node for good and waits for its thread: the Shutdown command
// (the withdrawals and the departure go out during its short drain), then
// the join, so nothing of the node runs once this returns. A node that is
// already gone is fine. When the node does not acknowledge within `timeout`
// the error "swarm shutdown timed out after {}" and the thread is left to
// run (detached with the last handle). Other copies of the handle then get
// "swarm event loop not running".
base::Result<void, std::string> node_shutdown(const NodeHandle& h,
                                              std::chrono::nanoseconds timeout = std::chrono::seconds(10));

// node_shutdown when the scope ends: for the code that started the node.
class NodeShutdownAtExit {
 public:
  explicit NodeShutdownAtExit(NodeHandle h) : h_(std::move(h)) {}
  ~NodeShutdownAtExit() { (void)node_shutdown(h_); }
  NodeShutdownAtExit(const NodeShutdownAtExit&) = delete;
  NodeShutdownAtExit& operator=(const NodeShutdownAtExit&) = delete;

 private:
  NodeHandle h_;
};

// --- coroutine operations: wait on `ex` without blocking a thread ---
boost::asio::awaitable<BytesResult> async_node_proxy_forward_timeout(const CommandSender& tx,
                                                                     boost::asio::any_io_executor ex,
                                                                     std::string peer_id, base::Bytes payload,
                                                                     std::chrono::nanoseconds timeout);
boost::asio::awaitable<CandidatesResult> async_node_discover_providers(const CommandSender& tx,
                                                                       boost::asio::any_io_executor ex,
                                                                       std::string model_id);
boost::asio::awaitable<CandidatesResult> async_node_query_registry(const CommandSender& tx,
                                                                   boost::asio::any_io_executor ex,
                                                                   std::string model_id);
boost::asio::awaitable<base::Result<void, std::string>> async_node_forget_discovery(
    const CommandSender& tx, boost::asio::any_io_executor ex, std::string model_id);
boost::asio::awaitable<base::Result<std::vector<std::string>, std::string>> async_node_list_network_models(
    const CommandSender& tx, boost::asio::any_io_executor ex);
// The served models in ascending id order, with their providers and the
// order in which this node came to know them.
boost::asio::awaitable<base::Result<std::vector<ServedModel>, std::string>> async_node_list_served_models(
    const CommandSender& tx, boost::asio::any_io_executor ex);
// With a time-out the wait ends there with "network status timed out after {}"
// (the status endpoint must not hold a connection on a stalled node).
boost::asio::awaitable<base::Result<NetworkStatusRecord, std::string>> async_node_network_status(
    const CommandSender& tx, boost::asio::any_io_executor ex,
    std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());

}  // namespace network
