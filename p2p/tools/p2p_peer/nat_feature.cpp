// NAT features of p2p-peer (listen mode):
//   --autonat-server MULTIADDR   ask this AutoNAT v2 server (repeatable) to
//                                test our candidate addresses: public listen
//                                addresses, the addresses peers observe us at
//                                (identify) and UPnP external addresses
//   --upnp                       map our listen ports on the UPnP gateway;
//                                SIGINT/SIGTERM remove the mappings, then exit
// Events, one JSON object a line:
//   {"event":"autonat_candidate","addr"}
//   {"event":"autonat_confirmed"|"autonat_rejected","addr","server"}
//   {"event":"autonat_probe_failed","addr","server","error"}
//   {"event":"upnp_new_external_addr","addr","listen_addr"}
//   {"event":"upnp_expired_external_addr","addr"}
//   {"event":"upnp_gateway_not_found","reason"}
//   {"event":"upnp_non_routable_gateway","external_ip"}
//   {"event":"upnp_mapping_failed","listen_addr","error"}
//   {"event":"upnp_shutdown"}   mappings removed, exiting
#include <csignal>

#include "p2p/autonat/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/tools/p2p_peer/feature.hpp"
#include "p2p/upnp/behaviour.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace p2p::peer_tool {
namespace {

// All alternatives carry addr and server, so those are filled in first and the branches add only
// what differs. The last branch takes whatever is left and needs an error member, so an
// alternative without one fails to compile.
json autonat_json(const autonat::Event& e) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        json j{{"addr", v.addr.to_string()}, {"server", v.server.to_string()}};
        if constexpr (std::is_same_v<T, autonat::client_event::AddressConfirmed>) {
          j["event"] = "autonat_confirmed";
        } else if constexpr (std::is_same_v<T, autonat::client_event::AddressRejected>) {
          j["event"] = "autonat_rejected";
        } else {
          j["event"] = "autonat_probe_failed";
          j["error"] = autonat::to_string(v.error);
        }
        return j;
      },
      e);
}

json upnp_json(const upnp::Event& e) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, upnp::event::NewExternalAddr>)
          return {{"event", "upnp_new_external_addr"}, {"addr", v.addr.to_string()},
                  {"listen_addr", v.listen_addr.to_string()}};
        else if constexpr (std::is_same_v<T, upnp::event::ExpiredExternalAddr>)
          return {{"event", "upnp_expired_external_addr"}, {"addr", v.addr.to_string()}};
        else if constexpr (std::is_same_v<T, upnp::event::GatewayNotFound>)
          return {{"event", "upnp_gateway_not_found"}, {"reason", v.reason}};
        else if constexpr (std::is_same_v<T, upnp::event::NonRoutableGateway>)
          return {{"event", "upnp_non_routable_gateway"}, {"external_ip", v.external_ip}};
        else
          return {{"event", "upnp_mapping_failed"}, {"listen_addr", v.listen_addr.to_string()}, {"error", v.error}};
      },
      e);
}

// parse() only records the flags; add_behaviours() then creates just the behaviours they ask for.
// on_event() reports their events and feeds addresses from UPnP and identify to AutoNAT, while
// run_listen() contacts the servers and handles the orderly UPnP exit.
class NatFeature : public Feature {
 public:
  std::string_view name() const override { return "nat"; }

  int parse(Mode mode, std::span<const std::string> args, std::string& error) override {
    // With no flag taken in dial mode, neither behaviour is created there and both pointers stay
    // null.
    if (mode != Mode::kListen) return 0;
    if (args[0] == "--upnp") {
      upnp_on_ = true;
      return 1;
    }
    if (args[0] == "--autonat-server" && args.size() > 1) {
      auto a = Multiaddr::parse(args[1]);
      // The peer id is required here because run_listen() dereferences it without checking again.
      if (!a || !a->peer_id()) {
        error = "--autonat-server: need a multiaddr ending in /p2p/PEER: " + args[1];
        return -1;
      }
      servers_.push_back(*a);
      return 2;
    }
    return 0;
  }

