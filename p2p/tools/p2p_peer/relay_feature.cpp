// NAT traversal in p2p-peer: the relay client (always: circuit addresses can
// be dialled), the relay server and DCUtR.
//   listen flags: --relay-server, --relay-max-circuit-bytes N,
//                 --relay-max-reservations N, --reserve RELAY_MULTIADDR, --dcutr
//   dial flags:   --dcutr, --dcutr-listen MULTIADDR (where to listen so the hole
//                 punch leaves from a known port), --dcutr-echo-bytes N (after
//                 the upgrade: echo N bytes over the relayed connection, drop
//                 it, echo N bytes over the direct one; both timed)
// Events as JSON lines: "reservation", "relay_server", "dcutr", "dcutr_echo".
#include <map>
#include <set>

#include "p2p/dcutr/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/server_behaviour.hpp"
#include "p2p/tools/p2p_peer/feature.hpp"

namespace asio = boost::asio;

namespace p2p::peer_tool {
namespace {

json addrs_json(const std::vector<Multiaddr>& v) {
  // Starting from an explicit array makes an empty list print as [] and not null.
  json a = json::array();
  for (const auto& m : v) a.push_back(m.to_string());
  return a;
}

// The result has a "kind" but no "event" field; on_event() adds that before printing.
json server_json(const relay::ServerEvent& e) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        namespace se = relay::server_event;
        if constexpr (std::is_same_v<T, se::ReservationAccepted>)
          return {{"kind", "reservation_accepted"}, {"peer", v.peer.to_string()}, {"renewed", v.renewed}};
        else if constexpr (std::is_same_v<T, se::ReservationDenied>)
          return {{"kind", "reservation_denied"}, {"peer", v.peer.to_string()}, {"status", relay::to_string(v.status)}};
        else if constexpr (std::is_same_v<T, se::ReservationExpired>)
          return {{"kind", "reservation_expired"}, {"peer", v.peer.to_string()}};
        else if constexpr (std::is_same_v<T, se::CircuitAccepted>)
          return {{"kind", "circuit_accepted"}, {"id", v.id}, {"src", v.src.to_string()}, {"dst", v.dst.to_string()}};
        else if constexpr (std::is_same_v<T, se::CircuitDenied>)
          return {{"kind", "circuit_denied"},
                  {"src", v.src.to_string()},
                  {"dst", v.dst ? json(v.dst->to_string()) : json(nullptr)},
                  {"status", relay::to_string(v.status)}};
        else
          return {{"kind", "circuit_closed"}, {"id", v.id},           {"src", v.src.to_string()},
                  {"dst", v.dst.to_string()}, {"bytes", v.bytes},     {"reason", relay::to_string(v.reason)}};
      },
      e);
}

// Adds the relay client in both modes and, by flag, the relay server and DCUtR. In dial mode
// on_event() stores what happens to the connections and upgrades, and run_dial() waits on that
// stored state through wait_until(), so an event that arrives before the step looks for it is not
// missed.
class RelayFeature : public Feature {
 public:
  std::string_view name() const override { return "relay"; }

  int parse(Mode mode, std::span<const std::string> args, std::string& error) override {
    const std::string& f = args[0];
    if (f == "--dcutr") {
      dcutr_ = true;
      return 1;
    }
    if (mode == Mode::kListen && f == "--relay-server") {
      server_ = true;
      return 1;
    }
    // All flags below take a value. One given last on the command line is left unclaimed, which
    // leads to the usage text.
    if (args.size() < 2) return 0;
    if (mode == Mode::kListen && f == "--reserve") {
      auto a = Multiaddr::parse(args[1]);
      if (!a) {
        error = "--reserve: bad address " + args[1];
        return -1;
      }
      reserve_.push_back(*a);
      return 2;
    }
    if (mode == Mode::kDial && f == "--dcutr-listen") {
      auto a = Multiaddr::parse(args[1]);
      if (!a) {
        error = "--dcutr-listen: bad address " + args[1];
        return -1;
      }
      dcutr_listen_ = *a;
      return 2;
    }
    // The numeric flags share one parsing path: slot selects the field to fill.
    // "--relay-max-reservations 8" points it at max_reservations_, stores 8 and returns 2; a bad
    // number leaves the field as it was.
    std::uint64_t* slot = nullptr;
    if (mode == Mode::kListen && f == "--relay-max-circuit-bytes") slot = &max_circuit_bytes_;
    else if (mode == Mode::kListen && f == "--relay-max-reservations") slot = &max_reservations_;
    else if (mode == Mode::kDial && f == "--dcutr-echo-bytes") slot = &echo_bytes_;
    else return 0;
    auto v = parse_number(args[1]);
    if (!v) {
      error = f + ": not a number: " + args[1];
      return -1;
    }
    *slot = *v;
    return 2;
  }

