/*
 * Drives one UDP socket for many QUIC connections. receive_loop drains the socket in batches and
 * passes each datagram to on_datagram, which finds the owner through routes_ (id to raw pointer)
 * and conns_ (pointer to shared owner), or else starts a connection or sends a reply. Connections
 * send and announce their ids through the callbacks from hooks_for, and leave both maps through
 * forget, which is posted to the executor. Hooks hold the endpoint while conns_ holds the
 * connection, so the pair lives until forget runs. The maps have no lock, so all of this has to
 * stay on one thread.
 */
#include "network/quic/endpoint.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/log.hpp"
#include "network/quic/packet.hpp"
#include "network/quic/provider.hpp"
#include "network/quic/udp_batch.hpp"
#include "network/quic/log.hpp"

namespace network::quic {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The explicit length keeps zero bytes inside an id, so ids that differ only after a zero byte get
// different keys.
std::string key_of(base::BytesView cid) { return std::string(reinterpret_cast<const char*>(cid.data()), cid.size()); }

// Bulk transfers outrun the default socket buffers at once; the kernel caps
// the request at its own maximum.
void widen_buffers(udp::socket& s) {
  int size = 4 * 1024 * 1024;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}
}  // namespace

// Kept apart from Endpoint so that receive_loop can own the socket and its buffers across a wait
// while holding the endpoint only weakly.
struct Endpoint::Io {
  explicit Io(udp::socket s) : sock(std::move(s)) { UdpReceiver::enable_gro(sock.native_handle()); }
  udp::socket sock;
  UdpReceiver rx{kReceiveMessages};
  UdpSendMode tx;
};

base::Result<std::shared_ptr<Endpoint>, QuicTransportError> Endpoint::make(asio::any_io_executor ex,
                                                                           std::shared_ptr<const QuicSettings> settings,
                                                                           bool server, udp::socket socket) {
  boost::system::error_code ec;
  UdpEndpoint local = socket.local_endpoint(ec);
  // Reads and writes go straight to the descriptor, so it must not block: a blocking call would
  // stall the whole io_context thread.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return base::err(QuicTransportError::io(ec));
  widen_buffers(socket);
  auto io = std::make_shared<Io>(std::move(socket));
  std::shared_ptr<Endpoint> ep(new Endpoint(ex, std::move(settings), server, io, local));
  asio::co_spawn(ex, receive_loop(ep, io), asio::detached);
  return ep;
}

// sock_ points into *io_, so io_ must stay declared before it; the initialiser reads the member
// because the parameter has been moved from by then.
Endpoint::Endpoint(asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, bool server,
                   std::shared_ptr<Io> io, UdpEndpoint local)
    : ex_(ex),
      settings_(std::move(settings)),
      server_(server),
      io_(std::move(io)),
      sock_(&io_->sock),
      local_(local),
      incoming_signal_(ex) {}

// receive_loop may still hold Io here, so the socket is closed explicitly; that ends its pending
// wait, after which the loop finds the weak pointer expired and returns.
Endpoint::~Endpoint() {
  boost::system::error_code ec;
  io_->sock.close(ec);
  incoming_signal_.notify();
}

base::Result<std::shared_ptr<Endpoint>, QuicTransportError> bind_dial_endpoint(
    asio::any_io_executor ex, std::shared_ptr<const QuicSettings> settings, bool v6) {
  auto s = bind_dial_socket(ex, v6);
  if (!s) return base::err(s.error());
  return Endpoint::make(ex, std::move(settings), false, std::move(*s));
}

