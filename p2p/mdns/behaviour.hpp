#pragma once
// mDNS discovery as a swarm behaviour. One UDP socket on 0.0.0.0:5353
// (address reuse, multicast loop on) joined to 224.0.0.251 on every IPv4
// interface; a netlink route socket reports address changes, after which the
// interface list is read again, new interfaces joined and asked at once.
// Listen addresses on 0.0.0.0 are announced as each interface's address.
// io_context thread only.
#include <memory>
#include <set>

#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/mdns/core.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::mdns {

struct DriverSettings {
  Settings core;
  std::uint16_t port = 5353;  // tests may use another port
};

class Behaviour : public swarm::Behaviour {
 public:
  using Event = ::p2p::mdns::Event;  // what it reports through GenerateEvent

  // Opens the sockets; fails with the operating system's error text.
  static base::Result<std::unique_ptr<Behaviour>, base::Error> make(boost::asio::any_io_executor ex, PeerId local,
                                                                     DriverSettings s = {});
  ~Behaviour() override;
  std::string_view name() const override { return "mdns"; }
  void attach(swarm::Context& cx) override;
  void on_swarm_event(const swarm::FromSwarm& e) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& p) override;
  std::optional<swarm::ToSwarm> poll() override;

 private:
  struct Io;
  Behaviour(PeerId local, DriverSettings s, std::unique_ptr<Io> io);
  void kick();
  void pump();
  void refresh_interfaces();
  void update_addrs();
  boost::asio::awaitable<void> receive();
  boost::asio::awaitable<void> watch();

  DriverSettings s_;
  Core core_;
  std::unique_ptr<Io> io_;
  std::set<std::string> ifaces_;  // IPv4 interface addresses joined
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::mdns
