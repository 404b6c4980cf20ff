/*
 * Moves batches of UDP datagrams with as few system calls as it can. send_datagrams falls through
 * three stages, GSO messages built from plan_segments, plain sendmmsg and single sendto calls, and
 * one index, `next`, tells each stage where the one before stopped. What the kernel refuses is
 * kept in the caller's UdpSendMode, so later batches on that socket skip it. UdpReceiver allocates
 * its buffers once, refills the headers on each receive and cuts coalesced buffers back into
 * datagrams for the sink.
 */
#include "network/quic/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace network::quic {

// Greedy and in order: sizes 1200, 1200, 1200, 500, 1200 give a run of four (4100 bytes) and a run
// of one, since the 500 closes the first. A larger datagram cannot join a run, because GSO cuts at
// one fixed size. With 1200-byte datagrams the byte limit is met first: 54 make 64800 bytes and a
// 55th would exceed 65507.
std::vector<SegmentRun> plan_segments(std::span<const std::size_t> sizes, std::size_t max_segments,
                                      std::size_t max_bytes) {
  std::vector<SegmentRun> runs;
  std::size_t i = 0;
  while (i < sizes.size()) {
    SegmentRun r{i, 1, sizes[i], sizes[i]};
    ++i;
    // Equal sizes extend the run; a shorter datagram ends it as its last.
    while (i < sizes.size() && r.count < max_segments && r.bytes + sizes[i] <= max_bytes &&
           sizes[i] <= r.segment) {
      r.bytes += sizes[i];
      ++r.count;
      ++i;
      if (sizes[i - 1] < r.segment) break;
    }
    runs.push_back(r);
  }
  return runs;
}

