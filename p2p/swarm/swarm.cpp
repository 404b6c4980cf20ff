/*
 * Runs a node's listeners, connections, dials and streams as coroutines spawned in tasks_, on
 * behalf of one root behaviour and the application. Listener and dial tasks both end in
 * add_connection(), which starts two loops per connection: one accepts streams, the other closes
 * it when idle. News goes two ways, to the behaviours through tell() and to the application
 * through the events_ queue. The application drives the rest: poll_event() drains the root's
 * commands into execute() before it hands out an event. Coroutines look their connection or
 * listener up again by id after a wait, because the maps may have changed meanwhile.
 */
#include "p2p/swarm/swarm.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "p2p/multistream/driver.hpp"

namespace p2p::swarm {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
auto log() { return base::logger("p2p.swarm"); }

// Counts a negotiated stream as keeping its connection busy while it lives.
class TrackedStream : public Stream {
 public:
  // The activity type is a template parameter hidden behind on_drop_, so the class itself need not
  // name it. The lambda shares ownership of `act`, which keeps the counter valid for a stream that
  // outlives its connection's entry in conns_.
  template <typename A>
  TrackedStream(std::shared_ptr<Stream> inner, std::shared_ptr<A> act) : inner_(std::move(inner)) {
    ++act->keep_alive_streams;
    on_drop_ = [act] {
      // The idle clock starts when the last counted stream goes: with two streams alive, dropping
      // the first changes the count alone.
      if (--act->keep_alive_streams == 0) act->last_busy = Clock::now();
    };
  }
  // The count falls on destruction, not on close_write() or reset(), so a holder that keeps a
  // finished stream also keeps the connection busy.
  ~TrackedStream() override { on_drop_(); }
  asio::awaitable<base::Result<std::size_t, StreamErrc>> read_some(std::span<std::uint8_t> b) override {
    return inner_->read_some(b);
  }
  asio::awaitable<base::Status<StreamErrc>> write(base::BytesView d) override { return inner_->write(d); }
  void close_write() override { inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::shared_ptr<Stream> inner_;
  std::function<void()> on_drop_;
};
}  // namespace

// Restarts the connection's idle clock for the new stream, whatever its protocol. A stream of an
// idle-exempt protocol is then returned unwrapped, so it does not hold the connection open while
// it lives.
std::shared_ptr<Stream> Swarm::track(Conn& c, const std::string& protocol, std::shared_ptr<Stream> s) {
  c.activity->last_busy = Clock::now();
  const auto& ex = s_.idle_exempt_protocols;
  if (std::find(ex.begin(), ex.end(), protocol) != ex.end()) return s;
  return std::make_shared<TrackedStream>(std::move(s), c.activity);
}

Swarm::Swarm(asio::any_io_executor ex, PeerId local, std::vector<std::unique_ptr<Transport>> transports,
             std::unique_ptr<Behaviour> root, Settings s)
    : ex_(ex),
      local_(std::move(local)),
      transports_(std::move(transports)),
      root_(std::move(root)),
      s_(s),
      wake_(ex),
      events_(s_.max_queued_events) {
  // attach() hands out this object as the Context, so it comes last, when the members are built.
  root_->attach(*this);
}

Swarm::~Swarm() {
  for (auto& [id, c] : conns_) c.mux->close();
  for (auto& [id, l] : listeners_) l.listener->close();
}

// Queues before notifying, so that a woken next_event() finds the event.
void Swarm::emit(SwarmEvent e) {
  events_.push_back(std::move(e));
  wake_.notify();
}

// The first transport that supports the address wins, so their order in the constructor argument
// matters.
Transport* Swarm::transport_for(const Multiaddr& a) {
  for (auto& t : transports_)
    if (t->supports(a)) return t.get();
  return nullptr;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : listeners_) out.insert(out.end(), l.addrs.begin(), l.addrs.end());
  return out;
}

// True when dialling `addr` would end at this node. A /p2p/ part naming someone else does not rule
// that out: if the rest equals one of our listen addresses, the dial would still land here.
bool Swarm::reaches_us(const Multiaddr& addr) const {
  if (auto p = addr.peer_id(); p && *p == local_) return true;
  // A circuit's first part names the relay: its /p2p/ target says whom it reaches.
  if (addr.has(Proto::kP2pCircuit)) return false;
  // Compared without the trailing /p2p/: our listen addresses carry none.
  const Multiaddr bare = addr.without_peer_id();
  for (const auto& [id, l] : listeners_)
    if (std::find(l.addrs.begin(), l.addrs.end(), bare) != l.addrs.end()) return true;
  return false;
}

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [id, c] : conns_)
    if (std::find(out.begin(), out.end(), c.info.peer) == out.end()) out.push_back(c.info.peer);
  return out;
}

