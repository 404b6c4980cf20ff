/*
 * Listens and dials over TCP and turns each connected socket into an upgraded connection. A
 * listener's accept loop queues events that next() hands out; an incoming event carries an upgrade
 * that has not started, so a slow handshake does not hold up accepting. A dial connects first,
 * then runs the same upgrade. Listeners and dials share listen_ports_: listen() adds a port, the
 * listener's close() takes it out, and connect() may bind to one. Listeners refer back to the
 * transport, which must therefore outlive them.
 */
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "p2p/core/task_scope.hpp"

#include "p2p/transport/interfaces.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>

#include "base/accept_backoff.hpp"
#include "base/log.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/tcp/socket_stream.hpp"

namespace p2p::tcp {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Gives nullopt when the address lacks an IP or a TCP port, or when the IP text does not parse;
// callers treat that as an unsupported address.
std::optional<tcp::endpoint> endpoint_of(const Multiaddr& a) {
  auto ip = ip_of(a);
  auto port = port_of(a, Proto::kTcp);
  if (!ip || !port) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(*ip, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, *port);
}

Multiaddr to_multiaddr(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 peer seen through an IPv6 socket shows up as ::ffff:a.b.c.d; unmapping it gives the
  // plain IPv4 form that other code compares and dials.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return make_tcp_multiaddr(addr.to_string(), ep.port());
}

// Closes whatever it points at when the upgrade time runs out.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::milliseconds d, std::function<void()> on_expiry)
      : t_(std::make_shared<asio::steady_timer>(ex, d)), fire_(std::make_shared<std::function<void()>>(std::move(on_expiry))) {
    // The handler holds its own reference to the shared function, so it can still look at it after
    // the Deadline is gone.
    t_->async_wait([fire = fire_](boost::system::error_code ec) {
      if (!ec && *fire) (*fire)();
    });
  }
  // Cancelling does not recall a handler that is already queued with success. Emptying the
  // function first makes such a late handler do nothing, instead of touching a socket that has
  // left scope.
  ~Deadline() {
    *fire_ = nullptr;
    t_->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> t_;
  std::shared_ptr<std::function<void()>> fire_;
};

// Loopback, RFC 1918, link-local and unique-local destinations. A peer there
// observes nothing worth learning from our source port, and peers that find
// each other over mDNS dial each other at once: from both listening ports the
// SYNs can cross into one TCP connection with two dialers, whose security
// handshake then fails on both ends.
bool local_destination(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    // A mapped address is judged by the IPv4 ranges below, since its IPv6 bytes would match none
    // of the ranges on the next line.
    if (v6.is_v4_mapped()) return local_destination(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both count as unique-local.
    return v6.is_link_local() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
  }
  const auto b = a.to_v4().to_bytes();
  // The mask on the second byte covers 172.16 to 172.31: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is
  // 32 and does not.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

void set_reuse_port(tcp::socket::native_handle_type fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

class TcpListener : public Listener {
 public:
  TcpListener(TcpTransport& t, tcp::acceptor acc, std::vector<Multiaddr> addrs, std::uint16_t port)
      : t_(t), acc_(std::move(acc)), addrs_(std::move(addrs)), port_(port), signal_(acc_.get_executor()) {}
  ~TcpListener() override {
    close();
  }

  void start() { tasks_.spawn(acc_.get_executor(), accept_loop()); }
  std::vector<Multiaddr> addresses() const override { return addrs_; }

  asio::awaitable<std::optional<ListenerEvent>> next() override {
    // Taken before the first suspension, because the listener may be destroyed while this
    // coroutine waits. After waking, `alive` has to be asked before any member is read.
    const auto alive = tasks_.watch();
    while (queue_.empty() && !closed_) {
      co_await signal_.wait();
      if (!alive.open()) co_return std::nullopt;
    }
    // Reached with an empty queue only after close(). Events queued before the close are still
    // handed out first.
    if (queue_.empty()) co_return std::nullopt;
    ListenerEvent e = std::move(queue_.front());
    queue_.pop_front();
    co_return e;
  }

  void close() override {
    if (closed_) return;
    // Set before the acceptor closes, so the accept loop finds it when its aborted accept resumes.
    // It also makes a second close() a no-op, which keeps the port from being taken out of the
    // transport's set twice.
    closed_ = true;
    boost::system::error_code ec;
    acc_.close(ec);
    t_.forget_listen_port(port_);
    signal_.notify();
  }

 private:
  asio::awaitable<void> accept_loop() {
    base::AcceptBackoff backoff;
    asio::steady_timer pause(acc_.get_executor());
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Comes before the error check, so a close is not reported as a failed accept.
      if (closed_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors every accept fails at once: wait, and say so once.
        const auto step = backoff.failed();
        if (step.first) {
          base::logger("p2p.tcp")->warn("accept failed: {}; accepting again after pauses while it lasts", ec.message());
          push(listener_event::Error{{TransportErrc::kIo, "accept failed: " + ec.message()}});
        }
        pause.expires_after(step.pause);
        // The pause reuses `ec`, which is why the accept error is logged and pushed before it.
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) co_return;
        continue;
      }
      if (const auto failed = backoff.succeeded()) {
        base::logger("p2p.tcp")->info("accepting again after {} failed accepts", failed);
      }
      Multiaddr local = to_multiaddr(sock.local_endpoint(ec));
      auto remote_ep = sock.remote_endpoint(ec);
      // The peer may be gone by now, and then the remote endpoint cannot be read. The event still
      // goes out with an empty address, and the upgrade reports what failed.
      Multiaddr remote = ec ? Multiaddr{} : to_multiaddr(remote_ep);
      push(listener_event::Incoming{std::move(local), std::move(remote),
                                    t_.upgrade(std::move(sock), UpgradeRole::kListener, std::nullopt)});
    }
  }
  void push(ListenerEvent e) {
    queue_.push_back(std::move(e));
    signal_.notify();
  }

  TcpTransport& t_;
  tcp::acceptor acc_;
  std::vector<Multiaddr> addrs_;
  std::uint16_t port_;
  Signal signal_;
  std::deque<ListenerEvent> queue_;
  bool closed_ = false;
  // Declared last and so destroyed first, while the members its coroutines use still exist.
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace

TcpTransport::TcpTransport(asio::any_io_executor ex, const Ed25519KeyPair& identity, Settings s)
    : ex_(ex), upgrader_(ex, identity, s.upgrade), s_(s) {}

// A trailing peer id is not counted, so ip/tcp and ip/tcp/p2p both come to n = 2, while anything
// layered on top of TCP comes to more and is refused.
bool TcpTransport::supports(const Multiaddr& addr) const {
  const auto& c = addr.components();
  std::size_t n = c.size();
  if (n > 0 && c.back().proto == Proto::kP2p) --n;
  return n == 2 && (c[0].proto == Proto::kIp4 || c[0].proto == Proto::kIp6) && c[1].proto == Proto::kTcp;
}

void TcpTransport::forget_listen_port(std::uint16_t port) {
  // Erasing by iterator removes one entry. Erasing by value would drop the port for every listener
  // that shares it.
  auto it = listen_ports_.find(port);
  if (it != listen_ports_.end()) listen_ports_.erase(it);
}

base::Result<std::unique_ptr<Listener>, TransportError> TcpTransport::listen(const Multiaddr& addr) {
  auto ep = endpoint_of(addr);
  if (!supports(addr) || !ep) return transport_err(TransportErrc::kUnsupportedAddress, "address not supported: " + addr.to_string());
  boost::system::error_code ec;
  tcp::acceptor acc(ex_);
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && s_.port_reuse) set_reuse_port(acc.native_handle());
  // Keeps an IPv6 wildcard listener from also claiming IPv4, so a separate IPv4 listener can bind
  // the same port. Like the reuse options, it has to be set before bind.
  if (!ec && ep->address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(s_.backlog, ec);
  if (ec) return transport_err(TransportErrc::kIo, "listen on " + addr.to_string() + ": " + ec.message());
  // Read back from the socket because a request for port 0 gets its real port only at bind.
  auto local = acc.local_endpoint(ec);
  if (ec) return transport_err(TransportErrc::kIo, "listen on " + addr.to_string() + ": " + ec.message());
  std::vector<Multiaddr> addrs;
  if (local.address().is_unspecified()) {
    // Link-local addresses are left out, as they mean nothing to a peer without a scope of its
    // own.
    for (const auto& ip : interface_addresses(local.address().is_v6(), false))
      addrs.push_back(make_tcp_multiaddr(ip.to_string(), local.port()));
  } else {
    addrs.push_back(to_multiaddr(local));
  }
  // Recorded only once listening has succeeded; the listener's close() undoes it.
  listen_ports_.insert(local.port());
  auto l = std::make_unique<TcpListener>(*this, std::move(acc), std::move(addrs), local.port());
  l->start();
  return std::unique_ptr<Listener>(std::move(l));
}

asio::awaitable<base::Result<Upgraded, TransportError>> TcpTransport::dial(const Multiaddr& addr,
                                                                          std::optional<PeerId> expected,
                                                                          DialParams params) {
  if (auto in_addr = addr.peer_id()) {
    if (expected && *expected != *in_addr)
      co_return transport_err(TransportErrc::kPeerIdMismatch, "peer id in address differs from the dialled peer");
    // From here on the id in the address is enforced even if the caller named none.
    expected = in_addr;
  }
  // An explicit choice by the caller wins over the setting and also skips the local-destination
  // test below.
  bool reuse = params.port_use ? *params.port_use == PortUse::kReuse : s_.port_reuse;
  if (!params.port_use && reuse) {
    auto ep = endpoint_of(addr);
    // An address that does not parse keeps `reuse` as it is; connect() rejects it anyway.
    reuse = !ep || !local_destination(ep->address());
  }
  auto sock = co_await connect(addr, reuse);
  if (!sock) co_return base::err(std::move(sock.error()));
  const auto role = params.role == DialRole::kListener ? UpgradeRole::kListener : UpgradeRole::kDialer;
  co_return co_await upgrade(std::move(*sock), role, std::move(expected));
}

asio::awaitable<base::Result<tcp::socket, TransportError>> TcpTransport::connect(const Multiaddr& addr, bool reuse) {
  auto ep = endpoint_of(addr);
  if (!supports(addr) || !ep) co_return transport_err(TransportErrc::kUnsupportedAddress, "address not supported: " + addr.to_string());
  boost::system::error_code ec;
  tcp::socket sock(ex_);
  bool bound = false;
  if (reuse && !listen_ports_.empty()) {
    // Leave from a listening port so the peer can observe a reachable address.
    sock.open(ep->protocol(), ec);
    if (!ec) {
      sock.set_option(asio::socket_base::reuse_address(true), ec);
      set_reuse_port(sock.native_handle());
      auto any = ep->address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                       : asio::ip::address(asio::ip::address_v4::any());
      // The set is ordered, so with ports 4001 and 4002 recorded the dial leaves from 4001.
      sock.bind(tcp::endpoint(any, *listen_ports_.begin()), ec);
      bound = !ec;
    }
    if (!bound) {
      // A failed bind is not a failed dial: a fresh socket lets the system pick the port.
      sock.close(ec);
      sock = tcp::socket(ex_);
    }
  }
  // Captures the variable, so it also closes a socket assigned to it later. Declared after `sock`,
  // it is disarmed before `sock` is destroyed.
  Deadline deadline(ex_, s_.upgrade.timeout, [&sock] {
    boost::system::error_code e;
    sock.close(e);
  });
  co_await sock.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && bound) {
    // The 4-tuple may be taken (e.g. the peer dialled us from the same ports): retry unbound.
    sock.close(ec);
    sock = tcp::socket(ex_);
    co_await sock.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return transport_err(TransportErrc::kIo, "tcp connect " + addr.to_string() + ": " + ec.message());
  base::Result<tcp::socket, TransportError> out(std::move(sock));
  co_return out;
}

asio::awaitable<base::Result<Upgraded, TransportError>> TcpTransport::upgrade(tcp::socket sock, UpgradeRole role,
                                                                             std::optional<PeerId> expected) {
  if (s_.no_delay) sock.set_option(tcp::no_delay(true));
  boost::system::error_code ec;
  // Both endpoints are read before the socket moves into the stream, after which `sock` no longer
  // refers to the connection.
  Multiaddr local = to_multiaddr(sock.local_endpoint(ec));
  Multiaddr remote = to_multiaddr(sock.remote_endpoint(ec));
  auto up = co_await upgrader_.upgrade(std::make_shared<SocketStream>(std::move(sock)), role, std::move(expected));
  if (!up) co_return base::err(std::move(up.error()));
  co_return Upgraded{up->peer, std::move(up->conn), std::move(local), std::move(remote)};
}

}  // namespace p2p::tcp
