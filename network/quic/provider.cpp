/*
 * Creates and duplicates UDP sockets, and reports changes of the host's addresses from rtnetlink.
 * For the latter, next() receives a datagram, parse_netlink splits it into address records and
 * finished request numbers, and apply compares those with known_ and queues Up and Down events in
 * pending_, which next() hands out one at a time. A dump gives the full list, so apply can also
 * find addresses whose removal went unnoticed. InterfaceWatcher keeps this state without a lock,
 * so its calls belong on one thread.
 */
#include "network/quic/provider.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace network::quic {
namespace asio = boost::asio;

base::Result<udp::socket, QuicTransportError> create_listen_socket(asio::any_io_executor ex, const UdpEndpoint& addr) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(addr.protocol(), ec);
  // Must be set before bind. It keeps the IPv6 socket off IPv4 traffic, so an IPv4 listener can
  // use the same port number.
  if (!ec && addr.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.bind(addr, ec);
  if (ec) {
    boost::system::error_code ignored;
    s.close(ignored);
    return base::err(QuicTransportError::io(ec));
  }
  return s;
}

base::Result<udp::socket, QuicTransportError> bind_dial_socket(asio::any_io_executor ex, bool v6) {
  udp::socket s(ex);
  boost::system::error_code ec;
  UdpEndpoint any = v6 ? UdpEndpoint(asio::ip::address_v6::any(), 0) : UdpEndpoint(asio::ip::address_v4::any(), 0);
  s.open(any.protocol(), ec);
  if (!ec) s.bind(any, ec);
  if (ec) return base::err(QuicTransportError::io(ec));
  return s;
}

DupFd& DupFd::operator=(DupFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DupFd::~DupFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<UdpEndpoint> DupFd::local_endpoint() const {
  UdpEndpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd_, ep.data(), &len) != 0) return std::nullopt;
  ep.resize(len);
  return ep;
}

base::Result<DupFd, QuicTransportError> duplicate(int fd) {
  // The duplicate refers to the same open socket, so it shares the local port and the non-blocking
  // mode; it has its own lifetime, and is not inherited across exec.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return base::err(QuicTransportError::io_errno(errno));
  return DupFd(d);
}

asio::awaitable<base::Result<std::size_t, QuicTransportError>> send_datagram_to(int fd, base::BytesView data,
                                                                              UdpEndpoint to) {
  // An asio socket closes the descriptor it is given, so it gets a duplicate and the caller's fd
  // stays open. `data` is only a view, so its bytes must stay valid until the send completes.
  auto d = duplicate(fd);
  if (!d) co_return base::err(d.error());
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  s.assign(to.protocol(), d->get(), ec);
  if (ec) co_return base::err(QuicTransportError::io(ec));
  // Released only after assign succeeded; on the error path above, d still closes it. One owner at
  // a time prevents a double close.
  d->release();  // the socket owns the descriptor now
  std::size_t n = co_await s.async_send_to(asio::buffer(data.data(), data.size()), to,
                                           asio::redirect_error(asio::use_awaitable, ec));
  boost::system::error_code ignored;
  s.close(ignored);
  if (ec) co_return base::err(QuicTransportError::io(ec));
  co_return n;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- rtnetlink ----

namespace {

// Copies because the bytes may not be aligned for T. The caller must have checked that sizeof(T)
// bytes are there.
template <typename T>
T read_as(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Rounds up to the 4-byte boundary netlink uses: 5 becomes 8, 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::optional<NetlinkAddr> parse_addr(std::uint16_t type, std::uint32_t seq, const std::uint8_t* p, std::size_t len) {
  if (len < sizeof(ifaddrmsg)) return std::nullopt;
  auto ifa = read_as<ifaddrmsg>(p);
  if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) return std::nullopt;
  std::size_t want = ifa.ifa_family == AF_INET ? 4 : 16;
  const std::uint8_t* local = nullptr;
  const std::uint8_t* address = nullptr;
  std::size_t off = align4(sizeof(ifaddrmsg));
  while (off + sizeof(rtattr) <= len) {
    auto rta = read_as<rtattr>(p + off);
    // A length of 0 would keep the walk from advancing, and one beyond the rest would read past
    // the message.
    if (rta.rta_len < sizeof(rtattr) || rta.rta_len > len - off) break;
    std::size_t payload = rta.rta_len - sizeof(rtattr);
    const std::uint8_t* v = p + off + align4(sizeof(rtattr));
    if (payload >= want && align4(sizeof(rtattr)) + want <= rta.rta_len) {
      if (rta.rta_type == IFA_LOCAL) local = v;
      if (rta.rta_type == IFA_ADDRESS) address = v;
    }
    off += align4(rta.rta_len);
  }
  // IFA_LOCAL is the interface's own address (IFA_ADDRESS is the peer on
  // point-to-point links); IPv6 gives only IFA_ADDRESS.
  const std::uint8_t* a = local ? local : address;
  if (!a) return std::nullopt;
  NetlinkAddr out;
  out.added = type == RTM_NEWADDR;
  out.ifindex = static_cast<int>(ifa.ifa_index);
  out.prefix_len = ifa.ifa_prefixlen;
  out.seq = seq;
  if (ifa.ifa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a, 4);
    out.ip = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a, 16);
    asio::ip::address_v6 v6(b);
    // The same link-local address can exist on several interfaces, so the index becomes its scope.
    if (v6.is_link_local()) v6.scope_id(ifa.ifa_index);
    out.ip = v6;
  }
  return out;
}

}  // namespace