asio::awaitable<void> Endpoint::receive_loop(std::weak_ptr<Endpoint> weak, std::shared_ptr<Io> io) {
  for (;;) {
    boost::system::error_code ec;
    UdpEndpoint from;
    co_await io->sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // The strong reference lasts for one round: it keeps the endpoint alive through the batch and
    // is gone before the next wait, so an idle loop does not keep the endpoint open.
    auto self = weak.lock();
    if (!self || !io->sock.is_open()) co_return;
    if (ec && ec != asio::error::would_block) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    // Everything queued (up to a bound), without suspending between
    // datagrams; each connection answers the whole batch at once (one ACK,
    // not one per two packets).
    std::size_t got = 0;
    auto sink = [&](base::BytesView d, const sockaddr* sa, socklen_t len) {
      if (!io->sock.is_open() || len > from.capacity()) return;
      std::memcpy(from.data(), sa, len);
      from.resize(len);
      ++got;
      self->on_datagram(d, unmap(from));
    };
    while (got < kBatchDatagrams && io->sock.is_open()) {
      // would_block, or an ICMP error report: nothing more to read
      if (io->rx.receive(io->sock.native_handle(), io->rx.capacity(), sink) <= 0) break;
    }
    // Moving the list out lets touched_ start empty for the next batch and keeps each connection
    // alive until its flush returns.
    auto touched = std::move(self->touched_);
    self->touched_.clear();
    for (auto& c : touched) c->flush_deferred(Clock::now());
    if (!io->sock.is_open()) co_return;
  }
}

UdpEndpoint Endpoint::destination(const UdpEndpoint& to) const {
  // A dual-stack IPv6 socket reaches IPv4 peers through mapped addresses.
  if (local_.address().is_v6() && to.address().is_v4())
    return UdpEndpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  return to;
}

void Endpoint::send(base::BytesView data, const UdpEndpoint& to) {
  std::size_t size = data.size();
  send_batch(data, std::span<const std::size_t>(&size, 1), to);
}

void Endpoint::send_batch(base::BytesView data, std::span<const std::size_t> sizes, const UdpEndpoint& to) {
  if (!sock_->is_open()) return;
  UdpEndpoint dest = destination(to);
  auto r = send_datagrams(sock_->native_handle(), dest.data(), static_cast<socklen_t>(dest.size()), data, sizes,
                          io_->tx);
  // Loss (a full buffer included) is QUIC's to recover from.
  if (r.error != 0)
    log()->trace("send to {} failed: {}", endpoint_text(to), std::system_category().message(r.error));
}

// The hooks are needed to build the connection but must name it, so they read its pointer through
// `slot`, which the caller fills right after creation.
ConnectionHooks Endpoint::hooks_for(std::shared_ptr<QuicConnection*> slot) {
  // The hooks keep the endpoint (and its socket) alive as long as the
  // connection exists, even after the listener or dial cache let go.
  auto self = shared_from_this();
  ConnectionHooks h;
  h.send = [self](base::BytesView d, const udp::endpoint& to) { self->send(d, to); };
  h.send_batch = [self](base::BytesView d, std::span<const std::size_t> sizes, const udp::endpoint& to) {
    self->send_batch(d, sizes, to);
  };
  h.cid_added = [self, slot](base::BytesView cid) {
    if (*slot) self->routes_[key_of(cid)] = *slot;
  };
  h.cid_removed = [self, slot](base::BytesView cid) {
    auto it = self->routes_.find(key_of(cid));
    // The owner is compared because the id may have been routed to another connection since; that
    // newer route has to stay.
    if (it != self->routes_.end() && it->second == *slot) self->routes_.erase(it);
  };
  // Holds the endpoint weakly until it fires; the posted call then holds it strongly, so that
  // forget has an object to run on.
  h.finished = [weak = std::weak_ptr<Endpoint>(self), slot] {
    // Not from inside the connection's own call: the erase may destroy it.
    auto ep = weak.lock();
    if (!ep) return;
    asio::post(ep->ex_, [ep, c = *slot] { ep->forget(c); });
  };
  return h;
}

void Endpoint::forget(QuicConnection* c) {
  // A connection can have several ids, so the whole table is searched by value. The routes go
  // first, since they are raw pointers that would dangle once the connection is destroyed.
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second == c) it = routes_.erase(it);
    else ++it;
  }
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  auto keep = std::move(it->second);  // destroyed after the map is consistent
  conns_.erase(it);
}

