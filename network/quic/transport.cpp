/*
 * Opens QUIC listeners and makes QUIC dials over shared UDP endpoints, and reports both to the
 * peer-to-peer stack. One shared state object holds the open listeners, a cached dial endpoint per
 * address family and the pending hole punches. Each listener runs an accept loop, which gives a
 * new connection either to a waiting hole punch or to the queue the swarm reads, and a listener on
 * an unspecified address also follows interface changes. Dials leave from a listener's port where
 * they can, so listeners, dials and punches depend on one another through that state. Nothing here
 * locks, so everything must run on the one executor.
 */
#include "network/quic/transport.hpp"

#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/log.hpp"
#include "network/quic/endpoint.hpp"
#include "network/quic/hole_punching.hpp"
#include "network/quic/provider.hpp"
#include "p2p/transport/interfaces.hpp"
#include "network/quic/log.hpp"

namespace network::quic {
namespace asio = boost::asio;
using p2p::Multiaddr;

namespace {

// The count must lie between 1 and 63, since a count of 0 would shift right by 64, which is
// undefined. The callers pass 13, 16, 17, 21 and 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Bytes hashed for a socket address: family, IP, port (big-endian), and for
// IPv6 flow info and scope id.
std::vector<std::uint8_t> hash_input(const UdpEndpoint& ep) {
  std::vector<std::uint8_t> in;
  auto a = ep.address();
  if (a.is_v4()) {
    in.push_back(4);
    auto b = a.to_v4().to_bytes();
    in.insert(in.end(), b.begin(), b.end());
  } else {
    in.push_back(6);
    auto b = a.to_v6().to_bytes();
    in.insert(in.end(), b.begin(), b.end());
  }
  in.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
  in.push_back(static_cast<std::uint8_t>(ep.port()));
  if (a.is_v6()) {
    // The flow info is reached through the raw socket address, where it is in network byte order;
    // ntohl makes the shifts below give the same bytes on every host.
    std::uint32_t flow = ntohl(reinterpret_cast<const sockaddr_in6*>(ep.data())->sin6_flowinfo);
    std::uint32_t scope = static_cast<std::uint32_t>(a.to_v6().scope_id());
    for (std::uint32_t v : {flow, scope})
      for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<std::uint8_t>(v >> s));
  }
  return in;
}

// Keyed with random keys: a remote cannot aim at one bucket.
struct EndpointHash {
  // Drawn once per hasher object. The map keeps its hasher, so an endpoint hashes alike for the
  // map's whole life; keys that changed later would make existing entries impossible to find.
  std::uint64_t k0, k1;
  EndpointHash() : k0(0), k1(0) {
    randombytes_buf(&k0, sizeof k0);
    randombytes_buf(&k1, sizeof k1);
  }
  std::size_t operator()(const UdpEndpoint& ep) const {
    auto in = hash_input(ep);
    return static_cast<std::size_t>(siphash(1, 3, k0, k1, in));
  }
  static std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, base::BytesView m);
};

// Fills only the QUIC half of the failure and leaves the address text empty.
// QuicFailure::to_transport_error tells the two sorts apart by whether this half is set.
QuicFailure quic_failure(QuicTransportError e) { return QuicFailure{std::move(e), {}}; }

// Reduces a QUIC error to the coarser code the stack acts on; the detail survives only in the
// message text. The return after the switch covers a value outside the listed kinds.
p2p::TransportErrc kind_of(const QuicTransportError& e) {
  using K = QuicTransportError::Kind;
  switch (e.kind) {
    case K::kReach:
    case K::kConnection:
    case K::kIo: return p2p::TransportErrc::kIo;
    case K::kHandshakeTimedOut: return p2p::TransportErrc::kTimeout;
    case K::kNoActiveListenerForDialAsListener: return p2p::TransportErrc::kUnsupported;
    case K::kHolePunchInProgress: return p2p::TransportErrc::kBusy;
  }
  return p2p::TransportErrc::kIo;
}
// The counterpart of quic_failure: no QUIC error, only the text, which later becomes
// kUnsupportedAddress.
QuicFailure not_supported(const Multiaddr& a) { return QuicFailure{std::nullopt, address_not_supported(a).value.message}; }

}  // namespace