  void add_transports(Node& n, std::vector<std::unique_ptr<Transport>>& out) override {
    // make_client() yields a transport and a behaviour that belong together. The transport goes
    // out now and the behaviour stays in client_ until add_behaviours(), so this hook has to run
    // first.
    client_ = relay::make_client(n.ex, n.key);
    out.push_back(std::move(client_.transport));
  }

  void add_behaviours(Node& n, std::vector<std::unique_ptr<swarm::Behaviour>>& out) override {
    out.push_back(std::move(client_.behaviour));
    if (server_) {
      relay::ServerBehaviourSettings s;
      // Zero stands for "not given" and keeps the default from the settings, so passing 0 on the
      // command line has the same effect as leaving the flag out.
      if (max_circuit_bytes_) s.core.max_circuit_bytes = max_circuit_bytes_;
      if (max_reservations_) s.core.max_reservations = max_reservations_;
      out.push_back(std::make_unique<relay::ServerBehaviour>(n.key, std::move(s)));
    }
    if (dcutr_) out.push_back(std::make_unique<dcutr::Behaviour>());
  }

  void on_swarm(Node& n) override {
    // The hole punch must leave from a port the peer has seen: listen first.
    if (n.mode == Mode::kDial && dcutr_ && dcutr_listen_) {
      auto r = n.swarm->listen(*dcutr_listen_);
      if (!r) fail("--dcutr-listen: " + r.error().message);
    }
  }

