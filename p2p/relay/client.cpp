/*
 * Lets a node listen and dial through relays by passing work between a transport and a swarm
 * behaviour. listen() and dial() queue a request in ClientShared and wake the behaviour, whose
 * poll() turns it into a Want for a hop stream. A Want uses an open connection to the relay or is
 * parked until one is dialed. The stream comes back under a token and either completes the waiting
 * dial or carries a RESERVE exchange. Core events pass through drain(), which updates listener
 * addresses and the renewal timer, while accepted stop streams become Incoming events on the
 * relay's slot.
 */
#include "p2p/relay/client.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "p2p/relay/circuit_addr.hpp"
#include "p2p/transport/prefixed_stream.hpp"
#include "p2p/relay/log.hpp"

namespace p2p::relay {
namespace asio = boost::asio;

namespace {

// Builds A/p2p/RELAY/p2p-circuit from A or A/p2p/RELAY. An id at the end of relay_addr is dropped
// first, so the relay's id does not appear twice.
Multiaddr circuit_base(Multiaddr relay_addr, const PeerId& relay) {
  Multiaddr a = relay_addr.without_peer_id();
  a.push_p2p(relay).push({Proto::kP2pCircuit, {}});
  return a;
}
}  // namespace

namespace detail {

// A transport dial waiting for the behaviour's hop stream.
struct HopRequest {
  PeerId relay;
  Multiaddr relay_addr;
  std::optional<base::Result<std::shared_ptr<Stream>, base::Error>> result;
  Signal done;
  HopRequest(PeerId r, Multiaddr a, asio::any_io_executor ex) : relay(std::move(r)), relay_addr(std::move(a)), done(ex) {}
  // The first outcome wins. The request timer and the behaviour can both report, in either order,
  // and a later call leaves the stored result alone.
  void finish(base::Result<std::shared_ptr<Stream>, base::Error> r) {
    if (result) return;
    result = std::move(r);
    done.notify();
  }
};

// One listener through one relay.
struct ListenSlot {
  PeerId relay;
  Multiaddr relay_addr;
  std::vector<Multiaddr> addrs;
  std::deque<ListenerEvent> queue;
  Signal signal;
  bool closed = false;
  ListenSlot(PeerId r, Multiaddr a, asio::any_io_executor ex) : relay(std::move(r)), relay_addr(std::move(a)), signal(ex) {}
  void push(ListenerEvent e) {
    queue.push_back(std::move(e));
    signal.notify();
  }
  // Does nothing when the list is unchanged, so a renewal that brings the same addresses causes no
  // AddressesChanged.
  void set_addrs(std::vector<Multiaddr> a) {
    if (a == addrs) return;
    addrs = a;
    push(listener_event::AddressesChanged{std::move(a)});
  }
};

// Transport, behaviour, listeners and running dials hold this by shared_ptr, so it outlives
// whichever of them goes first.
struct ClientShared {
  asio::any_io_executor ex;
  PeerId self;
  // Must stay declared before upgrader: members are initialised in declaration order, and the
  // upgrader is built from s.upgrade after st has been moved into s.
  ClientSettings s;
  Upgrader upgrader;
  // Null before attach() and after the behaviour is destroyed. wake() then does nothing, and
  // requests queued before attach() stay in the deques until a poll().
  swarm::Context* cx = nullptr;
  std::deque<std::shared_ptr<HopRequest>> dials;         // not yet seen by the behaviour
  std::deque<std::shared_ptr<ListenSlot>> new_listens;   // not yet seen by the behaviour
  std::vector<std::shared_ptr<ListenSlot>> listens;      // open listeners
  std::deque<ClientEvent> circuits;                      // circuits up, not yet reported