// SipHash with c rounds per message word and d rounds at the end; the callers for endpoints use 1
// and 3.
std::uint64_t EndpointHash::siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, base::BytesView m) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Whole 8-byte words are absorbed first and the rest goes into a last word. For a 27-byte IPv6
  // input end is 24, leaving 3 bytes; for a 7-byte IPv4 input end is 0 and everything falls in the
  // last word.
  std::size_t end = m.size() - m.size() % 8;
  for (std::size_t i = 0; i < end; i += 8) {
    std::uint64_t w = 0;
    // Built byte by byte as a little-endian word, so the result depends neither on the host's byte
    // order nor on the alignment of the input.
    for (int j = 7; j >= 0; --j) w = (w << 8) | m[i + static_cast<std::size_t>(j)];
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  // The top byte carries the length modulo 256. At most 7 bytes remain, filling bits 0 to 55, so
  // they cannot overlap it. An input that is empty or a multiple of 8 long still gets this word.
  std::uint64_t b = static_cast<std::uint64_t>(m.size()) << 56;
  for (std::size_t j = 0; end + j < m.size(); ++j) b |= static_cast<std::uint64_t>(m[end + j]) << (8 * j);
  v3 ^= b;
  for (int r = 0; r < c; ++r) round();
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Uses fixed keys, unlike the map's hasher, so a given remote yields the same number on every call
// and in every process. pick_listener_for relies on that to choose the same listener again.
std::uint64_t socket_address_hash(const UdpEndpoint& ep) {
  auto in = hash_input(ep);
  return EndpointHash::siphash(1, 3, 0, 0, in);
}

// Exposed for the hash's own test.
std::uint64_t siphash_for_test(int c, int d, std::uint64_t k0, std::uint64_t k1, base::BytesView m) {
  return EndpointHash::siphash(c, d, k0, k1, m);
}

// ---- state ----

struct TransportState : std::enable_shared_from_this<TransportState> {
  asio::any_io_executor ex;
  std::shared_ptr<const QuicSettings> settings;
  std::chrono::milliseconds handshake_timeout{5000};
  bool draft29 = false;
  // The position matters: pick_listener_for indexes the candidates in this order, so opening or
  // closing a listener can change which one a remote maps to.
  std::vector<std::shared_ptr<ListenerCore>> listeners;  // in opening order
  std::shared_ptr<Endpoint> dial_endpoints[2];            // IPv4, IPv6
  // Keyed by the remote endpoint. The pointer is weak, so an entry does not keep an abandoned
  // punch alive; a stale entry stays until take_punch removes it or a new punch to the same remote
  // overwrites it.
  std::unordered_map<UdpEndpoint, std::weak_ptr<PunchState>, EndpointHash> punches;
  std::uint64_t next_listener = 1;

  ListenerCore* pick_listener_for(const UdpEndpoint& remote);
  std::shared_ptr<PunchState> take_punch(const UdpEndpoint& remote);
  void forget_listener(ListenerCore* l) {
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(), [l](auto& p) { return p.get() == l; }),
                    listeners.end());
  }
};

// The state shared by a QuicListener, its loops and the handshakes it has started. It feeds two
// separate queues: inbound for the swarm, read by next(), and events, read by next_event(). Each
// queue has its own signal, so draining one does not affect the other.
struct ListenerCore : std::enable_shared_from_this<ListenerCore> {
  ListenerCore(asio::any_io_executor ex) : inbound_signal(ex), event_signal(ex) {}
  std::uint64_t id = 0;
  // Weak because the transport state holds this core strongly; a strong pointer back would form a
  // cycle and neither would be freed.
  std::weak_ptr<TransportState> transport;
  std::shared_ptr<Endpoint> endpoint;
  DupFd socket;
  UdpEndpoint local;
  Version version = Version::kV1;
  std::unique_ptr<InterfaceWatcher> watcher;
  bool closed = false;
  // Bare IPs without duplicates; the port comes from local. On an unspecified address the watch
  // loop keeps the list current, otherwise it holds the one bound address.
  std::vector<asio::ip::address> listening;
  std::deque<p2p::ListenerEvent> inbound;  // what the swarm reads
  p2p::Signal inbound_signal;
  std::deque<ListenerEvent> events;
  p2p::Signal event_signal;

