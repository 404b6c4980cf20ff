// Batched UDP I/O of the QUIC endpoint: how a flush is cut into GSO runs,
// and real loopback sockets carrying batches larger than one GSO send
// through every send path (GSO, sendmmsg, sendto, GSO refused by the kernel)
// to receivers with and without GRO.
#include "network/quic/udp_batch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace network::quic {
namespace VELTHORNE_UNITY_ID {

TEST(QuicUdpBatch, PlanSegmentsCutsRunsOfEqualSizeEndingWithOneShorter) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::size_t max_segments;
    std::size_t max_bytes;
    std::vector<std::size_t> run_counts;  // datagrams per run, in order
  };
  std::vector<std::size_t> many(100, 1452);
  const std::vector<Case> cases = {
      {"single", {1452}, 64, 65507, {1}},
      {"equal sizes", {1452, 1452, 1452}, 64, 65507, {3}},
      {"shorter last joins", {1452, 1452, 40}, 64, 65507, {3}},
      {"shorter in the middle ends the run", {1452, 40, 1452, 1452}, 64, 65507, {2, 2}},
      {"larger after smaller starts a new run", {40, 1452, 1452}, 64, 65507, {1, 2}},
      {"two short ones", {40, 40, 30, 30}, 64, 65507, {3, 1}},
      {"byte bound: 45 full segments fit 65507", many, 64, 65507, {45, 45, 10}},
      {"segment bound", std::vector<std::size_t>(70, 100), 64, 65507, {64, 6}},
      {"empty batch", {}, 64, 65507, {}},
  };
  for (const auto& c : cases) {
    auto runs = plan_segments(c.sizes, c.max_segments, c.max_bytes);
    std::vector<std::size_t> counts;
    std::size_t next = 0;
    for (const auto& r : runs) {
      counts.push_back(r.count);
      EXPECT_EQ(r.first, next) << c.name;
      std::size_t bytes = 0;
      for (std::size_t i = r.first; i < r.first + r.count; ++i) {
        bytes += c.sizes[i];
        // Every segment but the last has exactly the run's size.
        if (i + 1 < r.first + r.count) EXPECT_EQ(c.sizes[i], r.segment) << c.name;
        else EXPECT_LE(c.sizes[i], r.segment) << c.name;
      }
      EXPECT_EQ(bytes, r.bytes) << c.name;
      EXPECT_LE(r.bytes, c.max_bytes) << c.name;
      next = r.first + r.count;
    }
    EXPECT_EQ(next, c.sizes.size()) << c.name;
    EXPECT_EQ(counts, c.run_counts) << c.name;
  }
}

// A bound non-blocking UDP socket on the loopback address of the family.
struct Sock {
  explicit Sock(bool v6) : family(v6 ? AF_INET6 : AF_INET) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    std::memset(&addr, 0, sizeof addr);
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // The whole batch sits in the receive queue before anyone reads it.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  int family;
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Datagram i: its index, then a pattern derived from it.
std::vector<std::uint8_t> datagram(std::size_t i, std::size_t size) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<std::uint8_t>(k < 2 ? (i >> (8 * k)) : (i * 31 + k));
  return d;
}

struct Received {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<sockaddr_storage> senders;
};

// Reads until `want` datagrams came or nothing arrives for a while.
Received receive_all(int fd, UdpReceiver& rx, std::size_t want) {
  Received r;
  auto sink = [&](base::BytesView d, const sockaddr* from, socklen_t len) {
    r.datagrams.emplace_back(d.begin(), d.end());
    sockaddr_storage ss{};
    std::memcpy(&ss, from, std::min<std::size_t>(len, sizeof ss));
    r.senders.push_back(ss);
  };
  while (r.datagrams.size() < want) {
    if (rx.receive(fd, rx.capacity(), sink) > 0) continue;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
  }
  return r;
}

