/*
 * Connects the mDNS core, which does no I/O itself, to a UDP multicast socket, a netlink socket
 * and a timer. attach() joins the groups and starts three coroutines: receive() feeds datagrams to
 * the core, watch() rereads the interfaces after kernel notices, and the third runs the core's
 * timers. Work that may change the core's output or deadlines ends in kick(), which cancels the
 * timer wait and wakes the swarm. poll() then sends the queued packets and hands out events one at
 * a time.
 */
#include "p2p/mdns/behaviour.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/log.hpp"
#include "p2p/swarm/core_timer.hpp"
#include "p2p/mdns/log.hpp"

namespace p2p::mdns {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {
const auto kGroup = asio::ip::make_address_v4("224.0.0.251");

// Up, multicast-capable IPv4 interface addresses.
std::set<std::string> ipv4_interfaces() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the null check has to come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // The text form is the set key, which lets refresh_interfaces() compare two scans directly; an
    // interface with two IPv4 addresses gives two entries.
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.insert(buf);
  }
  freeifaddrs(list);
  return out;
}
}  // namespace

struct Behaviour::Io {
  udp::socket sock;
  asio::generic::raw_protocol::socket netlink;
  asio::steady_timer timer;
  Io(asio::any_io_executor ex) : sock(ex), netlink(ex), timer(ex) {}
};

// Each step runs only while ec is clear, so the text returned belongs to the first failure. On an
// early return io goes out of scope and closes whatever was opened.
base::Result<std::unique_ptr<Behaviour>, base::Error> Behaviour::make(asio::any_io_executor ex, PeerId local,
                                                                       DriverSettings s) {
  auto io = std::make_unique<Io>(ex);
  boost::system::error_code ec;
  io->sock.open(udp::v4(), ec);
  // Has to be set before bind, so that the port can be shared with another mDNS program on the
  // same host that also sets it.
  if (!ec) io->sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) io->sock.bind(udp::endpoint(asio::ip::address_v4::any(), s.port), ec);
  if (!ec) io->sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) io->sock.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return base::err_text(ec.message());
  // The interface watcher: IPv4 address changes from the kernel.
  asio::generic::raw_protocol nl(AF_NETLINK, NETLINK_ROUTE);
  io->netlink.open(nl, ec);
  if (!ec) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    io->netlink.bind(asio::generic::raw_protocol::endpoint(&sa, sizeof sa, NETLINK_ROUTE), ec);
  }
  if (ec) return base::err_text(ec.message());
  return std::unique_ptr<Behaviour>(new Behaviour(std::move(local), s, std::move(io)));
}

Behaviour::Behaviour(PeerId local, DriverSettings s, std::unique_ptr<Io> io)
    : s_(s), core_(std::move(local), random_peer_name(), s.core, Clock::now()), io_(std::move(io)) {}

// Closing the sockets ends pending reads with an error that receive() and watch() treat as their
// signal to return. tasks_ is the last member declared and so is destroyed first, while io_ still
// exists.
Behaviour::~Behaviour() {
  boost::system::error_code ec;
  io_->sock.close(ec);
  io_->netlink.close(ec);
}

void Behaviour::attach(swarm::Context& cx) {
  swarm::Behaviour::attach(cx);
  // Runs before the coroutines start, so the groups are joined and the first query is queued by
  // the time receive() reads.
  refresh_interfaces();
  tasks_.spawn(cx.executor(), receive());
  tasks_.spawn(cx.executor(), watch());
  tasks_.spawn(cx.executor(), swarm::run_core_timers(io_->timer, core_, cx));
}

void Behaviour::kick() {
  io_->timer.cancel();
  if (cx_) cx_->wake();
}

