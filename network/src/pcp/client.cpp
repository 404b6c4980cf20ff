#include "network/src/pcp/client.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "network/src/swarm/ipv6_probe.hpp"

namespace network::pcp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

auto log() { return base::logger("velthorne_network::pcp"); }

PcpError io_error(const boost::system::error_code& ec) { return PcpError{error::Io{ec.message()}}; }

asio::awaitable<void> sleep_for(std::chrono::seconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::pair<AddrSender, AddrReceiver> address_channel() {
  return bounded_channel<p2p::Multiaddr>(std::numeric_limits<std::size_t>::max());
}

std::optional<asio::ip::address_v6> find_global_ipv6() {
  auto a = ipv6_route_source();
  if (!a || (a->to_bytes()[0] & 0xE0) != 0x20) return std::nullopt;
  return a;
}

asio::awaitable<base::Result<MapResponse, PcpError>> request_map(asio::ip::address gateway, PinholeMapping m,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // The socket and the expiry flag belong to the wait, not to this frame: a
  // reply and the expiry can complete in the same turn of the io_context, and
  // the expiry's handler then runs after this coroutine has returned.
  struct Wait {
    explicit Wait(const asio::any_io_executor& e) : sock(e), timer(e) {}
    udp::socket sock;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto w = std::make_shared<Wait>(ex);
  boost::system::error_code ec;
  const udp::endpoint server(gateway, port);
  w->sock.open(server.protocol(), ec);
  if (!ec) w->sock.bind(udp::endpoint(m.client, 0), ec);
  if (!ec) w->sock.connect(server, ec);
  if (ec) co_return base::err(io_error(ec));

  const auto req = encode_map_request(m);
  co_await w->sock.async_send(asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::err(io_error(ec));

  // The time-out starts once the request is out.
  std::array<std::uint8_t, kMaxMessage> buf{};
  w->timer.expires_after(timeout);
  w->timer.async_wait([w](boost::system::error_code e) {
    if (e) return;
    w->timed_out = true;
    w->sock.cancel(e);  // the socket may be closed already: the exchange ended
  });
  const std::size_t got =
      co_await w->sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  w->timer.cancel();
  boost::system::error_code ignored;
  w->sock.close(ignored);  // now, not when the expiry's handler lets go of `w`
  // A datagram that arrived is the answer, even when the expiry fired in the
  // same turn; one longer than the buffer is cut to it (not an error here).
  if (!ec || ec == asio::error::message_size) co_return parse_map_response(base::BytesView(buf.data(), got), m.nonce);
  if (w->timed_out) co_return base::err(PcpError{error::Timeout{}});
  co_return base::err(io_error(ec));
}

std::optional<p2p::Multiaddr> pinhole_multiaddr(const MapResponse& r) {
  if (is_v4_mapped(r.external)) return std::nullopt;
  const auto addr = asio::ip::address_v6(r.external).to_string();
  const auto port = std::to_string(r.external_port);
  std::string text;
  if (r.protocol == kPcpTcp) text = "/ip6/" + addr + "/tcp/" + port;
  else if (r.protocol == kPcpUdp) text = "/ip6/" + addr + "/udp/" + port + "/quic-v1";
  else return std::nullopt;
  auto a = p2p::Multiaddr::parse(text);
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::chrono::seconds renewal_delay(const std::vector<std::uint32_t>& granted) {
  if (granted.empty()) return std::chrono::seconds(3600);
  std::uint32_t shortest = kRequestedLifetime;
  for (auto g : granted) shortest = std::min(shortest, std::max<std::uint32_t>(g, 60));
  return std::chrono::seconds(std::max<std::uint32_t>(shortest / 2, 30));
}

asio::awaitable<void> pcp_pinhole_maintainer(std::vector<PcpPinhole> pinholes, AddrSender addrs,
                                             asio::ip::address gateway, MaintainerTimings t) {
  std::vector<Nonce> nonces(pinholes.size());
  for (auto& n : nonces) randombytes_buf(n.data(), n.size());
  const std::string gw = gateway.to_string();
  for (;;) {
    if (addrs.is_closed()) co_return;  // nobody reads the addresses any more
    auto own = find_global_ipv6();
    if (!own) {
      co_await sleep_for(t.no_address_retry);
      continue;
    }
    std::vector<std::uint32_t> granted;
    for (std::size_t i = 0; i < pinholes.size(); ++i) {
      PinholeMapping m{nonces[i], kRequestedLifetime, pinholes[i].port, pinholes[i].port, pinholes[i].protocol,
                       asio::ip::address(*own), asio::ip::address(*own)};
      auto r = co_await request_map(gateway, m, kExchangeTimeout, t.server_port);
      if (!r) {
        log()->warn("pcp: pinhole request failed gateway={} port={} error={}", gw, pinholes[i].port,
                    r.error().to_string());
        continue;
      }
      granted.push_back(r->lifetime);
      auto addr = pinhole_multiaddr(*r);
      if (!addr) continue;
      log()->info("pcp: inbound v6 pinhole confirmed gateway={} port={} external={} lifetime={}", gw,
                  pinholes[i].port, addr->to_string(), r->lifetime);
      if (addrs.try_send(std::move(*addr))) co_return;  // the event loop is gone
    }
    co_await sleep_for(renewal_delay(granted));
  }
}

}  // namespace network::pcp
