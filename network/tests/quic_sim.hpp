/*
 * Connections hand outgoing datagrams to a send hook, which stamps each with an arrival time and
 * queues it on one shared wire. run_until moves the clock to the next arrival or deadline and
 * passes due datagrams to the endpoint with the matching address, which finds the connection by
 * DCID or tries to accept a new one. Connections read time from `now` and run with their own timer
 * off, so after dial() queues its first packets a test must call run_until or run_for to make
 * progress.
 */
#pragma once
// An in-memory network for QUIC connection tests: endpoints that route
// datagrams by DCID the way a UDP endpoint does, a wire with fixed latency
// and an optional loss filter, and a virtual clock that jumps to the next
// datagram or connection deadline. No sockets.
#include <gnutls/gnutls.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "network/quic/config.hpp"
#include "network/quic/connection.hpp"
#include "network/quic/packet.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace network::quic::test {

struct Identity {
  explicit Identity(std::uint8_t fill)
      : seed(make_seed(fill)),
        key(p2p::Ed25519KeyPair::from_seed(seed)),
        id(p2p::PeerId::from_public_key(key.public_key())),
        config(quic_config_new(key, std::span<const std::uint8_t, 32>(seed))),
        settings(quic_settings_from_config(config)) {}
  static std::array<std::uint8_t, 32> make_seed(std::uint8_t fill) {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    return s;
  }
  // Declaration order matters: each member from `key` on is initialised from ones above it.
  std::array<std::uint8_t, 32> seed;
  p2p::Ed25519KeyPair key;
  p2p::PeerId id;
  QuicTransportConfig config;
  std::shared_ptr<const QuicSettings> settings;
};

class Sim {
 public:
  struct Packet {
    Clock::time_point at;
    udp::endpoint from, to;
    base::Bytes data;
  };

  struct Ep {
    Sim* sim = nullptr;
    udp::endpoint addr;
    std::shared_ptr<const QuicSettings> settings;
    gnutls_certificate_credentials_t cert_override = nullptr;
    // Weak, so `conns` holds the owning reference; an expired entry is treated like an unknown
    // DCID.
    std::map<base::Bytes, std::weak_ptr<QuicConnection>> routes;
    std::vector<std::shared_ptr<QuicConnection>> conns;
    std::vector<std::shared_ptr<QuicConnection>> accepted;
    std::size_t dropped = 0;
    std::size_t received = 0;

    ConnectionOptions options() {
      ConnectionOptions o;
      o.drive_timer = false;
      o.clock = [s = sim] { return s->now; };
      o.certificate_override = cert_override;
      return o;
    }
    // `self` is still empty while connect or accept runs, so cid_added reads it at call time. Fill
    // it before start() or on_datagram().
    ConnectionHooks hooks(std::shared_ptr<std::weak_ptr<QuicConnection>> self) {
      ConnectionHooks h;
      h.send = [this](base::BytesView d, const udp::endpoint& to) {
        sim->wire.push_back(Packet{sim->now + sim->latency, addr, to, base::Bytes(d.begin(), d.end())});
      };
      h.cid_added = [this, self](base::BytesView cid) { routes[base::Bytes(cid.begin(), cid.end())] = *self; };
      h.cid_removed = [this](base::BytesView cid) { routes.erase(base::Bytes(cid.begin(), cid.end())); };
      h.finished = [] {};
      return h;
    }
    std::shared_ptr<QuicConnection> dial(const Ep& to, std::optional<p2p::PeerId> expected = std::nullopt) {
      auto self = std::make_shared<std::weak_ptr<QuicConnection>>();
      auto c = QuicConnection::connect(sim->io.get_executor(), settings, hooks(self), Path{addr, to.addr},
                                       std::move(expected), sim->now, options());
      if (!c) return nullptr;
      *self = *c;
      conns.push_back(*c);
      (*c)->start(sim->now);
      return *c;
    }
    void receive(const Packet& p) {
      ++received;
      auto h = inspect_datagram(p.data);
      if (!h) {
        ++dropped;
        return;
      }
      if (auto it = routes.find(h->dcid); it != routes.end()) {
        if (auto c = it->second.lock()) {
          c->on_datagram(p.data, Path{addr, p.from}, sim->now);
          return;
        }
      }
      auto self = std::make_shared<std::weak_ptr<QuicConnection>>();
      auto c = QuicConnection::accept(sim->io.get_executor(), settings, hooks(self), p.data, Path{addr, p.from},
                                      sim->now, options());
      if (!c) {
        ++dropped;
        return;
      }
      *self = c;
      conns.push_back(c);
      accepted.push_back(c);
      // accept() was given this datagram too, but the connection is fed it only here, once `self`
      // is set.
      c->on_datagram(p.data, Path{addr, p.from}, sim->now);
    }
  };

  Ep& endpoint(const Identity& id, std::uint16_t port) {
    auto e = std::make_unique<Ep>();
    e->sim = this;
    e->addr = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    e->settings = id.settings;
    // Held by pointer because the hooks capture the Ep's address, which must survive growth of
    // `eps`.
    eps.push_back(std::move(e));
    return *eps.back();
  }

  void deliver(const Packet& p) {
    for (auto& e : eps)
      if (e->addr == p.to) e->receive(p);
  }

  // Runs until `pred` holds or `limit` of virtual time passed.
  bool run_until(const std::function<bool()>& pred, Clock::duration limit = std::chrono::seconds(60)) {
    const auto end = now + limit;
    for (std::size_t guard = 0; guard < 50'000'000; ++guard) {
      // Handlers may post more handlers, so poll until none is ready; restart() is needed because
      // poll() stops a context that has run out of work.
      do {
        io.restart();
      } while (io.poll() > 0);
      if (pred()) return true;
      auto next = Clock::time_point::max();
      if (!wire.empty()) next = wire.front().at;
      for (auto& e : eps)
        for (auto& c : e->conns)
          if (!c->is_finished()) next = std::min(next, c->deadline());
      // Nothing in flight and no deadline left: returns early with the clock unmoved, so run_for
      // may cover less than `d`.
      if (next == Clock::time_point::max()) return pred();
      if (next > end) {
        now = end;
        return pred();
      }
      // A deadline already in the past must not turn the clock back.
      now = std::max(now, next);
      while (!wire.empty() && wire.front().at <= now) {
        Packet p = std::move(wire.front());
        wire.pop_front();
        // Runs before `drop`, so it also sees packets about to be lost, and `drop` judges the
        // edited packet.
        if (tap) tap(p);
        if (drop && drop(p)) continue;
        deliver(p);
      }
      // Timeouts come after deliveries, so a datagram arriving at the same instant can still move
      // a deadline. Indexing and the copied pointer stay valid if `conns` grows meanwhile.
      for (auto& e : eps)
        for (std::size_t i = 0; i < e->conns.size(); ++i) {
          auto c = e->conns[i];
          if (!c->is_finished() && c->deadline() <= now) c->on_timeout(now);
        }
    }
    return pred();
  }
  void run_for(Clock::duration d) {
    run_until([] { return false; }, d);
  }

  boost::asio::io_context io;
  Clock::time_point now{std::chrono::hours(1000)};
  // Lowering this with packets in flight breaks the wire's order: one due at 10 ms would hold back
  // a later one due at 2 ms.
  Clock::duration latency = std::chrono::milliseconds(1);
  std::deque<Packet> wire;  // constant latency keeps it sorted by time
  std::function<bool(const Packet&)> drop;  // true: the packet is lost
  std::function<void(Packet&)> tap;         // sees (and may edit) every packet
  std::vector<std::unique_ptr<Ep>> eps;
};

}  // namespace network::quic::test