namespace {

constexpr std::size_t kMaxMessages = 64;  // per sendmmsg call

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// GSO refused for this socket or route (as opposed to a datagram's own fault).
bool gso_refused(int e) { return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT; }

// One datagram with sendto, retried on EINTR.
int send_one(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* p, std::size_t n) {
  for (;;) {
    if (::sendto(fd, p, n, 0, to, to_len) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The headers in msgs point into iovs and control, so a filled Batch must stay where it is until
// the send returns.
struct Batch {
  std::array<struct mmsghdr, kMaxMessages> msgs{};
  std::array<struct iovec, kMaxMessages> iovs{};
  // One UDP_SEGMENT control message per GSO message.
  alignas(struct cmsghdr) std::array<std::uint8_t, kMaxMessages * CMSG_SPACE(sizeof(std::uint16_t))> control{};
};

// Sends `msgs[0, n)` with sendmmsg; returns how many the kernel took and
// the errno that stopped it (0 when all went).
std::pair<std::size_t, int> send_messages(int fd, struct mmsghdr* msgs, std::size_t n) {
  std::size_t done = 0;
  // sendmmsg reports an error only when its first message fails; a failure further on just
  // shortens the count. Calling again from `done` brings out that errno, so the error returned
  // belongs to msgs[done]: 3 of 10 taken, then a full buffer, gives {3, EAGAIN}.
  while (done < n) {
    int rc = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<std::size_t>(rc);
  }
  return {done, 0};
}

}  // namespace

SendOutcome send_datagrams(int fd, const sockaddr* to, socklen_t to_len, base::BytesView data,
                           std::span<const std::size_t> sizes, UdpSendMode& mode) {
  SendOutcome out;
  auto note = [&](int e) {
    if (out.error == 0) out.error = e;
  };
  // Prefix sums with one extra entry: sizes 1200, 1200, 500 give 0, 1200, 2400, 2900. The last is
  // the total, checked against `data` before anything is sent.
  std::vector<std::size_t> offsets(sizes.size() + 1, 0);
  for (std::size_t i = 0; i < sizes.size(); ++i) offsets[i + 1] = offsets[i] + sizes[i];
  if (offsets.back() > data.size()) {
    out.error = EINVAL;
    return out;
  }
  const auto* base = data.data();
  auto fill = [&](struct mmsghdr& m, struct iovec& iov, std::size_t off, std::size_t len) {
    iov.iov_base = const_cast<std::uint8_t*>(base + off);
    iov.iov_len = len;
    // Clearing the header also drops a control pointer left by an earlier round, so only messages
    // given control data after fill use GSO.
    m = {};
    m.msg_hdr.msg_name = const_cast<sockaddr*>(to);
    m.msg_hdr.msg_namelen = to_len;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  };
  Batch b;
  std::size_t next = 0;  // first datagram not yet dealt with
  // GSO failed with an error that may be GSO's (EINVAL also means a bad
  // address): the same datagrams sent without it tell which.
  bool gso_suspect = false;
  // The first plain send after a GSO failure decides. Success blames GSO and turns it off; a
  // failure of another kind leaves it on; a full buffer proves nothing, so the next batch tries
  // GSO again.
  auto verdict = [&](bool sent_without_gso, int err) {
    if (!gso_suspect) return;
    if (sent_without_gso) mode.gso = false;  // remembered: no more tries
    if (sent_without_gso || !would_block(err)) gso_suspect = false;
  };

  if (mode.gso && mode.sendmmsg && sizes.size() > 1) {
    auto runs = plan_segments(sizes);
    std::size_t r = 0;
    while (r < runs.size() && mode.gso) {
      std::size_t n = std::min(kMaxMessages, runs.size() - r);
      for (std::size_t k = 0; k < n; ++k) {
        const auto& run = runs[r + k];
        fill(b.msgs[k], b.iovs[k], offsets[run.first], run.bytes);
        if (run.count > 1) {
          auto* ctl = b.control.data() + k * CMSG_SPACE(sizeof(std::uint16_t));
          std::memset(ctl, 0, CMSG_SPACE(sizeof(std::uint16_t)));
          b.msgs[k].msg_hdr.msg_control = ctl;
          b.msgs[k].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
          auto* cm = CMSG_FIRSTHDR(&b.msgs[k].msg_hdr);
          cm->cmsg_level = SOL_UDP;
          cm->cmsg_type = UDP_SEGMENT;
          cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          // Fits 16 bits: a run of two or more totals at most 65507 bytes, so its segment cannot
          // be larger.
          auto seg = static_cast<std::uint16_t>(run.segment);
          std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        }
      }
      auto [done, err] = send_messages(fd, b.msgs.data(), n);
      for (std::size_t k = 0; k < done; ++k) out.sent += runs[r + k].count;
      r += done;
      next = r < runs.size() ? runs[r].first : sizes.size();
      if (err == 0) continue;
      if (would_block(err)) return out;  // the rest is lost
      if (err == ENOSYS) {
        mode.sendmmsg = false;
        break;
      }
      // A run of one has no control message, so the same errno there is not about GSO and only
      // that datagram is skipped.
      if (gso_refused(err) && runs[r].count > 1) {
        gso_suspect = true;  // these and all later datagrams go without GSO
        break;
      }
      // This message's own fault: skip it, go on.
      note(err);
      ++r;
      next = r < runs.size() ? runs[r].first : sizes.size();
    }
    if (next >= sizes.size()) return out;
  }

  if (mode.sendmmsg) {
    while (next < sizes.size()) {
      std::size_t n = std::min(kMaxMessages, sizes.size() - next);
      for (std::size_t k = 0; k < n; ++k) fill(b.msgs[k], b.iovs[k], offsets[next + k], sizes[next + k]);
      auto [done, err] = send_messages(fd, b.msgs.data(), n);
      verdict(done > 0, err);
      out.sent += done;
      next += done;
      if (err == 0) continue;
      if (would_block(err)) return out;
      if (err == ENOSYS) {
        mode.sendmmsg = false;
        break;
      }
      note(err);
      ++next;
    }
  }

  for (; next < sizes.size(); ++next) {
    int err = send_one(fd, to, to_len, base + offsets[next], sizes[next]);
    verdict(err == 0, err);
    if (err == 0) {
      ++out.sent;
      continue;
    }
    if (would_block(err)) return out;
    note(err);
  }
  return out;
}

// ---- receiving ----

namespace {
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t));
}

UdpReceiver::UdpReceiver(std::size_t messages, std::size_t buffer_size)
    : messages_(std::max<std::size_t>(messages, 1)),
      size_(buffer_size),
      data_(new std::uint8_t[messages_ * buffer_size]),
      hdrs_(messages_),
      iovs_(messages_),
      names_(messages_),
      control_(messages_ * kControlSize) {}

bool UdpReceiver::enable_gro(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

int UdpReceiver::receive(int fd, std::size_t max_messages, const Sink& sink) {
  std::size_t n = std::clamp<std::size_t>(max_messages, 1, messages_);
  for (std::size_t i = 0; i < n; ++i) {
    iovs_[i].iov_base = data_.get() + i * size_;
    iovs_[i].iov_len = size_;
    auto& h = hdrs_[i].msg_hdr;
    // recvmmsg writes its results over the name length, control length and flags, so the headers
    // are rebuilt for each call.
    h = {};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_.data() + i * kControlSize;
    h.msg_controllen = kControlSize;
    hdrs_[i].msg_len = 0;
  }
  int rc;
  do {
    rc = ::recvmmsg(fd, hdrs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  for (int i = 0; i < rc; ++i) {
    auto& h = hdrs_[static_cast<std::size_t>(i)].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we accept
    std::size_t len = hdrs_[static_cast<std::size_t>(i)].msg_len;
    // Without a GRO message the whole buffer is one segment and reaches the sink in one piece.
    std::size_t segment = len;
    for (auto* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        // The kernel reports the segment size as an int.
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), std::min<std::size_t>(sizeof seg, cm->cmsg_len - CMSG_LEN(0)));
        // A segment of zero would keep the splitting loop from advancing, so it is ignored.
        if (seg > 0) segment = static_cast<std::size_t>(seg);
      }
    }
    const auto* p = static_cast<const std::uint8_t*>(iovs_[static_cast<std::size_t>(i)].iov_base);
    const auto* from = reinterpret_cast<const sockaddr*>(&names_[static_cast<std::size_t>(i)]);
    if (len == 0) {
      // An empty datagram is a datagram too; the sink refuses it.
      sink(base::BytesView(p, 0), from, h.msg_namelen);
      continue;
    }
    // 2900 bytes with segment 1200 reach the sink as 1200, 1200 and 500. The views point into
    // data_, which the next receive overwrites, so a sink must copy what it keeps.
    for (std::size_t off = 0; off < len; off += segment) {
      sink(base::BytesView(p + off, std::min(segment, len - off)), from, h.msg_namelen);
    }
  }
  return rc;
}

}  // namespace network::quic