  void add_behaviours(Node&, std::vector<std::unique_ptr<swarm::Behaviour>>& out) override {
    if (!servers_.empty()) {
      auto b = std::make_unique<autonat::Behaviour>();
      // The pointer is taken before ownership moves into the list. Moving a unique_ptr leaves the
      // object where it is, so the pointer holds for as long as the new owner keeps the behaviour.
      autonat_ = b.get();
      out.push_back(std::move(b));
    }
    if (upnp_on_) {
      auto b = std::make_unique<upnp::Behaviour>();
      upnp_ = b.get();
      out.push_back(std::move(b));
    }
  }

  void on_event(Node&, const swarm::SwarmEvent& e) override {
    if (auto* ae = child_event<autonat::Event>(e, "autonat")) {
      print(autonat_json(*ae));
    } else if (auto* ev = child_event<upnp::Event>(e, "upnp")) {
      print(upnp_json(*ev));
      // A mapped address becomes an AutoNAT candidate and an expired one is withdrawn. autonat_ is
      // null when only --upnp was given, hence the check here and the one in candidate().
      if (auto* n = std::get_if<upnp::event::NewExternalAddr>(ev)) candidate(n->addr);
      else if (auto* x = std::get_if<upnp::event::ExpiredExternalAddr>(ev); x && autonat_) autonat_->remove_candidate(x->addr);
    } else if (auto* ie = child_event<identify::Event>(e, "identify")) {
      // Where a peer sees us: with port reuse, the address a NAT maps our
      // listen port to.
      const identify::Info* info = nullptr;
      // Both a first identify message and a later push may carry the observed address; for other
      // identify events info stays null and nothing is offered.
      if (auto* r = std::get_if<identify::event::Received>(ie)) info = &r->info;
      else if (auto* p = std::get_if<identify::event::Pushed>(ie)) info = &p->info;
      if (info && info->observed_addr) candidate(*info->observed_addr);
    }
  }

  asio::awaitable<void> run_listen(Node& n) override {
    for (const auto& s : servers_) {
      // autonat_ is not null inside this loop: add_behaviours() creates it whenever servers_ has
      // an entry.
      autonat_->add_server(*s.peer_id());
      // The server's address is split: the peer id goes in its own field and the address list gets
      // the rest.
      n.swarm->dial({s.peer_id(), {s.without_peer_id()}});
    }
    // Without UPnP there are no mappings to remove, so no signal handler is installed here and
    // SIGINT or SIGTERM keep their default effect.
    if (!upnp_) co_return;
    asio::signal_set signals(n.ex, SIGINT, SIGTERM);
    boost::system::error_code ec;
    co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Gateway calls can hang on a dead router: bounded.
    auto deadline = std::make_shared<asio::steady_timer>(n.ex, 15s);
    // Cancelling the timer runs this handler with an error code, so fail() is reached only when
    // the full 15 seconds pass, giving exit code 1 instead of 0.
    deadline->async_wait([](boost::system::error_code e) {
      if (!e) fail("upnp: mappings not removed in time");
    });
    // The callback holds the timer too: this coroutine may end before the mappings are gone, and
    // without that reference the timer would be destroyed and the bound lost.
    upnp_->shutdown([deadline] {
      deadline->cancel();
      print({{"event", "upnp_shutdown"}});
      finish(0);
    });
  }

 private:
  void candidate(const Multiaddr& a) {
    // Does nothing without AutoNAT; the event is printed only when add_candidate() returns true.
    if (autonat_ && autonat_->add_candidate(a))
      print({{"event", "autonat_candidate"}, {"addr", a.without_peer_id().to_string()}});
  }

  std::vector<Multiaddr> servers_;
  bool upnp_on_ = false;
  // Non-owning; null means the behaviour was not enabled.
  autonat::Behaviour* autonat_ = nullptr;
  upnp::Behaviour* upnp_ = nullptr;
};

// Rank 30 places it after the relay feature, which has 20.
const Registrar kNat(30, [] { return std::make_unique<NatFeature>(); });

}  // namespace
}  // namespace p2p::peer_tool