  ClientShared(asio::any_io_executor e, const Ed25519KeyPair& key, ClientSettings st)
      : ex(e), self(PeerId::from_public_key(key.public_key())), s(std::move(st)), upgrader(e, key, s.upgrade) {}
  void wake() {
    if (cx) cx->wake();
  }
  void circuit_up(ClientEvent e) {
    circuits.push_back(std::move(e));
    wake();
  }
  std::shared_ptr<ListenSlot> listener_for(const PeerId& relay) const {
    for (const auto& l : listens)
      if (l->relay == relay && !l->closed) return l;
    return nullptr;
  }
};

}  // namespace detail

namespace {

// Shares its ListenSlot with the behaviour: drain() and serve_stop() push events and next() pops
// them in order. Events queued before close() can still be read; after them next() returns
// nullopt.
class RelayListener : public Listener {
 public:
  RelayListener(std::shared_ptr<detail::ClientShared> sh, std::shared_ptr<detail::ListenSlot> slot)
      : sh_(std::move(sh)), slot_(std::move(slot)) {}
  ~RelayListener() override { close(); }
  std::vector<Multiaddr> addresses() const override { return slot_->addrs; }
  asio::awaitable<std::optional<ListenerEvent>> next() override {
    auto slot = slot_;  // the frame keeps the slot, not the listener
    while (slot->queue.empty() && !slot->closed) co_await slot->signal.wait();
    if (slot->queue.empty()) co_return std::nullopt;
    ListenerEvent e = std::move(slot->queue.front());
    slot->queue.pop_front();
    co_return e;
  }
  void close() override {
    if (slot_->closed) return;
    slot_->closed = true;
    auto& l = sh_->listens;
    l.erase(std::remove(l.begin(), l.end(), slot_), l.end());
    // Wakes a pending next() so that it sees closed and returns; without this it could wait
    // forever.
    slot_->signal.notify();
  }

