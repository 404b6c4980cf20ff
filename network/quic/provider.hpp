#pragma once
// Runtime services of the QUIC transport: UDP sockets for listeners and
// dials, one-off datagram sends on a duplicate descriptor (hole punches),
// timers, and the interface-address watcher (rtnetlink). io_context thread
// only.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "network/quic/address.hpp"
#include "network/quic/error.hpp"

namespace network::quic {

using boost::asio::ip::udp;

// A bound UDP socket of the address's family; IPv6 sockets are IPv6-only, so a
// dual-stack node listens once per family.
base::Result<udp::socket, QuicTransportError> create_listen_socket(boost::asio::any_io_executor ex,
                                                                   const UdpEndpoint& addr);

// A UDP socket on 0.0.0.0:0 or [::]:0 (the OS default IPV6_V6ONLY).
base::Result<udp::socket, QuicTransportError> bind_dial_socket(boost::asio::any_io_executor ex, bool v6);

// dup(2) of a socket's descriptor, closed on destruction.
class DupFd {
 public:
  DupFd() = default;
  explicit DupFd(int fd) : fd_(fd) {}
  DupFd(DupFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DupFd& operator=(DupFd&& o) noexcept;
  ~DupFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The bound local address; nothing when it cannot be read.
  std::optional<UdpEndpoint> local_endpoint() const;

 private:
  int fd_ = -1;
};
base::Result<DupFd, QuicTransportError> duplicate(int fd);

// Sends one datagram from a fresh duplicate of `fd` (registered with the
// runtime, closed afterwards), so the socket's owner is never disturbed.
boost::asio::awaitable<base::Result<std::size_t, QuicTransportError>> send_datagram_to(int fd, base::BytesView data,
                                                                                     UdpEndpoint to);

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// ---- interface addresses ----

struct InterfaceEvent {
  enum class Kind { kUp, kDown };
  Kind kind = Kind::kUp;
  boost::asio::ip::address ip;
  std::uint8_t prefix_len = 0;
  bool operator==(const InterfaceEvent&) const = default;
};

// One address record of an rtnetlink message.
struct NetlinkAddr {
  bool added = true;  // RTM_NEWADDR (else RTM_DELADDR)
  int ifindex = 0;
  boost::asio::ip::address ip;
  std::uint8_t prefix_len = 0;
  std::uint32_t seq = 0;
};
struct NetlinkBatch {
  std::vector<NetlinkAddr> addrs;
  std::vector<std::uint32_t> done_seqs;  // NLMSG_DONE / NLMSG_ERROR of these requests
};
// Parses the rtnetlink messages of one datagram (kernel input: every length is
// checked, anything malformed or foreign is skipped).
NetlinkBatch parse_netlink(base::BytesView datagram);

// Reports address changes of the host (or of the socket's network namespace).
// A new watcher first reports every current address as up. After a lost
// notification (receive buffer overrun) it reports one Io error, then
// catches up with a fresh dump: addresses that appeared come up, ones gone
// go down.
class InterfaceWatcher {
 public:
  ~InterfaceWatcher();
  boost::asio::awaitable<base::Result<InterfaceEvent, QuicTransportError>> next();
  void close();

 private:
  friend base::Result<std::unique_ptr<InterfaceWatcher>, QuicTransportError> interface_watcher_new(
      boost::asio::any_io_executor ex);
  explicit InterfaceWatcher(boost::asio::generic::raw_protocol::socket s) : sock_(std::move(s)) {}
  base::Status<QuicTransportError> request_dump();
  void apply(const NetlinkBatch& b);

  using Key = std::pair<int, boost::asio::ip::address>;
  boost::asio::generic::raw_protocol::socket sock_;
  std::map<Key, std::uint8_t> known_;
  std::set<Key> seen_in_dump_;
  std::optional<std::uint32_t> dump_seq_;
  std::uint32_t next_seq_ = 1;
  bool need_dump_ = true;
  std::vector<InterfaceEvent> pending_;  // in order
  std::size_t pending_pos_ = 0;
};

base::Result<std::unique_ptr<InterfaceWatcher>, QuicTransportError> interface_watcher_new(
    boost::asio::any_io_executor ex);
inline boost::asio::awaitable<base::Result<InterfaceEvent, QuicTransportError>> next_interface_event(
    InterfaceWatcher& w) {
  return w.next();
}

}  // namespace network::quic