  // Built anew on each call. An IP for which no listen address can be formed is left out, so the
  // result can be shorter than the list.
  std::vector<Multiaddr> addresses() const {
    std::vector<Multiaddr> out;
    for (const auto& ip : listening)
      if (auto m = interface_listen_multiaddr(local, ip, version)) out.push_back(*m);
    return out;
  }
  void push_event(ListenerEvent e) {
    events.push_back(std::move(e));
    event_signal.notify();
  }
  void push_inbound(p2p::ListenerEvent e) {
    inbound.push_back(std::move(e));
    inbound_signal.notify();
  }
  // The swarm learns of address changes as a new list.
  void addresses_changed() { push_inbound(p2p::listener_event::AddressesChanged{addresses()}); }
  bool has_loopback() const {
    return std::any_of(listening.begin(), listening.end(), [](const auto& a) { return a.is_loopback(); });
  }
  void close() {
    if (closed) return;
    // Set before anything is closed, because closing the endpoint ends the accept loop, which
    // calls close() again; that second call must return at once. The loops and handshakes also
    // test this flag after each wait.
    closed = true;
    endpoint->close();  // every connection on it, outbound ones that reused the port too
    if (watcher) watcher->close();
    push_event({ListenerEvent::Kind::kListenerClosed, {}, std::nullopt});
    // Nothing was queued; this only wakes a waiting next(), which then sees the closed flag and
    // can end its stream.
    inbound_signal.notify();
    // The list may hold a strong reference to this object, so the caller must hold one of its own
    // while close() runs.
    if (auto t = transport.lock()) t->forget_listener(this);
  }
};

// Finds the listener whose port a dial or a punch to this remote should use, or null. The raw
// pointer is only good until the listener list changes, so callers use it before they suspend.
ListenerCore* TransportState::pick_listener_for(const UdpEndpoint& remote) {
  std::vector<ListenerCore*> cands;
  bool loopback = remote.address().is_loopback();
  for (auto& l : listeners) {
    if (l->closed || l->local.address().is_v4() != remote.address().is_v4()) continue;
    // A loopback remote can only be reached from a listener that has a loopback address itself.
    if (loopback && !l->has_loopback()) continue;
    cands.push_back(l.get());
  }
  if (cands.empty()) return nullptr;
  if (cands.size() == 1) return cands[0];
  // The hash spreads remotes over several listeners yet keeps each remote on one while the
  // candidates stay the same. With 3 candidates and a hash of 7 the pick is index 1.
  return cands[socket_address_hash(remote) % cands.size()];
}

// Claims the punch waiting for this remote, if there is one. The entry is removed in every case,
// so one punch receives at most one connection.
std::shared_ptr<PunchState> TransportState::take_punch(const UdpEndpoint& remote) {
  auto it = punches.find(remote);
  if (it == punches.end()) return nullptr;
  auto st = it->second.lock();
  punches.erase(it);
  if (!st || st->receiver_done) return nullptr;  // stale: an ordinary incoming connection
  return st;
}

namespace {

// An inbound connection in its handshake, until the swarm takes it: one
// never awaited (the swarm at its limit) is closed with the frame.
struct Unclaimed {
  std::shared_ptr<QuicConnection> c;
  bool claimed = false;
  explicit Unclaimed(std::shared_ptr<QuicConnection> conn) : c(std::move(conn)) {}
  // The moved-from object is marked as claimed, so however often the value moves on its way into
  // the coroutine frame, only the last holder can close the connection.
  Unclaimed(Unclaimed&& o) noexcept : c(std::move(o.c)), claimed(std::exchange(o.claimed, true)) {}
  ~Unclaimed() {
    if (!claimed && c) c->close();
  }
};

asio::awaitable<base::Result<p2p::Upgraded, p2p::TransportError>> inbound_handshake(std::shared_ptr<ListenerCore> core,
                                                                                    Unclaimed pending,
                                                                                    p2p::Multiaddr remote) {
  // The coroutine body starts only when it is awaited, so this line marks the moment the swarm
  // takes the connection. If the awaitable is destroyed before that, its parameters go with it and
  // the destructor of Unclaimed closes the connection.
  pending.claimed = true;
  auto r = co_await Connecting(pending.c).wait();
  // The listener may have closed during the handshake. A connection that completed all the same is
  // closed here, since nobody will receive it.
  if (core->closed) {
    if (r) r->second->close();
    co_return p2p::transport_err(p2p::TransportErrc::kClosed, "listener closed");
  }
  if (!r) co_return base::err(quic_failure(r.error()).to_transport_error());
  co_return p2p::Upgraded{r->first, r->second, socket_to_quic_multiaddr(core->local, core->version), std::move(remote)};
}

asio::awaitable<void> accept_loop(std::shared_ptr<ListenerCore> core) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A null connection ends the loop and closes the whole listener, which is how the swarm and
    // the event reader learn that the endpoint has stopped.
    auto c = co_await core->endpoint->accept();
    if (!c) {
      core->close();  // the endpoint accepts no more
      co_return;
    }
    if (core->closed) co_return;
    UdpEndpoint remote = unmap(c->path().remote);
    // If the transport is gone there is no punch table left to ask, and the connection counts as
    // an ordinary one.
    if (auto t = core->transport.lock()) {
      if (auto punch = t->take_punch(remote)) {
        // The remote's half of a hole punch: the punching dial returns it.
        punch->handed = std::move(c);
        punch->signal.notify();
        // The swarm hears nothing of this connection as incoming; it surfaces only as the result
        // of the punching dial.
        continue;
      }
    }
    auto remote_addr = socket_to_quic_multiaddr(remote, core->version);
    // The handshake travels with the event as an unstarted coroutine. The loop goes straight back
    // to accepting, so a slow remote cannot hold up the ones after it.
    core->push_inbound(p2p::listener_event::Incoming{socket_to_quic_multiaddr(core->local, core->version), remote_addr,
                                                     inbound_handshake(core, Unclaimed(std::move(c)), remote_addr)});
  }
}

