#pragma once
// A stand-in for the node's event loop in role tests: a NodeHandle whose
// commands reach a handler the test supplies, on a thread of its own.
//
//   FakeNode node([](network::SwarmCommand c) { ... reply through the command's sender ... });
//   run_provider(node.handle());
//
// A command the handler lets go without replying wakes its caller with
// "swarm dropped reply channel", as the real loop would. pause() stops
// serving (commands pile up in the 256-entry channel); destruction closes the
// channel, so later calls fail with "swarm event loop not running".
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "network/src/handle/handle.hpp"

namespace network::testing {

class FakeNode {
 public:
  using Handler = std::function<void(SwarmCommand)>;

  explicit FakeNode(Handler handler, IdentityPtr identity = nullptr,
                    std::shared_ptr<SharedProxyQueue> queue = std::make_shared<SharedProxyQueue>());
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  const NodeHandle& handle() const { return handle_; }
  void pause(bool paused);
  // Ends the loop now: queued and later commands fail as on a stopped node.
  void stop();

 private:
  void run();

  Handler handler_;
  NodeHandle handle_;
  CommandReceiver rx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool paused_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace network::testing