std::vector<ConnectionInfo> Swarm::connections() const {
  std::vector<ConnectionInfo> out;
  out.reserve(conns_.size());
  for (const auto& [id, c] : conns_) out.push_back(c.info);
  return out;
}

// Counts entries of conns_, including a connection whose multiplexer is closed but which
// connection_ended() has not removed yet.
std::size_t Swarm::established_with(const PeerId& p) const {
  std::size_t n = 0;
  for (const auto& [id, c] : conns_) n += c.info.peer == p;
  return n;
}

base::Result<ListenerId, TransportError> Swarm::listen(const Multiaddr& addr) {
  Transport* t = transport_for(addr);
  if (!t) return transport_err(TransportErrc::kUnsupportedAddress, "no transport supports the address " + addr.to_string());
  // A transport that fails returns from here, before an id is used or anything is registered or
  // reported.
  auto l = VEL_TRY(t->listen(addr));
  ListenerId id = next_listener_++;
  auto addrs = l->addresses();
  // Registered before telling, so listen_addresses() already includes the new addresses when
  // behaviours hear of them. The accept loop also needs the entry.
  listeners_[id] = ListenerState{std::move(l), addrs};
  for (const auto& a : addrs) {
    tell(from_swarm::NewListenAddr{id, a});
    emit(event::NewListenAddr{id, a});
  }
  tasks_.spawn(ex_, accept_loop(id));
  return id;
}

// Starts the removal. The entry and its addresses stay listed until accept_loop() ends, so a
// second call before then returns true as well.
bool Swarm::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  it->second.listener->close();  // the accept loop reports the expiry
  return true;
}

asio::awaitable<void> Swarm::accept_loop(ListenerId id) {
  for (;;) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) co_return;
    auto ev = co_await it->second.listener->next();
    // A failed next() ends the listener, whereas an Error event below is reported and the loop
    // goes on.
    if (!ev) break;
    if (auto* in = std::get_if<listener_event::Incoming>(&*ev)) {
      incoming(id, std::move(*in));
    } else if (auto* ch = std::get_if<listener_event::AddressesChanged>(&*ev)) {
      update_listen_addrs(id, std::move(ch->addrs));
    } else {
      auto& err = std::get<listener_event::Error>(*ev).error;
      log()->warn("listener {}: {}", id, err.message);
      tell(from_swarm::ListenerError{id, err});
      emit(event::ListenerError{id, std::move(err)});
    }
  }
  auto it = listeners_.find(id);
  if (it == listeners_.end()) co_return;
  auto addrs = std::move(it->second.addrs);
  listeners_.erase(it);  // before telling: listen_addresses() no longer lists them
  for (const auto& a : addrs) {
    tell(from_swarm::ExpiredListenAddr{id, a});
    emit(event::ExpiredListenAddr{id, a});
  }
  // Sent after the expiry events, and last because it moves `addrs` away.
  emit(event::ListenerClosed{id, std::move(addrs), "listener closed"});
}

void Swarm::incoming(ListenerId id, listener_event::Incoming in) {
  emit(event::IncomingConnection{id, in.local_addr, in.remote_addr});
  // An unset limit means no limit. With a limit of 2, the third connection is refused while two
  // upgrades are pending.
  if (s_.limits.max_pending_inbound && pending_inbound_ >= *s_.limits.max_pending_inbound) {
    // Dropping the upgrade unstarted closes the connection.
    note_refusal(in.remote_addr, "pending inbound limit");
    emit(event::IncomingConnectionError{in.remote_addr, {TransportErrc::kDenied, "pending inbound connection limit reached"}});
    return;
  }
  // Counted here rather than in the task, so the next incoming connection sees it even if the task
  // has not started.
  ++pending_inbound_;
  tasks_.spawn(ex_, inbound_upgrade(std::move(in)));
}

