/*
 * Turns listen addresses into gateway port mappings as a state machine that makes no gateway call
 * itself. start() queues a search, and a result with a routable external address moves the state
 * to kReady, where consider() creates one mapping per protocol and port and request() queues its
 * add. Add results and ticks then drive activation, withdrawal and renewal. Work leaves through
 * the command and event queues, so the driver has to empty both after a call that may fill them,
 * and next_deadline() tells it when to tick.
 */
#include "p2p/upnp/core.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace p2p::upnp {

namespace {

std::optional<std::array<int, 4>> parse_ipv4(const std::string& ip) {
  std::array<int, 4> b{};
  char tail = 0;
  if (std::sscanf(ip.c_str(), "%3d.%3d.%3d.%3d%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4) return std::nullopt;
  for (int v : b)
    if (v < 0 || v > 255) return std::nullopt;
  return b;
}

// What a listen address maps as: its transport port on the gateway.
struct Key {
  Protocol protocol;
  std::uint16_t port;
};

std::optional<Key> key_of(const Multiaddr& a, const std::string& lan_addr) {
  const auto& c = a.components();
  if (c.size() < 2 || c[0].proto != Proto::kIp4 || ip_of(a) != lan_addr) return std::nullopt;
  if (c[1].proto == Proto::kTcp) {
    // Plain TCP only: anything after the port but our peer id is another transport.
    if (c.size() > 3 || (c.size() == 3 && c[2].proto != Proto::kP2p)) return std::nullopt;
    return Key{Protocol::kTcp, *port_of(a, Proto::kTcp)};
  }
  // What follows the port is not checked for UDP, so the layers above it do not matter here;
  // with_ip() carries them over into the external address.
  if (c[1].proto == Proto::kUdp) return Key{Protocol::kUdp, *port_of(a, Proto::kUdp)};
  return std::nullopt;
}

// `a` with its ip4 value replaced by `ip` and any peer id dropped.
std::optional<Multiaddr> with_ip(const Multiaddr& a, const std::string& ip) {
  Multiaddr plain = a.without_peer_id();
  // Port 0 is a throwaway: the address is built only to turn the text into an ip4 component, which
  // then replaces the first component of `a`.
  auto first = make_tcp_multiaddr(ip, 0);
  if (first.empty() || first.components()[0].proto != Proto::kIp4) return std::nullopt;
  Multiaddr out;
  out.push(first.components()[0]);
  for (std::size_t i = 1; i < plain.components().size(); ++i) out.push(plain.components()[i]);
  return out;
}

}  // namespace

bool is_routable_ipv4(const std::string& ip) {
  auto b = parse_ipv4(ip);
  if (!b) return false;
  const auto& v = *b;
  if (v[0] == 0 || v[0] == 10 || v[0] == 127 || v[0] >= 224) return false;
  if (v[0] == 100 && (v[1] & 0xc0) == 64) return false;   // shared address space (CGNAT)
  if (v[0] == 169 && v[1] == 254) return false;
  // Matches 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
  if (v[0] == 172 && (v[1] & 0xf0) == 16) return false;
  if (v[0] == 192 && v[1] == 168) return false;
  if (v[0] == 192 && v[1] == 0 && (v[2] == 0 || v[2] == 2)) return false;  // IETF protocol, TEST-NET-1
  if (v[0] == 198 && (v[1] & 0xfe) == 18) return false;   // benchmarking
  if (v[0] == 198 && v[1] == 51 && v[2] == 100) return false;
  if (v[0] == 203 && v[1] == 0 && v[2] == 113) return false;
  return true;
}

void UpnpCore::start() {
  if (state_ != State::kIdle) return;
  state_ = State::kSearching;
  commands_.push_back(command::Search{});
}

void UpnpCore::on_search_result(base::Result<GatewayInfo, base::Error> r, Instant now) {
  (void)now;
  // A shutdown during the search lands here, so a late result cannot bring the core back to
  // kReady.
  if (state_ != State::kSearching) return;
  if (!r) {
    state_ = State::kNoGateway;
    events_.push_back(event::GatewayNotFound{r.error().message});
    return;
  }
  gateway_ = *r;
  if (!is_routable_ipv4(gateway_.external_ip)) {
    state_ = State::kNonRoutable;
    events_.push_back(event::NonRoutableGateway{gateway_.external_ip});
    return;
  }
  state_ = State::kReady;
  // Addresses that arrived during the search were only recorded; this is where they get their
  // mappings.
  for (const auto& a : listen_) consider(a);
}

void UpnpCore::on_new_listen_addr(const Multiaddr& a) {
  if (state_ == State::kShutdown) return;
  if (std::find(listen_.begin(), listen_.end(), a) != listen_.end()) return;
  listen_.push_back(a);
  if (state_ == State::kReady) consider(a);
}

void UpnpCore::on_expired_listen_addr(const Multiaddr& a) {
  // Erased before the loop below, which would otherwise map the expired address again.
  std::erase(listen_, a);
  // Matched by address, not by port: an address that merely shares a port with the mapping's owner
  // expires without touching the mapping.
  auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) { return m.listen == a; });
  if (it == mappings_.end()) return;
  if (it->active) events_.push_back(event::ExpiredExternalAddr{it->external});
  commands_.push_back(command::DeleteMapping{it->protocol, it->port});
  mappings_.erase(it);
  // Another listen address on the same port (e.g. a second interface entry)
  // may still want the mapping.
  for (const auto& l : listen_) consider(l);
}

