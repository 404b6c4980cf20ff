#pragma once
// Sans-I/O UPnP port mapping. Decides which gateway calls to make (search
// once, then map every listen port that faces the gateway, TCP and UDP,
// renew at half the lease, delete on expiry and on shutdown) and what they
// mean for our external addresses. Gateway calls leave as commands through
// take_command(); their outcomes come back through on_*_result, in the order
// the commands were taken (the driver runs them one at a time). Reads no
// clock. Not thread-safe.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/upnp/gateway.hpp"
#include "p2p/core/event_queue.hpp"

namespace p2p::upnp {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct Settings {
  std::chrono::seconds lease{3600};                 // asked for each mapping; renewed at half
  std::chrono::milliseconds search_timeout{2000};   // SSDP answers waited for
  std::string description = "libp2p";             // shown in the router's mapping table
};

namespace command {
struct Search {};
struct AddMapping {
  Protocol protocol;
  std::uint16_t external_port;
  std::string internal_client;
  std::uint16_t internal_port;
  std::chrono::seconds lease;
  std::string description;
};
struct DeleteMapping {
  Protocol protocol;
  std::uint16_t external_port;
};
}  // namespace command
using Command = std::variant<command::Search, command::AddMapping, command::DeleteMapping>;

namespace event {
struct NewExternalAddr { Multiaddr addr; Multiaddr listen_addr; };
struct ExpiredExternalAddr { Multiaddr addr; };
struct GatewayNotFound { std::string reason; };
// The gateway's own WAN address is private or otherwise not routable (a NAT
// behind a NAT): mappings on it would not make us reachable, so none is made.
struct NonRoutableGateway { std::string external_ip; };  // empty when the gateway hides it
struct MappingFailed { Multiaddr listen_addr; std::string error; };
}  // namespace event
using Event = std::variant<event::NewExternalAddr, event::ExpiredExternalAddr, event::GatewayNotFound,
                           event::NonRoutableGateway, event::MappingFailed>;

// Whether an IPv4 text is a unicast address usable on the public internet
// (not private, shared, loopback, link-local, documentation, benchmarking,
// multicast or reserved).
bool is_routable_ipv4(const std::string& ip);

class UpnpCore {
 public:
  explicit UpnpCore(Settings s = {}) : s_(std::move(s)) {}

  void start();  // queues the gateway search
  void on_search_result(base::Result<GatewayInfo, base::Error> r, Instant now);
  void on_add_result(Protocol p, std::uint16_t port, base::Status<base::Error> r, Instant now);
  void on_delete_result(Protocol, std::uint16_t, base::Status<base::Error>) {}  // nothing depends on it
  void on_new_listen_addr(const Multiaddr& a);
  void on_expired_listen_addr(const Multiaddr& a);
  void on_tick(Instant now);  // renewals due
  // Deletes every mapping; later listen addresses are ignored.
  void shutdown();

  std::optional<Command> take_command();
  std::optional<Event> take_event();
  std::optional<Instant> next_deadline() const;

  enum class State { kIdle, kSearching, kReady, kNoGateway, kNonRoutable, kShutdown };
  State state() const { return state_; }

 private:
  struct Mapping {
    Protocol protocol;
    std::uint16_t port;
    Multiaddr listen;
    Multiaddr external;
    bool active = false;     // the gateway holds it
    bool in_flight = false;  // an add is queued
    Instant renew_at{};
  };
  void consider(const Multiaddr& a);
  void request(Mapping& m);
  Mapping* find(Protocol p, std::uint16_t port);

  Settings s_;
  State state_ = State::kIdle;
  GatewayInfo gateway_;
  std::vector<Multiaddr> listen_;
  std::vector<Mapping> mappings_;
  std::deque<Command> commands_;
  EventQueue<Event> events_;
};

}  // namespace p2p::upnp