 private:
  std::shared_ptr<detail::ClientShared> sh_;
  std::shared_ptr<detail::ListenSlot> slot_;
};

}  // namespace

// ---- transport ----

bool ClientTransport::supports(const Multiaddr& addr) const { return addr.has(Proto::kP2pCircuit); }

base::Result<std::unique_ptr<Listener>, TransportError> ClientTransport::listen(const Multiaddr& addr) {
  auto ca = parse_circuit_addr(addr);
  if (!ca || (ca->target && *ca->target != sh_->self))
    return transport_err(TransportErrc::kUnsupportedAddress, "address not supported: " + addr.to_string());
  if (ca->relay == sh_->self)
    return transport_err(TransportErrc::kUnsupportedAddress, "cannot listen through ourselves: " + addr.to_string());
  auto slot = std::make_shared<detail::ListenSlot>(ca->relay, ca->relay_addr, sh_->ex);
  // The slot goes on two lists: listens keeps it findable until close(), new_listens makes a later
  // poll() ask for a reservation. The listener therefore starts with no addresses.
  sh_->listens.push_back(slot);
  sh_->new_listens.push_back(slot);
  sh_->wake();
  return std::unique_ptr<Listener>(std::make_unique<RelayListener>(sh_, slot));
}

// Waits for the behaviour to supply a hop stream, exchanges CONNECT and STATUS on it, then
// upgrades that same stream. addr is a reference and is read again after the last suspension, so
// the caller must keep it alive until the dial completes.
asio::awaitable<base::Result<Upgraded, TransportError>> ClientTransport::dial(const Multiaddr& addr,
                                                                             std::optional<PeerId> expected,
                                                                             DialParams params) {
  auto sh = sh_;
  if (params.role != DialRole::kDialer)
    co_return transport_err(TransportErrc::kUnsupported, "dialing as listener is not supported: " + addr.to_string());
  auto ca = parse_circuit_addr(addr);
  if (!ca || !ca->target)
    co_return transport_err(TransportErrc::kUnsupportedAddress, "address not supported: " + addr.to_string());
  const PeerId target = *ca->target;
  if (expected && *expected != target)
    co_return transport_err(TransportErrc::kPeerIdMismatch, "peer id in address differs from the dialled peer");
  if (target == sh->self) co_return transport_err(TransportErrc::kUnsupportedAddress, "relay: cannot dial ourselves");
  if (ca->relay == sh->self)
    co_return transport_err(TransportErrc::kUnsupportedAddress, "relay: cannot relay through ourselves");

  auto req = std::make_shared<detail::HopRequest>(ca->relay, ca->relay_addr, sh->ex);
  sh->dials.push_back(req);
  sh->wake();
  // Covers dialing the relay and opening the hop stream. The handler holds req rather than the
  // frame, so it may still run after the dial has returned.
  asio::steady_timer timer(sh->ex, sh->s.request_timeout);
  timer.async_wait([req](boost::system::error_code ec) {
    if (!ec) req->finish(base::err_text("timed out reaching the relay"));
  });
  while (!req->result) co_await req->done.wait();
  timer.cancel();
  if (!*req->result) co_return transport_err(TransportErrc::kIo, "relay: " + req->result->error().message);
  auto s = **req->result;

  // A fresh limit for the CONNECT exchange, on top of the one above: with the default 30000 ms a
  // dial may take about 60 seconds before the upgrade begins.
  auto guard = reset_after(sh->ex, s, sh->s.request_timeout);
  HopMessage connect{HopType::kConnect, PeerInfo{target, {}}, {}, {}, {}};
  if (auto w = co_await write_frame(*s, encode(connect)); !w)
    co_return transport_err(TransportErrc::kIo, "relay: hop: " + w.error().message);
  base::Bytes buf;
  auto frame = co_await read_frame(*s, buf, kMaxMessageSize);
  if (!frame) co_return transport_err(TransportErrc::kIo, std::string("relay: hop reply: ") + to_string(frame.error()));
  auto reply = decode_hop(*frame);
  if (!reply || reply->type != HopType::kStatus) {
    s->reset();
    co_return transport_err(TransportErrc::kIo, "relay: malformed hop reply");
  }
  if (reply->status != Status::kOk) {
    s->reset();
    co_return transport_err(TransportErrc::kRefused, std::string("relay refused the circuit: ") +
                                                         (reply->status ? to_string(*reply->status) : "no status"));
  }
  // Must come before the upgrade: a guard left running would reset the circuit once it was in use.
  guard->cancel();
  // buf may hold bytes that arrived along with the relay's reply; prefixed() puts them back in
  // front of the stream, or the upgrade would miss them.
  auto up = co_await sh->upgrader.upgrade(prefixed(s, std::move(buf)), UpgradeRole::kDialer, target);
  if (!up) co_return base::err(std::move(up.error()));
  log()->debug("circuit through {} to {} established", ca->relay.to_string(), target.to_string());
  sh->circuit_up(client_event::OutboundCircuitEstablished{ca->relay, target});
  co_return Upgraded{up->peer, up->conn, circuit_base(ca->relay_addr, ca->relay), addr};
}

namespace {
// The listening side's upgrade of a circuit the relay brought in.
asio::awaitable<base::Result<Upgraded, TransportError>> upgrade_circuit(std::shared_ptr<detail::ClientShared> sh,
                                                                        std::shared_ptr<Stream> s, PeerId relay,
                                                                        PeerId src, Multiaddr local, Multiaddr remote) {
  // This coroutine starts when it is first awaited, and serve_stop() may have finished by then, so
  // its parameters have to be values, not references.
  auto up = co_await sh->upgrader.upgrade(std::move(s), UpgradeRole::kListener, src);
  if (!up) co_return base::err(std::move(up.error()));
  log()->debug("circuit from {} through {} established", src.to_string(), relay.to_string());
  sh->circuit_up(client_event::InboundCircuitEstablished{std::move(relay), std::move(src)});
  co_return Upgraded{up->peer, up->conn, std::move(local), std::move(remote)};
}
}  // namespace

// ---- behaviour ----

struct ClientBehaviour::Want {
  PeerId relay;
  Multiaddr relay_addr;
  std::shared_ptr<detail::HopRequest> dial;  // null: a reservation
};

ClientBehaviour::ClientBehaviour(std::shared_ptr<detail::ClientShared> sh) : sh_(std::move(sh)), core_(sh_->self) {}

ClientBehaviour::~ClientBehaviour() {
  if (tick_) tick_->cancel();
  // The transport and listeners may live on; clearing cx turns their later wake() calls into
  // no-ops.
  if (sh_->cx == cx_) sh_->cx = nullptr;
}

void ClientBehaviour::attach(swarm::Context& cx) {
  Behaviour::attach(cx);
  sh_->cx = &cx;
}

bool ClientBehaviour::has_reservation(const PeerId& relay) const { return core_.has_reservation(relay); }

void ClientBehaviour::take_requests() {
  while (!sh_->dials.empty()) {
    auto d = std::move(sh_->dials.front());
    sh_->dials.pop_front();
    want(std::make_shared<Want>(Want{d->relay, d->relay_addr, d}));
  }
  while (!sh_->new_listens.empty()) {
    auto l = std::move(sh_->new_listens.front());
    sh_->new_listens.pop_front();
    if (l->closed) continue;
    // Called for its mark on the core, not for the message it returns: without pending set,
    // on_reserve_reply() would reject the relay's answer as kNotRequested. reserve_exchange()
    // builds the RESERVE itself.
    core_.request_reservation(l->relay, Clock::now());
    want(std::make_shared<Want>(Want{l->relay, l->relay_addr, nullptr}));
  }
}

// Parks the want when the relay has no open connection, and just the first one parked issues a
// Dial: three wants for one unconnected relay give one Dial and, once connected, three
// OpenStreams.
void ClientBehaviour::want(std::shared_ptr<Want> w) {
  auto c = conns_.find(w->relay);
  if (c != conns_.end() && !c->second.empty()) return open_on(w, c->second.front().id);
  auto& waiting = parked_[w->relay];
  const bool first = waiting.empty();
  waiting.push_back(w);
  if (!first) return;
  swarm::DialOpts opts{w->relay, {}};
  if (!w->relay_addr.empty()) opts.addresses.push_back(w->relay_addr);
  out_.push_back(swarm::to_swarm::Dial{std::move(opts)});
}

// The token comes back with the stream or with the failure, and the handler that gets it removes
// the entry, so a want is answered once.
void ClientBehaviour::open_on(const std::shared_ptr<Want>& w, swarm::ConnectionId conn) {
  std::uint64_t token = next_token_++;
  tokens_[token] = w;
  out_.push_back(swarm::to_swarm::OpenStream{w->relay, conn, {std::string(kHopProtocolId)}, token});
}

void ClientBehaviour::fail_want(const std::shared_ptr<Want>& w, const std::string& error) {
  if (w->dial) {
    w->dial->finish(base::err_text(error));
    return;
  }
  log()->info("reservation at {} failed: {}", w->relay.to_string(), error);
  core_.on_reserve_failed(w->relay);
  drain();
}

void ClientBehaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
    // Reservations and circuits go over direct connections only.
    if (est->conn.remote_addr.has(Proto::kP2pCircuit)) return;
    conns_[est->conn.peer].push_back(est->conn);
    auto p = parked_.find(est->conn.peer);
    if (p == parked_.end()) return;
    auto waiting = std::move(p->second);
    parked_.erase(p);
    for (auto& w : waiting) open_on(w, est->conn.id);
    if (cx_) cx_->wake();
  } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
    auto it = conns_.find(cl->conn.peer);
    if (it == conns_.end()) return;
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& c) { return c.id == cl->conn.id; }), v.end());
    if (v.empty()) conns_.erase(it);
    auto h = held_.find(cl->conn.peer);
    if (h != held_.end() && h->second.first == cl->conn.id) {
      // The reservation lived on this connection.
      held_.erase(h);
      core_.on_relay_disconnected(cl->conn.peer);
      drain();
    }
  } else if (auto* f = std::get_if<swarm::from_swarm::DialFailure>(&e)) {
    if (!f->peer) return;
    auto p = parked_.find(*f->peer);
    if (p == parked_.end()) return;
    auto waiting = std::move(p->second);
    // Erased before the wants are failed, so that a later want() finds an empty list and dials
    // anew; an entry left behind would make it park without a Dial.
    parked_.erase(p);
    for (auto& w : waiting) fail_want(w, "dialing the relay failed: " + f->error.message);
  }
}