asio::awaitable<void> watch_loop(std::shared_ptr<ListenerCore> core) {
  bool v4 = core->local.address().is_v4();
  for (;;) {
    auto e = co_await core->watcher->next();
    if (core->closed) co_return;
    if (!e) {
      // Both readers are told, since each queue has its own consumer.
      core->push_event({ListenerEvent::Kind::kListenerError, {}, e.error()});
      core->push_inbound(p2p::listener_event::Error{quic_failure(e.error()).to_transport_error()});
      log()->debug("interface watcher of listener {}: {}", core->id, e.error().to_string());
      // A lost notification is caught up by the watcher; any other error
      // would repeat forever.
      if (e.error().detail == std::error_code(ENOBUFS, std::generic_category()).message()) continue;
      co_return;
    }
    // The watcher reports both families, but the socket serves only its own.
    if (e->ip.is_v4() != v4) continue;
    auto it = std::find(core->listening.begin(), core->listening.end(), e->ip);
    auto addr = interface_listen_multiaddr(core->local, e->ip, core->version);
    if (!addr) continue;
    if (e->kind == InterfaceEvent::Kind::kUp) {
      // Drops repeats, among them the watcher's first report of the addresses open_listener has
      // already listed. Without this they would be announced twice.
      if (it != core->listening.end()) continue;
      log()->debug("New listen address (address={})", addr->to_string());
      core->listening.push_back(e->ip);
      core->push_event({ListenerEvent::Kind::kNewListenAddr, *addr, std::nullopt});
    } else {
      if (it == core->listening.end()) continue;
      log()->debug("Expired listen address (address={})", addr->to_string());
      core->listening.erase(it);
      core->push_event({ListenerEvent::Kind::kExpiredListenAddr, *addr, std::nullopt});
    }
    // Reached only after a real change, and after the list was updated, because the new list is
    // read from it here.
    core->addresses_changed();
  }
}

template <typename T>
asio::awaitable<base::Result<T, QuicFailure>> refused(QuicFailure f) {
  // Turns an error already known into an awaitable, so a plain function can refuse at the call
  // while its caller still awaits the result in the usual way.
  co_return base::err(std::move(f));
}

// The coroutine owns a reference to the endpoint, so one made for this dial alone lives at least
// until the handshake ends. Connecting starts only when the result is awaited.
asio::awaitable<base::Result<QuicDialed, QuicFailure>> outbound_connect(std::shared_ptr<Endpoint> ep,
                                                                         UdpEndpoint remote) {
  auto c = ep->connect(remote, std::nullopt);
  if (!c) co_return base::err(quic_failure(c.error()));
  auto r = co_await Connecting(*c).wait();
  if (!r) co_return base::err(quic_failure(r.error()));
  co_return QuicDialed{r->first, r->second, ep->local_endpoint(), remote};
}

