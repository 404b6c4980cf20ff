#pragma once
// Batched UDP I/O for the QUIC endpoint: the packets of one flush leave in
// one system call, and one call fetches many datagrams. Sending uses UDP
// segmentation offload (one buffer of same-size segments per destination)
// where the kernel takes it, else sendmmsg, else one sendto per datagram;
// receiving uses recvmmsg, with UDP GRO where the kernel offers it (several
// datagrams of one sender coalesced in one buffer, split again here).
//
// Plain POSIX on a non-blocking socket descriptor; no asio inside.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace network::quic {

// The segmentation limits of one GSO send: the kernel's segment count
// (UDP_MAX_SEGMENTS) and the largest UDP payload of an IPv4 packet.
constexpr std::size_t kGsoMaxSegments = 64;
constexpr std::size_t kGsoMaxBytes = 65507;

// Datagrams [first, first + count) of a batch that go as one GSO send:
// `count - 1` of exactly `segment` bytes, the last one `segment` bytes or
// fewer. `bytes` is their sum.
struct SegmentRun {
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t segment = 0;
  std::size_t bytes = 0;
};

// Splits datagrams of the given sizes (in order, laid end to end) into runs
// for GSO, each within `max_segments` datagrams and `max_bytes` bytes.
// Sizes of 0 are not expected (QUIC never sends an empty datagram).
std::vector<SegmentRun> plan_segments(std::span<const std::size_t> sizes, std::size_t max_segments = kGsoMaxSegments,
                                      std::size_t max_bytes = kGsoMaxBytes);

// How a socket sends batches; learnt at run time, one per socket.
struct UdpSendMode {
  bool gso = true;       // UDP_SEGMENT; off once the kernel refused it
  bool sendmmsg = true;  // off once the kernel lacks it
};

struct SendOutcome {
  std::size_t sent = 0;  // datagrams the kernel took
  int error = 0;         // the first errno other than a full buffer, or 0
};

// Sends datagrams laid end to end in `data` (`sizes[i]` bytes each, in
// order) to `to` through the non-blocking socket `fd`. A full socket buffer
// drops the rest (loss, for QUIC to recover); another failure skips the
// datagrams it concerned and goes on with the next. When a GSO send fails
// (EIO, EINVAL: no checksum offload on the route, a segment above the route's
// MTU) the same datagrams go again without it, and if they get through,
// `mode.gso` is cleared for good.
SendOutcome send_datagrams(int fd, const sockaddr* to, socklen_t to_len, base::BytesView data,
                           std::span<const std::size_t> sizes, UdpSendMode& mode);

// Receives with recvmmsg into preallocated buffers (uninitialised memory, so
// unused buffers cost no resident pages).
class UdpReceiver {
 public:
  // `messages` buffers of `buffer_size` bytes each (a coalesced GRO buffer
  // can be up to 64 KiB; smaller buffers silently drop larger datagrams).
  explicit UdpReceiver(std::size_t messages = 32, std::size_t buffer_size = 65536);

  // Asks the kernel for GRO on `fd`; false when it refuses (then every
  // datagram arrives on its own, which works just the same).
  static bool enable_gro(int fd);

  using Sink = std::function<void(base::BytesView datagram, const sockaddr* from, socklen_t from_len)>;
  // One recvmmsg of at most `max_messages` messages (at least 1, at most the
  // buffer count); every datagram received goes to `sink`, coalesced ones
  // split at their segment size. Truncated datagrams are dropped. Returns
  // the number of messages (kernel buffers) read, or -1 with errno (EAGAIN:
  // nothing queued).
  int receive(int fd, std::size_t max_messages, const Sink& sink);

  std::size_t capacity() const { return messages_; }

 private:
  std::size_t messages_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::vector<struct mmsghdr> hdrs_;
  std::vector<struct iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<std::uint8_t> control_;
};

}  // namespace network::quic