TEST(QuicUdpBatch, BatchesLargerThanOneGsoSendArriveIntactAndInOrderOnEveryPath) {
  // 130 datagrams: mostly one size (more than two GSO sends' worth), with
  // shorter ones in between that end runs.
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 130; ++i) sizes.push_back(i % 50 == 49 ? 333 : 1000);
  std::vector<std::uint8_t> flat;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto d = datagram(i, sizes[i]);
    flat.insert(flat.end(), d.begin(), d.end());
  }
  ASSERT_GT(plan_segments(sizes).size(), 2u);

  struct Case {
    std::string name;
    bool v6;
    UdpSendMode mode;
    bool gro;
    bool refuse_gso;  // SO_NO_CHECK: the kernel refuses GSO at send time
  };
  const std::vector<Case> cases = {
      {"gso to gro receiver", false, {true, true}, true, false},
      {"gso to plain receiver", false, {true, true}, false, false},
      {"gso over ipv6", true, {true, true}, true, false},
      {"sendmmsg", false, {false, true}, true, false},
      {"sendto", false, {false, false}, false, false},
      {"gso refused at run time falls back", false, {true, true}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock tx(c.v6), rxs(c.v6);
    if (c.v6 && (tx.fd < 0 || rxs.fd < 0)) continue;  // no IPv6 loopback here
    ASSERT_GE(tx.fd, 0);
    ASSERT_GE(rxs.fd, 0);
    if (c.gro) UdpReceiver::enable_gro(rxs.fd);
    if (c.refuse_gso) {
      int on = 1;
      ASSERT_EQ(::setsockopt(tx.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    UdpSendMode mode = c.mode;
    auto out = send_datagrams(tx.fd, rxs.sa(), rxs.len, flat, sizes, mode);
    EXPECT_EQ(out.sent, sizes.size());
    EXPECT_EQ(out.error, 0);
    if (c.refuse_gso) EXPECT_FALSE(mode.gso);  // remembered: no more tries
    else EXPECT_EQ(mode.gso, c.mode.gso);

    UdpReceiver rx(8);
    auto got = receive_all(rxs.fd, rx, sizes.size());
    ASSERT_EQ(got.datagrams.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_EQ(got.datagrams[i], datagram(i, sizes[i])) << "datagram " << i;
      ASSERT_EQ(std::memcmp(&got.senders[i], &tx.addr, tx.len), 0) << "sender of datagram " << i;
    }
  }
}

TEST(QuicUdpBatch, AFailureThatIsNotGsosKeepsGsoOn) {
  // A destination the kernel refuses with EINVAL whether segmented or not
  // (an address cut short) says nothing about GSO.
  Sock tx(false), rxs(false);
  ASSERT_GE(tx.fd, 0);
  std::vector<std::size_t> sizes(10, 1000);
  std::vector<std::uint8_t> flat(10 * 1000, 7);
  UdpSendMode mode;
  auto out = send_datagrams(tx.fd, rxs.sa(), 4, flat, sizes, mode);
  EXPECT_EQ(out.sent, 0u);
  EXPECT_EQ(out.error, EINVAL);
  EXPECT_TRUE(mode.gso);
  EXPECT_TRUE(mode.sendmmsg);
}

TEST(QuicUdpBatch, ReceiverDeliversEmptyDatagramsAndDropsTruncatedOnes) {
  Sock tx(false), rxs(false);
  ASSERT_GE(tx.fd, 0);
  ASSERT_GE(rxs.fd, 0);
  auto big = datagram(1, 700);
  auto small = datagram(2, 100);
  ASSERT_EQ(::sendto(tx.fd, big.data(), big.size(), 0, rxs.sa(), rxs.len), 700);
  ASSERT_EQ(::sendto(tx.fd, nullptr, 0, 0, rxs.sa(), rxs.len), 0);
  ASSERT_EQ(::sendto(tx.fd, small.data(), small.size(), 0, rxs.sa(), rxs.len), 100);
  // Buffers smaller than the first datagram: it must not arrive cut short.
  UdpReceiver rx(4, 512);
  auto got = receive_all(rxs.fd, rx, 2);
  ASSERT_EQ(got.datagrams.size(), 2u);
  EXPECT_TRUE(got.datagrams[0].empty());
  EXPECT_EQ(got.datagrams[1], small);
}

}  // namespace
}  // namespace network::quic
