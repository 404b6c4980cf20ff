#pragma once
// UPnP IGD on the swarm ("upnp"): runs UpnpCore against a Gateway. The
// gateway search starts when the behaviour is attached; each listen address
// that faces the gateway gets a mapping of its port (TCP or UDP), renewed at
// half its lease. Gateway calls block, so they run one at a time on a worker
// thread of the behaviour's own; their outcomes are posted back to the
// swarm's io_context, which is the only thread that touches the core.
// Events (upnp::Event) leave as GenerateEvent.
//
// shutdown(done) deletes every mapping and then calls `done` on the
// io_context; destroying the behaviour without it leaves the mappings to
// expire with their lease.
#include <functional>
#include <memory>

#include "p2p/core/task_scope.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/upnp/core.hpp"

namespace boost::asio {
class thread_pool;
}

namespace p2p::upnp {

class Behaviour : public swarm::Behaviour {
 public:
  using Event = ::p2p::upnp::Event;  // what it reports through GenerateEvent

  // `gateway` null: miniupnpc with Settings::search_timeout.
  explicit Behaviour(Settings s = {}, std::unique_ptr<Gateway> gateway = nullptr);
  ~Behaviour() override;
  std::string_view name() const override { return "upnp"; }
  void attach(swarm::Context& cx) override;
  void on_swarm_event(const swarm::FromSwarm& e) override;
  std::optional<swarm::ToSwarm> poll() override;

  void shutdown(std::function<void()> done);
  UpnpCore::State state() const { return core_.state(); }

 private:
  void drain();  // hands queued commands to the worker
  boost::asio::awaitable<void> ticker();

  UpnpCore core_;
  std::unique_ptr<Gateway> gateway_;  // used on the worker thread only
  std::unique_ptr<boost::asio::thread_pool> worker_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::upnp