void ClientBehaviour::on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string&,
                                         std::shared_ptr<Stream> s) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return s->reset();
  auto w = it->second;
  tokens_.erase(it);
  if (w->dial) {
    w->dial->finish(std::move(s));
    return;
  }
  tasks_.spawn(cx_->executor(), reserve_exchange(w->relay, c.id, std::move(s)));
}

void ClientBehaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId&, const swarm::Error& error) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return;
  auto w = it->second;
  tokens_.erase(it);
  fail_want(w, "hop stream: " + error.message);
}

asio::awaitable<void> ClientBehaviour::reserve_exchange(PeerId relay, swarm::ConnectionId conn,
                                                        std::shared_ptr<Stream> s) {
  auto guard = reset_after(sh_->ex, s, sh_->s.request_timeout);
  std::optional<HopMessage> reply;
  HopMessage reserve{HopType::kReserve, {}, {}, {}, {}};
  if (auto w = co_await write_frame(*s, encode(reserve)); w) {
    base::Bytes buf;
    auto frame = co_await read_frame(*s, buf, kMaxMessageSize);
    if (frame)
      if (auto m = decode_hop(*frame)) reply = std::move(*m);
  }
  // Stops the time limit before the stream is kept in held_, where it must stay open as long as
  // the reservation.
  guard->cancel();
  if (!reply) {
    s->reset();
    core_.on_reserve_failed(relay);
  } else {
    core_.on_reserve_reply(relay, *reply, Clock::now(), unix_seconds());
    if (core_.has_reservation(relay)) held_[relay] = {conn, s};
    else s->reset();
  }
  drain();
}