// Gives a punched connection the same result type as an ordinary dial. The local address is passed
// in by value because the listener may be gone when the attempt ends.
asio::awaitable<base::Result<QuicDialed, QuicFailure>> punched(
    asio::awaitable<base::Result<std::pair<p2p::PeerId, std::shared_ptr<QuicConnection>>, QuicTransportError>> attempt,
    UdpEndpoint local, UdpEndpoint remote) {
  auto r = co_await std::move(attempt);
  if (!r) co_return base::err(quic_failure(r.error()));
  co_return QuicDialed{r->first, r->second, local, remote};
}

// The stack's side of a dial: the peer named by the address (or the caller)
// must be the one proven.
asio::awaitable<base::Result<p2p::Upgraded, p2p::TransportError>> to_upgraded(
    asio::awaitable<base::Result<QuicDialed, QuicFailure>> inner, std::optional<p2p::PeerId> want) {
  auto r = co_await std::move(inner);
  if (!r) co_return base::err(r.error().to_transport_error());
  // Without a wanted peer, whoever proves an identity is accepted. On a mismatch the connection is
  // closed first, since the caller gets only the error and could not close it.
  if (want && r->peer != *want) {
    r->conn->close();
    co_return p2p::transport_err(p2p::TransportErrc::kPeerIdMismatch, "peer id mismatch: dialled " + want->to_string() +
                                                                          ", reached " + r->peer.to_string());
  }
  co_return p2p::Upgraded{r->peer, r->conn, socket_to_quic_multiaddr(r->local, Version::kV1),
                          socket_to_quic_multiaddr(r->remote, Version::kV1)};
}

asio::awaitable<base::Result<p2p::Upgraded, p2p::TransportError>> refused_with(p2p::TransportError e) {
  co_return base::err(std::move(e));
}

}  // namespace

p2p::TransportError QuicFailure::to_transport_error() const {
  if (!quic) return {p2p::TransportErrc::kUnsupportedAddress, not_supported};
  return {kind_of(*quic), quic->to_string()};
}

// ---- QuicListener ----

QuicListener::~QuicListener() { core_->close(); }
std::vector<Multiaddr> QuicListener::addresses() const { return core_->addresses(); }
void QuicListener::close() { core_->close(); }
std::uint64_t QuicListener::id() const { return core_->id; }
UdpEndpoint QuicListener::local_endpoint() const { return core_->local; }

// The local copy of the core keeps it alive even if the listener object is destroyed during the
// wait. Events queued before closing are still delivered; the empty result comes only once the
// queue is drained.
asio::awaitable<std::optional<p2p::ListenerEvent>> QuicListener::next() {
  auto core = core_;
  while (core->inbound.empty() && !core->closed) co_await core->inbound_signal.wait();
  if (core->inbound.empty()) co_return std::nullopt;
  auto in = std::move(core->inbound.front());
  core->inbound.pop_front();
  co_return in;
}

asio::awaitable<ListenerEvent> QuicListener::next_event() {
  auto core = core_;
  while (core->events.empty()) co_await core->event_signal.wait();
  // Copied rather than moved, because the closed event remains at the front and every later call
  // returns it again.
  auto e = core->events.front();
  // The closed event stays: the stream has ended.
  if (e.kind != ListenerEvent::Kind::kListenerClosed) core->events.pop_front();
  co_return e;
}

// ---- QuicTransport ----

QuicTransport::QuicTransport(asio::any_io_executor ex, QuicTransportConfig config)
    : st_(std::make_shared<TransportState>()) {
  st_->ex = ex;
  st_->handshake_timeout = config.handshake_timeout;
  st_->draft29 = config.support_draft_29;
  // One immutable settings object, shared by the endpoints of all listeners and dials of this
  // transport.
  st_->settings = quic_settings_from_config(config);
}

QuicTransport::~QuicTransport() = default;

std::unique_ptr<QuicTransport> quic_transport_new(asio::any_io_executor ex, QuicTransportConfig config) {
  return std::make_unique<QuicTransport>(ex, std::move(config));
}

const std::shared_ptr<const QuicSettings>& QuicTransport::settings() const { return st_->settings; }

// Support means that the address parses as a QUIC socket address, with draft-29 addresses subject
// to the configured flag. Nothing is opened.
bool QuicTransport::supports(const Multiaddr& addr) const {
  return quic_multiaddr_to_socket(addr, st_->draft29).has_value();
}