asio::awaitable<void> Swarm::inbound_upgrade(listener_event::Incoming in) {
  auto r = co_await std::move(in.upgrade);
  // Given back before the result is looked at, so that none of the exits below can keep the slot.
  --pending_inbound_;
  if (!r) {
    // By IP: the remote port changes with every attempt.
    const auto ip = ip_of(in.remote_addr);
    log()->log(repeated_.level(ip.value_or(in.remote_addr.to_string()) + " " + r.error().message, spdlog::level::info),
               "inbound connection from {} failed: {}", in.remote_addr.to_string(), r.error().message);
    emit(event::IncomingConnectionError{in.remote_addr, std::move(r.error())});
    co_return;
  }
  if (r->peer == local_) {
    // Our own dial that came back to us (an address of ours handed out as
    // another peer's): the dialling side reports it.
    r->conn->close();
    log()->debug("inbound connection from {} closed: it is ourselves", in.remote_addr.to_string());
    co_return;
  }
  // Checked after the upgrade because the per-peer limit needs the peer's identity. There is no
  // wait between this check and add_connection(), so two upgrades finishing together cannot both
  // take the last place.
  if (auto denied = admit(r->peer)) {
    r->conn->close();
    note_refusal(in.remote_addr, denied->message);
    emit(event::IncomingConnectionError{in.remote_addr, {TransportErrc::kDenied, denied->message}});
    co_return;
  }
  add_connection(std::move(*r), false);
}

void Swarm::note_refusal(const Multiaddr& remote, std::string_view why) {
  // A flood past a limit is refused connection by connection: one line says
  // so, the rest go to debug until a connection is let in again.
  if (refusals_since_admit_++ == 0) {
    log()->info("inbound connection from {} refused: {} (further refusals logged at debug until one is let in)",
                remote.to_string(), why);
  } else {
    log()->debug("inbound connection from {} refused: {}", remote.to_string(), why);
  }
}

// Null means the connection may be added. Nothing is reserved, so the caller has to call
// add_connection() before it waits again.
std::optional<Error> Swarm::admit(const PeerId& peer) const {
  const auto& l = s_.limits;
  if (l.max_established && conns_.size() >= *l.max_established)
    return Error{Errc::kConnectionLimit, "established connection limit reached", {}};
  if (l.max_established_per_peer && established_with(peer) >= *l.max_established_per_peer)
    return Error{Errc::kConnectionLimit, "connection limit per peer reached", {}};
  return std::nullopt;
}

void Swarm::update_listen_addrs(ListenerId id, std::vector<Multiaddr> addrs) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  // The new list is stored before anyone is told. From {A, B} to {B, C}, A is reported expired, C
  // is reported new, and B causes no event.
  auto old = std::exchange(it->second.addrs, addrs);
  auto in = [](const std::vector<Multiaddr>& v, const Multiaddr& a) { return std::find(v.begin(), v.end(), a) != v.end(); };
  for (const auto& a : old)
    if (!in(addrs, a)) {
      tell(from_swarm::ExpiredListenAddr{id, a});
      emit(event::ExpiredListenAddr{id, a});
    }
  for (const auto& a : addrs)
    if (!in(old, a)) {
      tell(from_swarm::NewListenAddr{id, a});
      emit(event::NewListenAddr{id, a});
    }
}

ConnectionId Swarm::add_connection(Upgraded up, bool outbound) {
  ConnectionId id = next_conn_++;
  if (!outbound && refusals_since_admit_ > 0) {
    log()->info("inbound connection let in after {} refused", refusals_since_admit_);
    refusals_since_admit_ = 0;
  }
  // An inbound connection's remote port is usually ephemeral: not worth keeping.
  if (outbound) add_peer_address(up.peer, up.remote_addr);
  ConnectionInfo info{id, up.peer, up.local_addr, up.remote_addr, outbound};
  // Counted before the insertion, so it leaves out the new connection: a peer's second connection
  // reports 1.
  std::size_t others = established_with(up.peer);
  // Inserted before telling, so behaviours can already find the connection. The idle clock starts
  // now, which gives it a full timeout to get its first stream. The protocol list stays empty
  // until ReportPeerIdentified fills it.
  conns_[id] = Conn{info, std::move(up.conn), 0, std::make_shared<Activity>(Activity{0, Clock::now()}), {}};
  log()->debug("connection {} to {} established ({})", id, info.peer.to_string(), outbound ? "outbound" : "inbound");
  tell(from_swarm::ConnectionEstablished{info, others});
  emit(event::ConnectionEstablished{info});
  tasks_.spawn(ex_, connection_loop(id));
  tasks_.spawn(ex_, idle_watch(id));
  return id;
}

// Reports an address once: adding one that is already confirmed returns false and sends no event.
bool Swarm::add_external_address(const Multiaddr& addr) {
  if (std::find(external_.begin(), external_.end(), addr) != external_.end()) return false;
  external_.push_back(addr);
  log()->info("external address confirmed: {}", addr.to_string());
  tell(from_swarm::ExternalAddrConfirmed{addr});
  emit(event::ExternalAddrConfirmed{addr});
  return true;
}