  void on_event(Node& n, const swarm::SwarmEvent& e) override {
    if (auto* c = std::get_if<swarm::event::ConnectionEstablished>(&e)) {
      // Only connections through a relay are stamped; the time is the starting point for
      // ms_since_relayed.
      if (c->conn.remote_addr.has(Proto::kP2pCircuit)) relayed_at_[c->conn.id] = std::chrono::steady_clock::now();
      return;
    }
    if (auto* c = std::get_if<swarm::event::ConnectionClosed>(&e)) {
      // Closed ids are kept for good, so run_dial() can ask about a connection whether it closed
      // before or after the question.
      closed_.insert(c->conn.id);
      return;
    }
    if (auto* ev = child_event<relay::ClientEvent>(e, "relay_client")) {
      if (auto* ok = std::get_if<relay::client_event::ReservationAccepted>(ev)) {
        print({{"event", "reservation"}, {"status", ok->renewal ? "renewed" : "accepted"},
               {"relay", ok->relay.to_string()}, {"addrs", addrs_json(ok->circuit_addrs)}});
      } else if (auto* f = std::get_if<relay::client_event::ReservationFailed>(ev)) {
        print({{"event", "reservation"}, {"status", "failed"}, {"relay", f->relay.to_string()},
               {"error", relay::to_string(f->error)},
               {"relay_status", f->status ? json(relay::to_string(*f->status)) : json(nullptr)}});
      } else if (auto* l = std::get_if<relay::client_event::ReservationLost>(ev)) {
        print({{"event", "reservation"}, {"status", "lost"}, {"relay", l->relay.to_string()}});
      }
      return;
    }
    if (auto* ev = child_event<relay::ServerEvent>(e, "relay_server")) {
      json j = server_json(*ev);
      j["event"] = "relay_server";
      print(j);
      return;
    }
    if (auto* ev = child_event<dcutr::Event>(e, "dcutr")) {
      if (auto* ok = std::get_if<dcutr::event::UpgradeSucceeded>(ev)) {
        double ms = 0;
        // Measures from the relayed connection's establishment to this event: stamped at 10.00 s
        // and upgraded at 10.25 s gives 250. Without a stamp it stays 0.
        if (auto it = relayed_at_.find(ok->relayed); it != relayed_at_.end())
          ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - it->second).count();
        print({{"event", "dcutr"}, {"status", "upgraded"}, {"peer", ok->peer.to_string()},
               {"addr", ok->direct_addr.to_string()}, {"ms_since_relayed", ms}});
        // Upgrades with other peers are printed but must not end the wait in run_dial(), which
        // concerns the dialled peer alone.
        if (n.peer && ok->peer == *n.peer) {
          upgraded_ = *ok;
          upgrade_ms_ = ms;
        }
      } else if (auto* f = std::get_if<dcutr::event::UpgradeFailed>(ev)) {
        print({{"event", "dcutr"}, {"status", "failed"}, {"peer", f->peer.to_string()},
               {"attempt", f->attempt}, {"error", f->error}});
        if (n.peer && f->peer == *n.peer) ++failures_;
      }
    }
  }

  asio::awaitable<void> run_listen(Node& n) override {
    for (const auto& r : reserve_) {
      Multiaddr l = r;
      // Listening on the relay's address with a circuit part appended is how a reservation is
      // requested: RELAY becomes RELAY/p2p-circuit. An error returned here ends the tool, while
      // the later outcome arrives as a "reservation" event.
      l.push({Proto::kP2pCircuit, {}});
      auto id = n.swarm->listen(l);
      if (!id) fail("--reserve: " + id.error().message);
    }
    co_return;
  }

  asio::awaitable<void> run_dial(Node& n) override {
    if (!dcutr_) co_return;
    // The peer that accepted the relayed connection starts and makes up to 3
    // attempts; ours only answers, so each of its failures is one attempt.
    const auto max_attempts = dcutr::Settings{}.max_attempts;
    // Ends on success or once the attempts are used up: with a limit of 3, failures one and two
    // keep it waiting and the third releases it with upgraded_ still empty. The 24 hours are only
    // a formal limit; the tool's own deadline, 60 seconds by default, normally comes first.
    co_await wait_until(n, [&] { return upgraded_ || failures_ >= max_attempts; }, std::chrono::hours(24));
    if (!upgraded_) fail("dcutr: upgrade failed");
    if (echo_bytes_ == 0) co_return;
    // The same echo over the relayed connection (still the peer's first), then
    // over the direct one alone, timed: the relayed-vs-direct comparison.
    const auto relayed = upgraded_->relayed;
    auto relayed_ms = co_await timed_echo(n);
    n.swarm->close_connection(relayed);
    // Waits for the close to be reported, so that the second echo cannot be opened on the relayed
    // connection.
    co_await wait_until(n, [&] { return closed_.contains(relayed); }, std::chrono::hours(24));
    auto direct_ms = co_await timed_echo(n);
    print({{"event", "dcutr_echo"}, {"bytes", echo_bytes_}, {"relayed_ms", relayed_ms}, {"direct_ms", direct_ms},
           {"upgrade_ms", upgrade_ms_}, {"ok", true}});
  }

 private:
  // Echoes echo_bytes_ on a new stream to the peer; milliseconds taken.
  asio::awaitable<double> timed_echo(Node& n) {
    // The clock starts before the stream is opened, so both results include stream setup as well
    // as the transfer.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> protocols{"/test/echo/1.0.0"};
    auto s = co_await n.swarm->open_stream(*n.peer, protocols);
    if (!s) fail("dcutr echo stream: " + s.error().message);
    auto data = std::make_shared<base::Bytes>(echo_bytes_);
    // A fixed pattern makes lost or shifted data visible: bytes 0, 1 and 2 are 7, 138 and 13 (269
    // modulo 256). It repeats every 256 bytes.
    for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // Stream and data are parameters, not captures, because parameters are copied into the
    // coroutine's own frame and so stay alive even if timed_echo() ends first.
    auto writer = [](std::shared_ptr<Stream> st, std::shared_ptr<base::Bytes> d) -> asio::awaitable<void> {
      auto w = co_await st->write(*d);
      (void)w;  // a failed write shows as a short echo
      // Closing the write side tells the echoing peer that no more is coming.
      st->close_write();
    };
    // Writing runs alongside the read below. Sending everything first could stall on a large
    // payload, with both sides' buffers full and nobody reading.
    asio::co_spawn(n.ex, writer(*s, data), asio::detached);
    auto back = co_await read_to_end(**s, data->size());
    // Compares length and content, so a short echo fails as well.
    if (!back || *back != *data) fail("dcutr echo: data differs");
    co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  bool server_ = false, dcutr_ = false;
  std::vector<Multiaddr> reserve_;
  std::optional<Multiaddr> dcutr_listen_;
  // Zero means the flag was not given; for echo_bytes_ it also skips the timed comparison.
  std::uint64_t max_circuit_bytes_ = 0, max_reservations_ = 0, echo_bytes_ = 0;
  relay::Client client_;
  std::set<swarm::ConnectionId> closed_;
  std::map<swarm::ConnectionId, std::chrono::steady_clock::time_point> relayed_at_;
  double upgrade_ms_ = 0;
  // Set only for the dialled peer; its relayed member tells run_dial() which connection to close.
  std::optional<dcutr::event::UpgradeSucceeded> upgraded_;
  std::uint32_t failures_ = 0;
};

const Registrar kRelay(20, [] { return std::make_unique<RelayFeature>(); });

}  // namespace
}  // namespace p2p::peer_tool