// Binds, wraps the socket in an endpoint, fills the core, then registers it and starts its loops.
// The steps that can fail come before registration, so a half-built listener is never picked for a
// dial.
base::Result<std::unique_ptr<QuicListener>, QuicFailure> QuicTransport::open_listener(const Multiaddr& addr) {
  auto q = quic_multiaddr_to_socket(addr, st_->draft29);
  if (!q) return base::err(not_supported(addr));
  auto sock = create_listen_socket(st_->ex, q->socket);
  if (!sock) return base::err(quic_failure(sock.error()));
  // Must come before the socket is moved into the endpoint below, after which its handle can no
  // longer be read here.
  auto dup = duplicate(sock->native_handle());
  if (!dup) return base::err(quic_failure(dup.error()));
  auto ep = make_endpoint(st_->ex, st_->settings, true, std::move(*sock));
  if (!ep) return base::err(quic_failure(ep.error()));

  auto core = std::make_shared<ListenerCore>(st_->ex);
  core->id = st_->next_listener++;
  core->transport = st_;
  core->endpoint = *ep;
  // Read back from the descriptor because the request may have named port 0, where the system
  // picks the real port. It must precede the move of the duplicate on the next line.
  core->local = dup->local_endpoint().value_or((*ep)->local_endpoint());
  core->socket = std::move(*dup);
  core->version = q->version;
  if (core->local.address().is_unspecified()) {
    auto w = interface_watcher_new(st_->ex);
    if (!w) {
      (*ep)->close();
      return base::err(quic_failure(w.error()));
    }
    core->watcher = std::move(*w);
    // The addresses present now, so the stack can announce them at once;
    // the watcher's first report of them is then no news.
    for (const auto& ip : p2p::interface_addresses(core->local.address().is_v6(), true)) {
      if (std::find(core->listening.begin(), core->listening.end(), ip) != core->listening.end()) continue;
      core->listening.push_back(ip);
      if (auto m = interface_listen_multiaddr(core->local, ip, core->version))
        core->push_event({ListenerEvent::Kind::kNewListenAddr, *m, std::nullopt});
    }
  } else {
    // A concrete address does not follow interface changes, so there is no watcher and this one
    // entry stays for the listener's life.
    core->listening.push_back(core->local.address());
    core->push_event({ListenerEvent::Kind::kNewListenAddr, socket_to_quic_multiaddr(core->local, core->version),
                      std::nullopt});
  }
  st_->listeners.push_back(core);
  // Later dials of this family leave from the listener's port instead.
  st_->dial_endpoints[core->local.address().is_v6() ? 1 : 0].reset();
  // Each loop holds its own reference to the core, which therefore lives until both have ended,
  // even after the listener object is gone.
  asio::co_spawn(st_->ex, accept_loop(core), asio::detached);
  if (core->watcher) asio::co_spawn(st_->ex, watch_loop(core), asio::detached);
  return std::make_unique<QuicListener>(core);
}

base::Result<std::unique_ptr<p2p::Listener>, p2p::TransportError> QuicTransport::listen(const Multiaddr& addr) {
  auto l = open_listener(addr);
  if (!l) {
    auto e = l.error().to_transport_error();
    // Only QUIC failures get the address as a prefix; an unsupported address keeps its own text.
    if (l.error().quic) e.message = "listen on " + addr.to_string() + ": " + e.message;
    return base::err(std::move(e));
  }
  return std::unique_ptr<p2p::Listener>(std::move(*l));
}