bool Swarm::remove_external_address(const Multiaddr& addr) {
  auto it = std::find(external_.begin(), external_.end(), addr);
  if (it == external_.end()) return false;
  external_.erase(it);  // before telling: external_addresses() no longer lists it
  log()->info("external address expired: {}", addr.to_string());
  tell(from_swarm::ExternalAddrExpired{addr});
  emit(event::ExternalAddrExpired{addr});
  return true;
}

// Remembers addresses for connection_to(), newest first, at most 8 per peer and 1024 peers. Adding
// a known address again moves it to the front instead of storing it twice.
void Swarm::add_peer_address(const PeerId& peer, const Multiaddr& addr) {
  constexpr std::size_t kPeers = 1024, kPerPeer = 8;
  auto [it, fresh] = known_addrs_.try_emplace(peer);
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), addr), v.end());
  v.insert(v.begin(), addr);
  if (v.size() > kPerPeer) v.resize(kPerPeer);
  // A known peer keeps its place in known_order_, so eviction goes by when a peer was first added,
  // not by its last use. The 1025th peer pushes out the one at the front.
  if (!fresh) return;
  known_order_.push_back(peer);
  if (known_order_.size() > kPeers) {
    known_addrs_.erase(known_order_.front());
    known_order_.pop_front();
  }
}

asio::awaitable<void> Swarm::connection_loop(ConnectionId id) {
  for (;;) {
    auto it = conns_.find(id);
    if (it == conns_.end()) co_return;
    // Own copy of the handle: the multiplexer must survive the wait even if the entry in conns_
    // does not.
    auto mux = it->second.mux;
    auto s = co_await mux->accept_stream();
    if (!s) break;
    // The iterator from before the wait may be stale.
    it = conns_.find(id);
    if (it == conns_.end()) co_return;
    if (it->second.negotiating >= s_.max_negotiating_inbound_streams) {
      log()->info("connection {}: resetting inbound stream, {} already negotiating", id, it->second.negotiating);
      (*s)->reset();
      continue;
    }
    // Raised before the task is spawned, so the limit above holds for streams arriving back to
    // back. inbound_stream() lowers it.
    ++it->second.negotiating;
    tasks_.spawn(ex_, inbound_stream(id, std::move(*s)));
  }
  // Code that closes a connection just closes its multiplexer; the entry is removed here, once
  // accept_stream() fails.
  connection_ended(id);
}

void Swarm::connection_ended(ConnectionId id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // Info and reason are copied because the erase destroys them. Erasing before telling makes
  // established_with() the number left: 1 when one of two connections closes.
  ConnectionInfo info = it->second.info;
  std::string reason = it->second.mux->close_reason();
  conns_.erase(it);
  log()->debug("connection {} closed: {}", id, reason);
  tell(from_swarm::ConnectionClosed{info, established_with(info.peer), reason});
  emit(event::ConnectionClosed{info, reason});
}

void Swarm::close_connection(ConnectionId id) {
  auto it = conns_.find(id);
  if (it != conns_.end()) it->second.mux->close();
}

