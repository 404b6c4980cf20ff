#pragma once
// mDNS peer discovery without I/O: answers "_p2p._udp.local" PTR queries
// with our addresses, asks every `query_interval`, and keeps what others
// announce until their record's TTL runs out. The driver owns the multicast
// sockets (one per IPv4 interface) and feeds datagrams in; the clock is
// passed in. Single-threaded.
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/core/event_queue.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/mdns/codec.hpp"

namespace p2p::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct Settings {
  std::chrono::milliseconds query_interval{300'000};
  std::chrono::milliseconds ttl{360'000};
  bool enable_ipv6 = false;
};

namespace out {
struct SendPacket { base::Bytes packet; };  // to 224.0.0.251:5353 on every interface
}  // namespace out
using Output = std::variant<out::SendPacket>;

namespace event {
struct Discovered { PeerId peer; std::vector<Multiaddr> addrs; };
struct Expired { PeerId peer; std::vector<Multiaddr> addrs; };
}  // namespace event
using Event = std::variant<event::Discovered, event::Expired>;

// A random lower-case alphanumeric label of 32 characters: unique, and never
// too long for a DNS label (a peer id could be).
std::string random_peer_name();

class Core {
 public:
  Core(PeerId local, std::string peer_name, Settings s, TimePoint now);

  void set_listen_addrs(std::vector<Multiaddr> addrs) { addrs_ = std::move(addrs); }
  // A datagram from the network; malformed ones are dropped (logged).
  void on_packet(base::BytesView packet, TimePoint now);
  // Asks at once (start-up, an interface came up).
  void query_now(TimePoint now);
  void on_timer(TimePoint now);
  std::optional<TimePoint> next_deadline() const;
  std::optional<Output> take_output();
  std::optional<Event> take_event();

  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> discovered() const;
  std::size_t dropped() const { return dropped_; }

 private:
  struct Known {
    Multiaddr addr;
    TimePoint expires;
  };
  void respond();
  void learn(const Packet& p, TimePoint now);

  PeerId local_;
  std::string name_;
  Settings s_;
  std::vector<Multiaddr> addrs_;
  TimePoint next_query_;
  std::map<PeerId, std::vector<Known>> peers_;
  EventQueue<Output> outputs_;
  EventQueue<Event> events_;
  std::size_t dropped_ = 0;
};

}  // namespace p2p::mdns