asio::awaitable<base::Result<QuicDialed, QuicFailure>> QuicTransport::dial_with(const Multiaddr& addr, DialRole role,
                                                                                PortUse port) {
  // Not a coroutine itself: every refusal is decided here, at the call.
  auto target = dial_target_from_multiaddr(addr, st_->draft29);
  if (!target) return refused<QuicDialed>(not_supported(addr));
  const UdpEndpoint remote = target->socket;
  const int family = remote.address().is_v6() ? 1 : 0;

  // Three of the four combinations are real dials. Only the listener role with a new port falls
  // through to hole punching.
  if (role == DialRole::kDialer || port == PortUse::kReuse) {
    std::shared_ptr<Endpoint> ep;
    if (port == PortUse::kReuse) {
      // Sending from the listener's endpoint gives the dial the same source port that remotes use
      // to reach this node.
      if (auto* l = st_->pick_listener_for(remote)) {
        ep = l->endpoint;
      } else {
        auto& cached = st_->dial_endpoints[family];
        // Also replaces a cached endpoint that has since closed. Dials still using an earlier
        // endpoint hold their own reference and are not disturbed.
        if (!cached || cached->is_closed()) {
          auto made = bind_dial_endpoint(st_->ex, st_->settings, family == 1);
          if (!made) return refused<QuicDialed>(quic_failure(made.error()));
          cached = *made;
        }
        ep = cached;
      }
    } else {
      // A new port means a fresh endpoint for this dial alone; it is never put in the cache.
      auto made = bind_dial_endpoint(st_->ex, st_->settings, family == 1);
      if (!made) return refused<QuicDialed>(quic_failure(made.error()));
      ep = *made;
    }
    return outbound_connect(std::move(ep), remote);
  }

  // Role listener with a new port: punch a hole for the remote's own dial.
  if (!target->peer) return refused<QuicDialed>(not_supported(addr));
  // Unlike a dial with port reuse there is no fallback here: the remote's connection has to arrive
  // at a listener, so without one the punch cannot succeed.
  auto* l = st_->pick_listener_for(remote);
  if (!l) return refused<QuicDialed>(quic_failure(QuicTransportError::no_active_listener()));
  auto dup = duplicate(l->endpoint->native_handle());
  if (!dup) return refused<QuicDialed>(quic_failure(dup.error()));
  log()->debug("Preparing for hole-punch from {}", addr.to_string());
  // Only one live punch per remote is allowed, because an incoming connection is matched by remote
  // endpoint alone. An entry that has expired or finished does not block and is overwritten below.
  if (auto it = st_->punches.find(remote); it != st_->punches.end()) {
    auto alive = it->second.lock();
    if (alive && !alive->receiver_done)
      return refused<QuicDialed>(quic_failure(QuicTransportError::hole_punch_in_progress(remote)));
  }
  auto ps = std::make_shared<PunchState>(st_->ex);
  // Registered at the call, before the attempt starts, so the remote's connection is matched even
  // if it arrives early.
  st_->punches[remote] = ps;
  return punched(punch_dial_attempt(PunchReceiver(ps), std::move(*dup), remote, *target->peer, st_->handshake_timeout),
                 l->local, remote);
}

namespace {
// The peer a dial must reach: the address's, else the caller's; both given
// and different is a contradiction.
base::Result<std::optional<p2p::PeerId>, p2p::TransportError> wanted_peer(const Multiaddr& addr,
                                                                         const std::optional<p2p::PeerId>& expected) {
  // If only one side names a peer, that one is used; if neither does, the result is an empty
  // optional, which is a success and means any peer will do.
  auto in_addr = addr.peer_id();
  if (in_addr && expected && *in_addr != *expected)
    return p2p::transport_err(p2p::TransportErrc::kPeerIdMismatch, "peer id in address differs from the dialled peer");
  return in_addr ? in_addr : expected;
}
}  // namespace

asio::awaitable<base::Result<p2p::Upgraded, p2p::TransportError>> QuicTransport::dial(const Multiaddr& addr,
                                                                                    std::optional<p2p::PeerId> expected,
                                                                                    p2p::DialParams params) {
  auto want = wanted_peer(addr, expected);
  if (!want) return refused_with(want.error());
  // An unset port choice follows the role: a dialer reuses a port and a listener takes a new one,
  // so the listener role punches a hole unless told otherwise.
  const PortUse port = params.port_use.value_or(params.role == DialRole::kListener ? PortUse::kNew : PortUse::kReuse);
  // A hole punch needs the peer in the address; the caller's will do.
  Multiaddr target = addr;
  if (params.role == DialRole::kListener && !addr.peer_id() && *want) target.push_p2p(**want);
  // The wanted peer is passed on separately because an ordinary dial in dial_with does not look at
  // it; the check happens after the handshake.
  return to_upgraded(dial_with(target, params.role, port), *want);
}

// Empty until a dial of this family has needed its own endpoint, and again once a listener of the
// family opens, since that clears the slot.
std::optional<UdpEndpoint> QuicTransport::cached_dial_endpoint(bool v6) const {
  const auto& e = st_->dial_endpoints[v6 ? 1 : 0];
  if (!e) return std::nullopt;
  return e->local_endpoint();
}

std::size_t QuicTransport::pending_hole_punches() const {
  std::size_t n = 0;
  // The map's size would count too many, as expired and finished punches can linger in it; only
  // those still waiting are counted.
  for (auto& [ep, w] : st_->punches) {
    auto s = w.lock();
    n += s && !s->receiver_done;
  }
  return n;
}

}  // namespace network::quic