// Samples the connection instead of being signalled. A live counted stream or an inbound
// negotiation moves last_busy to now, so idle time runs from the last moment the connection was
// seen in use.
asio::awaitable<void> Swarm::idle_watch(ConnectionId id) {
  asio::steady_timer t(ex_);
  for (;;) {
    auto it = conns_.find(id);
    if (it == conns_.end()) co_return;
    auto now = Clock::now();
    auto& act = *it->second.activity;
    if (act.keep_alive_streams > 0 || it->second.negotiating > 0) act.last_busy = now;
    auto idle_for = now - act.last_busy;
    if (idle_for >= s_.idle_connection_timeout) {
      log()->debug("connection {} idle, closing", id);
      it->second.mux->close();
      co_return;
    }
    // Re-check at least every 10 s so a stream that came and went is noticed.
    auto wait = std::min<Clock::duration>(s_.idle_connection_timeout - idle_for, std::chrono::seconds(10));
    t.expires_after(wait);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Swarm::inbound_stream(ConnectionId id, std::shared_ptr<Stream> s) {
  auto supported = [this](const std::string& p) { return root_->handles_inbound(p); };
  // A peer that never finishes negotiating loses the stream, not the slot.
  auto timer = std::make_shared<asio::steady_timer>(ex_, s_.stream_negotiation_timeout);
  timer->async_wait([s](boost::system::error_code ec) {
    // cancel() completes the wait with an error, so a stream that finished negotiating is left
    // alone. The handler holds its own reference to `s`.
    if (!ec) s->reset();
  });
  auto r = co_await multistream::negotiate_inbound(s, supported, s_.multistream);
  timer->cancel();
  auto it = conns_.find(id);
  // The negotiation count went away with the entry, so there is nothing to lower.
  if (it == conns_.end()) co_return;
  // There is no wait between this and track() below, so idle_watch() cannot run while the stream
  // is counted in neither place.
  --it->second.negotiating;
  if (!r) {
    // A peer whose streams keep failing would write a line per stream.
    const std::string why = multistream::to_string(r.error());
    // A peer asking for a protocol this node does not serve is routine.
    const auto level = r.error() == multistream::Errc::kProtocolRefused
                           ? spdlog::level::debug
                           : repeated_.level(it->second.info.peer.to_string() + " " + why, spdlog::level::info);
    log()->log(level,
               "connection {}: inbound stream negotiation failed: {} peer={}", id, why,
               it->second.info.peer.to_string());
    co_return;
  }
  root_->on_inbound_stream(it->second.info, r->protocol, track(it->second, r->protocol, std::move(r->stream)));
  // The behaviour may now have commands to give, and they are fetched by poll_event().
  wake_.notify();
}

// Returns an error just for a dial already over when start_dial() returns, such as a refused one.
// The outcome of a dial under way arrives through events.
base::Status<Error> Swarm::dial(DialOpts opts) {
  auto pd = start_dial(std::move(opts));
  if (pd->finished && pd->error) return base::err(*pd->error);
  return {};
}

// Checks made before a dial starts. kAlways skips the two checks on existing connections and
// dials, but not the ones for our own id and the pending limit. Without a peer id, the limit is
// the one check left.
std::optional<Error> Swarm::refusal(const DialOpts& opts) const {
  if (opts.peer && *opts.peer == local_) return Error{Errc::kDialDenied, "dial to the local peer", {}};
  if (opts.peer && opts.condition != DialCondition::kAlways) {
    if (open_connection_to(*opts.peer, std::nullopt)) return Error{Errc::kDialDenied, "already connected to the peer", {}};
    if (opts.condition == DialCondition::kDisconnectedAndNotDialing && dialing_.count(*opts.peer))
      return Error{Errc::kDialDenied, "a dial to the peer is under way", {}};
  }
  if (s_.limits.max_pending_outbound && pending_outbound_ >= *s_.limits.max_pending_outbound)
    return Error{Errc::kConnectionLimit, "pending outbound connection limit reached", {}};
  return std::nullopt;
}

std::shared_ptr<Swarm::PendingDial> Swarm::start_dial(DialOpts opts) {
  auto pd = std::make_shared<PendingDial>(ex_);
  if (auto why = refusal(opts)) {
    // A refused dial takes the same path as a failed one, so the returned PendingDial is already
    // finished and behaviours are told.
    dial_failed(opts.peer, *pd, std::move(*why));
    return pd;
  }
  ++pending_outbound_;
  // try_emplace keeps the first dial to a peer when a second is started beside it; dial_task()
  // erases the entry only if it is its own.
  if (opts.peer) dialing_.try_emplace(*opts.peer, pd);
  tasks_.spawn(ex_, dial_task(std::move(opts), pd));
  return pd;
}

namespace {
// Takes the address by value so that it lives in this frame until the transport's dial is over.
asio::awaitable<base::Result<Upgraded, TransportError>> dial_one(Transport* t, Multiaddr a, std::optional<PeerId> peer,
                                                                 DialParams params) {
  co_return co_await t->dial(a, std::move(peer), params);
}
}  // namespace

// Races the addresses through a few workers that share State and take the next untried address as
// they fail. With five addresses and a maximum of three, addresses 0 to 2 start together and the
// first worker to fail takes number 3. The first admitted connection wins; a limit refusal also
// ends the dial.
asio::awaitable<void> Swarm::dial_task(DialOpts opts, std::shared_ptr<PendingDial> pd) {
  struct State {
    std::vector<Multiaddr> addrs;
    std::size_t next = 0, running = 0;
    bool won = false;
    std::optional<Error> denied;  // a connection came up but a limit refused it
    ConnectionId conn = 0;
    std::vector<std::pair<Multiaddr, TransportError>> errors;
    Signal done;
    explicit State(asio::any_io_executor ex) : done(ex) {}
  };
  auto st = std::make_shared<State>(ex_);
  // The caller's addresses come first and so are tried first; those from behaviours follow without
  // duplicates.
  st->addrs = opts.addresses;
  if (opts.peer && opts.add_behaviour_addresses)
    for (auto& a : root_->addresses_of_peer(*opts.peer))
      if (std::find(st->addrs.begin(), st->addrs.end(), a) == st->addrs.end()) st->addrs.push_back(a);
  // Peers hand out every listen address they have, loopback included: on
  // another host such an address may be one of our own listeners, and a
  // dial to it would reach us, not them.
  std::erase_if(st->addrs, [&](const Multiaddr& a) {
    if (!reaches_us(a)) return false;
    // Kept as a failed attempt, so the final error explains why the address was not tried.
    st->errors.emplace_back(a, TransportError{TransportErrc::kUnsupportedAddress, "the address is our own"});
    return true;
  });

  // Captureless: the coroutine frame must own everything it touches, as the
  // dial task may finish while losing attempts still run.
  auto worker = [](Swarm* self, std::shared_ptr<State> st, std::optional<PeerId> peer, DialParams params) -> asio::awaitable<void> {
    while (!st->won && !st->denied && st->next < st->addrs.size()) {
      Multiaddr a = st->addrs[st->next++];
      Transport* t = self->transport_for(a);
      if (!t) {
        st->errors.emplace_back(a, TransportError{TransportErrc::kUnsupportedAddress, "no transport supports this address"});
        continue;
      }
      // One co_await initialising `r`: g++ 12 miscompiles co_await inside ?:
      // and also assignments of a co_await result to an existing Result.
      auto r = co_await dial_one(t, a, peer, params);
      if (!r) {
        st->errors.emplace_back(a, std::move(r.error()));
        continue;
      }
      // Reaching ourselves is a failure of this address alone, so the worker goes on to the next.
      if (r->peer == self->local_) {
        r->conn->close();
        st->errors.emplace_back(a, TransportError{TransportErrc::kDenied, "the address reached ourselves"});
      } else if (st->won || st->denied) {
        r->conn->close();  // another address won the race
      } else if (auto denied = self->admit(r->peer)) {
        r->conn->close();
        st->denied = std::move(denied);
      } else {
        // Set with no wait after the checks above, so two workers cannot both win.
        st->won = true;
        st->conn = self->add_connection(std::move(*r), true);
      }
    }
    // The decrement stands first so that it runs for winners and losers alike. Of three workers,
    // two that fail wake nobody; the third does, or a win before it. A late loser still finds the
    // signal, as it shares ownership of State.
    if (--st->running == 0 || st->won || st->denied) st->done.notify();
  };
  std::size_t n = std::min(st->addrs.size(), s_.max_concurrent_dial_addresses);
  // Set in full before the first spawn, otherwise a worker that ends quickly could bring the count
  // to 0 while others are still to start. With no usable address it is 0, and the wait below is
  // skipped.
  st->running = n;
  for (std::size_t i = 0; i < n; ++i) tasks_.spawn(ex_, worker(this, st, opts.peer, opts.params));
  while (!st->won && !st->denied && st->running > 0) {
    co_await st->done.wait();
  }
  // One dial takes one slot however many addresses it tries, and gives it back once the outcome is
  // known.
  --pending_outbound_;
  if (opts.peer)
    if (auto it = dialing_.find(*opts.peer); it != dialing_.end() && it->second == pd) dialing_.erase(it);
  if (st->won) {
    pd->finished = true;
    pd->conn = st->conn;
    pd->done.notify();
    co_return;
  }
  if (st->denied) {
    // Adds the addresses that had already failed before the limit refused a connection.
    st->denied->attempts = st->errors;
    co_return dial_failed(opts.peer, *pd, std::move(*st->denied));
  }
  dial_failed(opts.peer, *pd, Error{Errc::kDialFailed, "dial failed: " + describe_attempts(st->errors), st->errors});
}

void Swarm::dial_failed(const std::optional<PeerId>& peer, PendingDial& pd, Error e) {
  // Outcome first, then the signal: waiters in connection_to() read `finished` and `error` when
  // they resume.
  pd.finished = true;
  pd.error = e;
  pd.done.notify();
  log()->info("{}", e.message);
  tell(from_swarm::DialFailure{peer, e});
  emit(event::OutgoingConnectionError{peer, std::move(e)});
}

// Without `conn` the first open connection to the peer will do; with it, only that one. Entries
// whose multiplexer is closed but not yet removed are passed over.
std::optional<ConnectionId> Swarm::open_connection_to(const PeerId& peer, std::optional<ConnectionId> conn) const {
  for (const auto& [id, c] : conns_)
    if (c.info.peer == peer && (!conn || *conn == id) && !c.mux->is_closed()) return id;
  return std::nullopt;
}

asio::awaitable<base::Result<ConnectionId, Error>> Swarm::connection_to(const PeerId& peer,
                                                                         std::optional<ConnectionId> conn) {
  if (auto id = open_connection_to(peer, conn)) co_return *id;
  // A given connection that is gone is not replaced by another.
  if (conn) co_return swarm_err(Errc::kConnectionGone, "no connection to peer");
  // Joins a dial to the peer that is under way, so several stream requests made at once share one
  // dial.
  auto pd = dialing_.count(peer) ? dialing_[peer] : nullptr;
  if (!pd) {
    DialOpts opts{peer, {}};
    if (auto it = known_addrs_.find(peer); it != known_addrs_.end()) opts.addresses = it->second;
    if (opts.addresses.empty() && root_->addresses_of_peer(peer).empty())
      co_return swarm_err(Errc::kNoAddresses, "no connection to peer and no address known");
    pd = start_dial(std::move(opts));
  }
  // The caller may be waiting here when the swarm is destroyed. The watch is a local, so it can be
  // checked before members are touched again.
  const auto alive = tasks_.watch();
  while (!pd->finished) {
    co_await pd->done.wait();
    if (!alive.open()) co_return swarm_err(Errc::kShutdown, "swarm destroyed");
  }
  // Whichever connection came up meanwhile will do, inbound included.
  if (auto id = open_connection_to(peer, std::nullopt)) co_return *id;
  // Looked at after the search for a connection: a failed dial does not matter if the peer
  // connected to us in the meantime.
  if (pd->error) co_return base::err(*pd->error);
  // The dial succeeded, but its connection closed before this coroutine resumed.
  co_return swarm_err(Errc::kConnectionClosed, "connection closed");
}

void Swarm::execute(ToSwarm cmd) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, to_swarm::Dial>) {
          (void)dial(std::move(c.opts));  // a refusal reaches the behaviours as DialFailure
        } else if constexpr (std::is_same_v<T, to_swarm::OpenStream>) {
          // Connecting and negotiating take time, so they run in a task; the result returns to the
          // root under the command's token.
          tasks_.spawn(ex_, open_stream_task(std::move(c)));
        } else if constexpr (std::is_same_v<T, to_swarm::CloseConnection>) {
          // Closes the one connection named, or every connection to the peer when none is. Entries
          // stay in the map, so the loop's iterator remains good.
          for (auto& [id, conn] : conns_)
            if (conn.info.peer == c.peer && (!c.conn || *c.conn == id)) conn.mux->close();
        } else if constexpr (std::is_same_v<T, to_swarm::ReportPeerIdentified>) {
          // negotiated_stream() reads this list to decide on lazy negotiation. Behaviours are told
          // even if the connection is gone.
          if (auto it = conns_.find(c.info.conn); it != conns_.end()) it->second.protocols = c.info.protocols;
          tell(c.info);
        } else if constexpr (std::is_same_v<T, to_swarm::ReportDropped>) {
          log()->warn("{}: {} events dropped, the application reads too slowly", c.source, c.count);
          // Pushed without a wake-up: poll_event() is running this command and takes from the
          // queue right after.
          events_.push_back(event::EventsDropped{c.source.empty() ? std::string(root_->name()) : c.source, c.count});
        } else {
          events_.push_back(event::Behaviour{std::move(c.event)});
        }
      },
      cmd);
}