// Compares a new scan with ifaces_, joining what appeared and leaving what vanished. The order at
// the end matters: update_addrs() expands wildcard listeners from ifaces_, so the set is replaced
// first, and kick() comes last so that it covers the new query as well.
void Behaviour::refresh_interfaces() {
  auto now = ipv4_interfaces();
  bool added = false;
  for (const auto& a : now) {
    if (ifaces_.count(a)) continue;
    boost::system::error_code ec;
    io_->sock.set_option(asio::ip::multicast::join_group(kGroup, asio::ip::make_address_v4(a)), ec);
    if (ec) log()->debug("cannot join mDNS group on {}: {}", a, ec.message());
    added = true;
  }
  for (const auto& a : ifaces_)
    if (!now.count(a)) {
      boost::system::error_code ec;
      io_->sock.set_option(asio::ip::multicast::leave_group(kGroup, asio::ip::make_address_v4(a)), ec);
    }
  ifaces_ = std::move(now);
  update_addrs();
  if (added) core_.query_now(Clock::now());
  kick();
}

void Behaviour::update_addrs() {
  if (!cx_) return;
  std::vector<Multiaddr> out;
  for (const auto& a : cx_->listen_addresses()) {
    auto ip = ip_of(a);
    if (!ip || a.has(Proto::kIp6)) continue;
    if (*ip != "0.0.0.0") {
      out.push_back(a);
      continue;
    }
    // Wildcard listener: one address per interface, same port.
    for (const auto& i : ifaces_) {
      Multiaddr m;
      auto parsed = Multiaddr::parse("/ip4/" + i);
      if (!parsed) continue;
      m = *parsed;
      // Component 0 is the wildcard IP, already replaced by the interface's address, so copying
      // starts at 1. With two interfaces, one wildcard listener yields two announced addresses.
      for (std::size_t k = 1; k < a.components().size(); ++k) m.push(a.components()[k]);
      out.push_back(m);
    }
  }
  core_.set_listen_addrs(std::move(out));
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (std::holds_alternative<swarm::from_swarm::NewListenAddr>(e) ||
      std::holds_alternative<swarm::from_swarm::ExpiredListenAddr>(e))
    update_addrs();
}

asio::awaitable<void> Behaviour::receive() {
  // The spare byte exposes oversized datagrams: one of 9500 bytes is cut to 9001, which parse()
  // refuses, whereas a 9000-byte buffer would make it look like a legal packet.
  std::vector<std::uint8_t> buf(kMaxPacketSize + 1);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    auto n = co_await io_->sock.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // These two errors mean the socket was closed; other errors concern a single read and the
      // loop goes on.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    core_.on_packet(base::BytesView(buf).first(n), Clock::now());
    kick();
  }
}

asio::awaitable<void> Behaviour::watch() {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    boost::system::error_code ec;
    // The message content is not examined; its arrival alone triggers the new scan.
    co_await io_->netlink.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    // Any address or link change: read the interface list again.
    refresh_interfaces();
  }
}

void Behaviour::pump() {
  while (auto o = core_.take_output()) {
    auto& p = std::get<out::SendPacket>(*o).packet;
    // Once per interface, so every link hears it.
    for (const auto& i : ifaces_) {
      boost::system::error_code ec;
      // The outbound interface is a setting of the whole socket, so it is chosen again before each
      // send. A failure is logged and the remaining interfaces still get the packet.
      io_->sock.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(i)), ec);
      if (!ec) io_->sock.send_to(asio::buffer(p), udp::endpoint(kGroup, s_.port), 0, ec);
      if (ec) log()->debug("mDNS send on {} failed: {}", i, ec.message());
    }
  }
  while (auto e = core_.take_event()) out_.push_back(swarm::to_swarm::GenerateEvent{std::move(*e)});
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& p) {
  // discovered() returns a fresh copy of the whole table, so each call costs time in proportion to
  // all known peers. The addresses come without a peer id suffix.
  for (auto& [peer, addrs] : core_.discovered())
    if (peer == p) return addrs;
  return {};
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  pump();
  return out_.take();
}

}  // namespace p2p::mdns