// Answers a relay's stop message and, on OK, hands the same stream on as an Incoming event. The
// STATUS is written first, so it precedes the bytes of the upgrade.
asio::awaitable<void> ClientBehaviour::serve_stop(swarm::ConnectionInfo c, std::shared_ptr<Stream> s) {
  auto sh = sh_;
  auto guard = reset_after(sh->ex, s, sh->s.exchange_timeout);
  base::Bytes buf;
  auto frame = co_await read_frame(*s, buf, kMaxMessageSize);
  // A broken stream cannot carry an answer. Other frame errors fall through to the preset
  // kMalformedMessage.
  if (!frame && frame.error() == ReadErrc::kStream) co_return;
  std::optional<PeerId> src;
  StopMessage reply{StopType::kStatus, {}, {}, Status::kMalformedMessage};
  if (frame)
    if (auto m = decode_stop(*frame)) reply = RelayClientCore::answer_stop(*m, src);
  auto slot = sh->listener_for(c.peer);
  if (reply.status == Status::kOk && !slot) {
    // We listen through this relay no more (or never did).
    reply.status = Status::kNoReservation;
  }
  auto w = co_await write_frame(*s, encode(reply));
  if (!w || reply.status != Status::kOk) {
    s->close_write();
    co_return;
  }
  guard->cancel();
  Multiaddr remote = circuit_base(c.remote_addr, c.peer);
  // src is set here: answer_stop() fills it when it returns kOk, and other statuses have left
  // above.
  remote.push_p2p(*src);
  Multiaddr local = slot->addrs.empty() ? circuit_base(slot->relay_addr, slot->relay) : slot->addrs.front();
  slot->push(listener_event::Incoming{local, remote,
                                      upgrade_circuit(sh, prefixed(s, std::move(buf)), c.peer, *src, local, remote)});
}

void ClientBehaviour::on_inbound_stream(const swarm::ConnectionInfo& c, const std::string&, std::shared_ptr<Stream> s) {
  if (c.remote_addr.has(Proto::kP2pCircuit)) return s->reset();  // no circuits over circuits
  tasks_.spawn(cx_->executor(), serve_stop(c, std::move(s)));
}