asio::awaitable<base::Result<std::pair<std::string, std::shared_ptr<Stream>>, Error>> Swarm::negotiated_stream(
    ConnectionId cid, std::vector<std::string> protocols) {
  const auto alive = tasks_.watch();
  auto conn = conns_.find(cid);
  if (conn == conns_.end()) co_return swarm_err(Errc::kConnectionClosed, "connection closed");
  auto mux = conn->second.mux;
  // An outbound stream counts as busy once track() wraps it, so the idle clock is restarted here
  // for the time before that.
  conn->second.activity->last_busy = Clock::now();
  // Data sent behind a proposal the peer refuses would be read by it as
  // multistream messages: be lazy only with protocols the peer listed (the
  // dialer itself is lazy only with a single one).
  multistream::Settings ms = s_.multistream;
  const auto& listed = conn->second.protocols;
  const auto is_listed = [&](const std::string& p) { return std::find(listed.begin(), listed.end(), p) != listed.end(); };
  // One unlisted protocol is enough: offering {A, B} to a peer that listed A turns lazy off. The
  // same holds before the peer has been identified, when the list is empty.
  if (!std::all_of(protocols.begin(), protocols.end(), is_listed)) ms.lazy = false;
  auto s = co_await mux->open_stream();
  if (!alive.open()) co_return swarm_err(Errc::kShutdown, "swarm destroyed");
  if (!s) co_return swarm_err(Errc::kStreamFailed, to_string(s.error()));
  auto r = co_await multistream::negotiate_outbound(*s, protocols, ms);
  if (!alive.open()) co_return swarm_err(Errc::kShutdown, "swarm destroyed");
  if (!r) {
    // Keeps a plain refusal apart from a broken exchange, so callers can tell a missing protocol
    // from a fault.
    co_return swarm_err(r.error() == multistream::Errc::kProtocolRefused ? Errc::kProtocolRefused
                                                                         : Errc::kNegotiationFailed,
                        multistream::to_string(r.error()));
  }
  // The connection may have ended during the negotiation, and track() needs its activity record.
  auto it = conns_.find(cid);
  if (it == conns_.end()) co_return swarm_err(Errc::kConnectionClosed, "connection closed");
  std::pair<std::string, std::shared_ptr<Stream>> out{r->protocol, track(it->second, r->protocol, std::move(r->stream))};
  co_return out;
}