NetlinkBatch parse_netlink(base::BytesView dg) {
  NetlinkBatch out;
  std::size_t off = 0;
  while (off + sizeof(nlmsghdr) <= dg.size()) {
    auto h = read_as<nlmsghdr>(dg.data() + off);
    // A bad length ends the walk, but records parsed before it are kept.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > dg.size() - off) break;
    const std::uint8_t* body = dg.data() + off + align4(sizeof(nlmsghdr));
    // nlmsg_len counts its 16-byte header, so 40 leaves a body of 24; the min keeps the unsigned
    // subtraction from wrapping.
    std::size_t body_len = h.nlmsg_len - std::min<std::size_t>(h.nlmsg_len, align4(sizeof(nlmsghdr)));
    if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
      out.done_seqs.push_back(h.nlmsg_seq);
    } else if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) {
      if (auto a = parse_addr(h.nlmsg_type, h.nlmsg_seq, body, body_len)) out.addrs.push_back(*a);
    }
    off += align4(h.nlmsg_len);
  }
  return out;
}

base::Result<std::unique_ptr<InterfaceWatcher>, QuicTransportError> interface_watcher_new(asio::any_io_executor ex) {
  asio::generic::raw_protocol proto(AF_NETLINK, NETLINK_ROUTE);
  asio::generic::raw_protocol::socket s(ex);
  boost::system::error_code ec;
  s.open(proto, ec);
  if (!ec) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    s.bind(asio::generic::raw_protocol::endpoint(&sa, sizeof sa, NETLINK_ROUTE), ec);
  }
  if (ec) return base::err(QuicTransportError::io(ec));
  return std::unique_ptr<InterfaceWatcher>(new InterfaceWatcher(std::move(s)));
}

InterfaceWatcher::~InterfaceWatcher() { close(); }

// A next() waiting in its receive ends with an Io error when the socket closes.
void InterfaceWatcher::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

base::Status<QuicTransportError> InterfaceWatcher::request_dump() {
  struct {
    nlmsghdr h;
    ifaddrmsg m;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = next_seq_++;
  req.m.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  boost::system::error_code ec;
  sock_.send_to(asio::buffer(&req, sizeof req),
                asio::generic::raw_protocol::endpoint(&kernel, sizeof kernel, NETLINK_ROUTE), 0, ec);
  if (ec) return base::err(QuicTransportError::io(ec));
  // Stored only after the request was sent. Each request has a new number, so the end of an older
  // dump no longer matches.
  dump_seq_ = req.h.nlmsg_seq;
  seen_in_dump_.clear();
  return {};
}

void InterfaceWatcher::apply(const NetlinkBatch& b) {
  // Addresses come before done_seqs, since one datagram can hold the last records of a dump and
  // its end; the other order would report those addresses as gone.
  for (const auto& a : b.addrs) {
    Key k{a.ifindex, a.ip};
    if (a.added) {
      // While a dump runs, a notified address counts as listed too.
      if (dump_seq_) seen_in_dump_.insert(k);
      // emplace fails for a known address, so a repeat in a dump raises no second Up.
      if (known_.emplace(k, a.prefix_len).second)
        pending_.push_back({InterfaceEvent::Kind::kUp, a.ip, a.prefix_len});
    } else if (auto it = known_.find(k); it != known_.end()) {
      pending_.push_back({InterfaceEvent::Kind::kDown, a.ip, it->second});
      known_.erase(it);
    }
  }
  for (auto seq : b.done_seqs) {
    if (!dump_seq_ || seq != *dump_seq_) continue;
    // The dump is complete: whatever it did not list is gone.
    for (auto it = known_.begin(); it != known_.end();) {
      // With A, B and C known and a dump listing A and C, B is reported Down.
      if (seen_in_dump_.count(it->first)) {
        ++it;
        continue;
      }
      pending_.push_back({InterfaceEvent::Kind::kDown, it->first.second, it->second});
      it = known_.erase(it);
    }
    dump_seq_.reset();
  }
}

asio::awaitable<base::Result<InterfaceEvent, QuicTransportError>> InterfaceWatcher::next() {
  std::vector<std::uint8_t> buf;
  // Reads the socket only when the queue is used up: three events from one datagram serve three
  // calls. A datagram that changes nothing sends the loop round again.
  while (pending_pos_ >= pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
    if (need_dump_) {
      need_dump_ = false;
      if (auto r = request_dump(); !r) co_return base::err(r.error());
    }
    if (buf.empty()) buf.resize(64 * 1024);
    boost::system::error_code ec;
    std::size_t n = co_await sock_.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Notifications were lost: catch up with a dump on the next call.
      if (ec == boost::system::errc::no_buffer_space) need_dump_ = true;
      co_return base::err(QuicTransportError::io(ec));
    }
    apply(parse_netlink(base::BytesView(buf.data(), n)));
  }
  co_return pending_[pending_pos_++];
}

}  // namespace network::quic