// Must run after core calls that may queue events or move a deadline. It applies the events to the
// listeners and held_, queues them for the swarm, and sets the timer anew even when no event came.
void ClientBehaviour::drain() {
  bool any = false;
  while (auto e = core_.take_event()) {
    any = true;
    if (auto* ok = std::get_if<client_event::ReservationAccepted>(&*e)) {
      log()->info("reservation at {} {}", ok->relay.to_string(), ok->renewal ? "renewed" : "accepted");
      if (auto slot = sh_->listener_for(ok->relay)) {
        // The address asked for, then those the relay announced.
        std::vector<Multiaddr> addrs;
        if (!slot->relay_addr.empty()) addrs.push_back(circuit_base(slot->relay_addr, slot->relay));
        for (const auto& a : ok->circuit_addrs) {
          // The core appends our id to announced addresses, while circuit_base() does not.
          // Stripping it makes A/p2p/R/p2p-circuit/p2p/SELF equal to A/p2p/R/p2p-circuit, so the
          // address asked for is not listed twice.
          Multiaddr bare = a.peer_id() == sh_->self ? a.without_peer_id() : a;
          if (std::find(addrs.begin(), addrs.end(), bare) == addrs.end()) addrs.push_back(std::move(bare));
        }
        slot->set_addrs(std::move(addrs));
      }
    } else if (auto* lost = std::get_if<client_event::ReservationLost>(&*e)) {
      log()->info("reservation at {} lost", lost->relay.to_string());
      held_.erase(lost->relay);
      if (auto slot = sh_->listener_for(lost->relay)) {
        slot->set_addrs({});
        tasks_.spawn(sh_->ex, reserve_again(lost->relay));
      }
    } else if (auto* f = std::get_if<client_event::ReservationFailed>(&*e)) {
      log()->info("reservation at {} failed: {}", f->relay.to_string(), to_string(f->error));
    }
    out_.push_back(swarm::to_swarm::GenerateEvent{ClientEvent(std::move(*e))});
  }
  rearm();
  if (any && cx_) cx_->wake();
}

// Keeps one timer set to the core's earliest deadline. The old wait is cancelled first, so with no
// deadline left nothing stays armed.
void ClientBehaviour::rearm() {
  if (!cx_) return;
  if (!tick_) tick_ = std::make_unique<asio::steady_timer>(cx_->executor());
  tick_->cancel();
  auto d = core_.next_deadline();
  if (!d) return;
  tick_->expires_at(*d);
  // The handler uses this, so it is bound to tasks_, which keeps it from running after the
  // destructor.
  tick_->async_wait(tasks_.bind(cx_->executor(), [this](boost::system::error_code ec) {
    if (ec) return;
    for (const auto& relay : core_.due_renewals(Clock::now())) {
      auto slot = sh_->listener_for(relay);
      if (!slot) continue;  // nobody listens there any more: let it lapse
      // Marking the relay pending moves its deadline from renew_at to expires, so the rearm() in
      // drain() below does not fire again at once for it.
      core_.request_reservation(relay, Clock::now());
      want(std::make_shared<Want>(Want{relay, slot->relay_addr, nullptr}));
    }
    drain();
    // Needed even when drain() found no events: want() may have queued a Dial or an OpenStream.
    cx_->wake();
  }));
}

asio::awaitable<void> ClientBehaviour::reserve_again(PeerId relay) {
  asio::steady_timer pause(sh_->ex, sh_->s.reserve_again_after);
  boost::system::error_code ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Things may have changed during the pause: another listen() may have brought a reservation, or
  // the listener may have been closed.
  if (core_.has_reservation(relay)) co_return;
  auto slot = sh_->listener_for(relay);
  if (!slot) co_return;
  core_.request_reservation(relay, Clock::now());
  want(std::make_shared<Want>(Want{relay, slot->relay_addr, nullptr}));
  if (cx_) cx_->wake();
}

// Turns queued transport requests into commands first, then adds finished circuits as events, and
// returns one item from out_ per call.
std::optional<swarm::ToSwarm> ClientBehaviour::poll() {
  take_requests();
  while (!sh_->circuits.empty()) {
    auto e = std::move(sh_->circuits.front());
    sh_->circuits.pop_front();
    out_.push_back(swarm::to_swarm::GenerateEvent{std::move(e)});
  }
  return out_.take();
}

// The two halves work as a pair: requests the transport queues in this ClientShared are served by
// the behaviour that holds it.
Client make_client(asio::any_io_executor ex, const Ed25519KeyPair& identity, ClientSettings s) {
  auto sh = std::make_shared<detail::ClientShared>(ex, identity, std::move(s));
  return Client{std::make_unique<ClientTransport>(sh), std::make_unique<ClientBehaviour>(sh)};
}

}  // namespace p2p::relay