// Answers the token with exactly one callback, success or failure, on each path. Composition
// relies on that to clear its token record.
asio::awaitable<void> Swarm::open_stream_task(to_swarm::OpenStream o) {
  auto cid = co_await connection_to(o.peer, o.conn);
  if (!cid) {
    root_->on_outbound_stream_failed(o.token, o.peer, cid.error());
    wake_.notify();
    co_return;
  }
  auto s = co_await negotiated_stream(*cid, o.protocols);
  // The callback needs the connection's info, so the entry must still be there even when the
  // stream was negotiated.
  auto it = conns_.find(*cid);
  if (!s || it == conns_.end()) {
    root_->on_outbound_stream_failed(o.token, o.peer, s ? Error{Errc::kConnectionClosed, "connection closed", {}} : s.error());
  } else {
    root_->on_outbound_stream(o.token, it->second.info, s->first, std::move(s->second));
  }
  wake_.notify();
}

// `peer` is held by reference across the waits, so the caller has to keep it alive until the
// coroutine ends.
asio::awaitable<base::Result<std::shared_ptr<Stream>, Error>> Swarm::open_stream(const PeerId& peer,
                                                                                  std::vector<std::string> protocols) {
  const auto alive = tasks_.watch();
  auto cid = co_await connection_to(peer, std::nullopt);
  if (!alive.open()) co_return swarm_err(Errc::kShutdown, "swarm destroyed");
  if (!cid) co_return base::err(std::move(cid.error()));
  auto s = co_await negotiated_stream(*cid, std::move(protocols));
  if (!s) co_return base::err(std::move(s.error()));
  co_return std::move(s->second);
}

std::optional<SwarmEvent> Swarm::poll_event() {
  // Behaviour work first, so commands issued in reaction to the last event
  // are under way before the application sees the next one. A full queue
  // stops the drain: the behaviours keep (and bound) what is left.
  while (events_.size() < s_.max_queued_events) {
    // One command at a time, so the size check above runs again after each command that queued an
    // event.
    auto cmd = root_->poll();
    if (!cmd) break;
    execute(std::move(*cmd));
  }
  // Losses are reported ahead of the events still queued, one event per call.
  if (auto n = events_.take_dropped()) {
    log()->warn("swarm: {} events dropped, the application reads too slowly", n);
    return event::EventsDropped{"swarm", n};
  }
  return events_.take();
}

asio::awaitable<SwarmEvent> Swarm::next_event() {
  const auto alive = tasks_.watch();
  for (;;) {
    // Polls before waiting, so work that is already there is handed out without a wake-up.
    if (auto e = poll_event()) co_return std::move(*e);
    co_await wake_.wait();
    // Checked before the loop touches members again; the caller gets a closing event because the
    // function has no error result.
    if (!alive.open()) co_return event::ListenerClosed{0, {}, "swarm destroyed"};
  }
}

}  // namespace p2p::swarm