base::Result<std::shared_ptr<QuicConnection>, QuicTransportError> Endpoint::connect(
    const UdpEndpoint& remote, std::optional<p2p::PeerId> expected) {
  if (closed_ || !sock_->is_open()) return base::err(QuicTransportError::reach("endpoint stopping"));
  if (remote.port() == 0 || remote.address().is_unspecified())
    return base::err(QuicTransportError::reach("invalid remote address: " + endpoint_text(remote)));
  // An IPv4 socket cannot reach an IPv6 peer; the reverse pairing passes, because destination()
  // maps the address.
  if (local_.address().is_v4() && remote.address().is_v6())
    return base::err(QuicTransportError::reach("invalid remote address: " + endpoint_text(remote)));
  auto slot = std::make_shared<QuicConnection*>(nullptr);
  auto c = QuicConnection::connect(ex_, settings_, hooks_for(slot), Path{local_, remote}, std::move(expected),
                                   Clock::now());
  if (!c) return base::err(c.error());
  *slot = c->get();
  // Slot and map entry come before start(), so ids announced during it are routed and a finish
  // inside it leaves an entry for forget to remove.
  conns_[c->get()] = *c;
  (*c)->start(Clock::now());
  return *c;
}

asio::awaitable<std::shared_ptr<QuicConnection>> Endpoint::accept() {
  auto self = shared_from_this();
  for (;;) {
    while (!incoming_.empty()) {
      auto c = incoming_.front().lock();
      incoming_.pop_front();
      if (c && !c->is_finished()) co_return c;
    }
    if (closed_ || !sock_->is_open()) co_return nullptr;
    co_await incoming_signal_.wait();
  }
}

void Endpoint::close() {
  if (closed_) return;
  // Set before the notify, so a woken accept sees it and returns nullptr.
  closed_ = true;
  incoming_.clear();
  incoming_signal_.notify();
  std::vector<std::shared_ptr<QuicConnection>> all;
  for (auto& [p, c] : conns_) all.push_back(c);
  for (auto& c : all) c->close();
}

void Endpoint::on_datagram(base::BytesView data, const UdpEndpoint& from) {
  auto hdr = inspect_datagram(data);
  if (!hdr) return;  // not QUIC
  if (auto it = routes_.find(key_of(hdr->dcid)); it != routes_.end()) {
    auto keep = conns_.find(it->second);
    if (keep == conns_.end()) return;
    auto c = keep->second;
    c->on_datagram(data, Path{local_, from}, Clock::now(), true);
    // Listed once per batch: 40 datagrams for one connection lead to 40 on_datagram calls but one
    // flush_deferred.
    if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
    return;
  }
  if (hdr->long_header) {
    if (!server_ || closed_) return;
    if (hdr->version != kQuicV1) {
      // The reply is empty for version 0, so a Version Negotiation packet is not answered with
      // another.
      auto reply = version_negotiation_reply(data);
      if (!reply.empty()) send(reply, from);
      return;
    }
    if (!may_start_connection(data)) return;
    // Attempts nobody accepts must not pile up without bound.
    while (!incoming_.empty() && incoming_.front().expired()) incoming_.pop_front();
    if (incoming_.size() >= kMaxWaitingIncoming) return;
    auto slot = std::make_shared<QuicConnection*>(nullptr);
    auto c = QuicConnection::accept(ex_, settings_, hooks_for(slot), data, Path{local_, from}, Clock::now());
    if (!c) return;
    *slot = c.get();
    // Registered before the first datagram is processed, for the same reason as in connect().
    conns_[c.get()] = c;
    c->on_datagram(data, Path{local_, from}, Clock::now());
    if (c->is_finished()) return;  // forget() is already posted
    incoming_.push_back(c);
    incoming_signal_.notify();
    return;
  }
  // A short-header packet for a connection we do not know (lost state, or a
  // peer that outlived our restart): tell it to stop, at a bounded rate.
  auto now = Clock::now();
  if (now - last_reset_ < settings_->endpoint.min_reset_interval) return;
  auto reply = stateless_reset_reply(data, settings_->endpoint.reset_key);
  if (reply.empty()) return;
  // Recorded only when there is a reply to send, so datagrams too short to answer do not use up
  // the interval.
  last_reset_ = now;
  send(reply, from);
}

}  // namespace network::quic