void UpnpCore::consider(const Multiaddr& a) {
  auto key = key_of(a, gateway_.lan_addr);
  // Two UDP addresses on port 4001 share one key, so only the first gets a mapping and an external
  // address.
  if (!key || find(key->protocol, key->port)) return;
  auto external = with_ip(a, gateway_.external_ip);
  if (!external) return;
  mappings_.push_back(Mapping{key->protocol, key->port, a, *external});
  request(mappings_.back());
}

void UpnpCore::request(Mapping& m) {
  // Keeps on_tick() from queuing a second add for this mapping until on_add_result() clears it.
  m.in_flight = true;
  commands_.push_back(command::AddMapping{m.protocol, m.port, gateway_.lan_addr, m.port, s_.lease, s_.description});
}

UpnpCore::Mapping* UpnpCore::find(Protocol p, std::uint16_t port) {
  for (auto& m : mappings_)
    if (m.protocol == p && m.port == port) return &m;
  return nullptr;
}

void UpnpCore::on_add_result(Protocol p, std::uint16_t port, base::Status<base::Error> r, Instant now) {
  Mapping* m = find(p, port);
  if (!m || !m->in_flight) return;  // deleted meanwhile
  m->in_flight = false;
  // A permanent lease (0) is still refreshed now and then, in case the
  // gateway restarted and forgot it.
  auto half = std::max<std::chrono::seconds>(s_.lease / 2, std::chrono::seconds(1));
  // Set on failure too, so a refused mapping is tried again after the same wait. A lease of 3600 s
  // gives 1800 s; the one second floor keeps a zero lease from being due again at once.
  m->renew_at = now + half;
  if (r) {
    // A successful renewal is silent; only the change from inactive to active is announced.
    if (!m->active) {
      m->active = true;
      events_.push_back(event::NewExternalAddr{m->external, m->listen});
    }
    return;
  }
  // A failed renewal withdraws the address, and a later success announces it anew.
  if (m->active) {
    m->active = false;
    events_.push_back(event::ExpiredExternalAddr{m->external});
  }
  events_.push_back(event::MappingFailed{m->listen, r.error().message});
}

void UpnpCore::on_tick(Instant now) {
  if (state_ != State::kReady) return;
  for (auto& m : mappings_)
    if (!m.in_flight && m.renew_at <= now) request(m);
}

void UpnpCore::shutdown() {
  if (state_ == State::kShutdown) return;
  state_ = State::kShutdown;
  for (const auto& m : mappings_) {
    if (m.active) events_.push_back(event::ExpiredExternalAddr{m.external});
    // Also when an add is still queued: the delete runs after it.
    if (m.active || m.in_flight) commands_.push_back(command::DeleteMapping{m.protocol, m.port});
  }
  // With no mappings left, add results still on their way find nothing in on_add_result() and are
  // dropped.
  mappings_.clear();
  listen_.clear();
}

std::optional<Command> UpnpCore::take_command() {
  if (commands_.empty()) return std::nullopt;
  Command c = std::move(commands_.front());
  commands_.pop_front();
  return c;
}

// g++ 12 at -O3 takes the moved-from variant's members for uninitialised (a
// known false positive with std::variant moves).
std::optional<Event> UpnpCore::take_event() { return events_.take(); }

std::optional<Instant> UpnpCore::next_deadline() const {
  if (state_ != State::kReady) return std::nullopt;
  std::optional<Instant> at;
  // Mappings in flight are skipped because their renew_at is old: a past deadline would wake the
  // driver again and again while on_tick() has nothing to request.
  for (const auto& m : mappings_)
    if (!m.in_flight && (!at || m.renew_at < *at)) at = m.renew_at;
  return at;
}

}  // namespace p2p::upnp
