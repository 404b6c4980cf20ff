#pragma once
// p2p-peer is built from features. Each feature lives in its own file, owns
// its flags, adds transports and behaviours to the node, sees every swarm
// event and runs its own steps in listen or dial mode. Features register
// themselves with a static Registrar; they run in registration order by rank.
//
// Output: one JSON object per line on stdout (print). fail() prints
// {"event":"error","message":...} and exits 1.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/composed.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/signal.hpp"

namespace p2p::peer_tool {

using nlohmann::json;

void print(const json& j);
[[noreturn]] void finish(int code);
[[noreturn]] void fail(const std::string& message);

enum class Mode { kListen, kDial };

class EventHub;

struct Node {
  boost::asio::any_io_executor ex;
  Mode mode = Mode::kListen;
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
  std::unique_ptr<swarm::Swarm> swarm;
  // Behaviour events arrive as ComposedEvent; child_event() reads them by
  // child name and type.
  // Dial mode: the target and the connected peer once established.
  std::optional<Multiaddr> target;
  std::optional<PeerId> peer;
  // Notified after every swarm event has been handed to every feature, so a
  // step can co_await it and re-check its own state.
  std::unique_ptr<Signal> changed;
};

class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string_view name() const = 0;
  // args[0] is a flag of the current mode; returns how many entries it took
  // (flag and values), 0 when the flag is not this feature's. On a bad value
  // set `error` and return -1.
  virtual int parse(Mode, std::span<const std::string> args, std::string& error) = 0;
  // Called once after parsing, before the swarm exists.
  virtual void add_transports(Node&, std::vector<std::unique_ptr<Transport>>&) {}
  virtual void add_behaviours(Node&, std::vector<std::unique_ptr<swarm::Behaviour>>&) {}
  // Called once the swarm exists (e.g. to keep a pointer to a behaviour via
  // swarm->behaviour()).
  virtual void on_swarm(Node&) {}
  // Every swarm event, in order, in both modes.
  virtual void on_event(Node&, const swarm::SwarmEvent&) {}
  // Listen mode: started after the listeners are up; may run forever.
  virtual boost::asio::awaitable<void> run_listen(Node&) { co_return; }
  // Dial mode: after the connection to the target is established and
  // identified; steps run one after the other, in rank order. fail() on error.
  virtual boost::asio::awaitable<void> run_dial(Node&) { co_return; }
  // Dial mode: whether this feature still needs the process to stay up after
  // every run_dial returned (e.g. waiting for events); the tool exits 0 when
  // none does.
  virtual bool keeps_running() const { return false; }
};

using Factory = std::function<std::unique_ptr<Feature>()>;

struct Registrar {
  // Lower rank runs first; the core feature (identify, ping, echo) is 0.
  Registrar(int rank, Factory f);
};

std::vector<std::unique_ptr<Feature>> make_features();

// The event of type E that the child called `child` reported, or null.
template <typename E>
const E* child_event(const swarm::SwarmEvent& e, std::string_view child) {
  auto* ce = swarm::behaviour_event<swarm::ComposedBehaviour>(e);
  return ce && ce->name == child ? ce->as<E>() : nullptr;
}

// Waits until pred() holds, re-checking after every swarm event; false on
// time-out.
boost::asio::awaitable<bool> wait_until(Node& node, std::function<bool()> pred, std::chrono::milliseconds timeout);

std::optional<std::uint64_t> parse_number(const std::string& s);

}  // namespace p2p::peer_tool
