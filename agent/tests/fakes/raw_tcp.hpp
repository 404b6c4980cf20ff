#pragma once
// A blocking TCP client on 127.0.0.1 for tests that must send exactly the
// bytes they choose (malformed heads, slow senders) and see exactly what
// comes back, including whether the server replied at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace fakes {

class RawTcp {
 public:
  // Connects at once; `ok()` tells whether it worked.
  explicit RawTcp(std::uint16_t port, bool blocking_connect = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking_connect ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ok_ = fd_ >= 0 && (rc == 0 || (!blocking_connect && errno == EINPROGRESS));
  }
  ~RawTcp() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawTcp(const RawTcp&) = delete;
  RawTcp& operator=(const RawTcp&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  // All of `bytes`, or false when the peer stopped taking them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  struct Reply {
    std::string bytes;
    bool closed = false;  // the server ended the connection (FIN or reset)
  };
  // Reads until the server closes or `limit` passes.
  Reply read_all(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    Reply r;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return r;
      pollfd p{fd_, POLLIN, 0};
      const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return r;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        r.closed = true;
        return r;
      }
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when the server has closed (or reset) the connection without
  // anything left to read; waits at most `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto r = read_all(limit);
    return r.closed;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Raises the soft descriptor limit to at least `want` when the hard limit allows.
inline void raise_fd_limit(rlim_t want) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= want) return;
  l.rlim_cur = l.rlim_max == RLIM_INFINITY || l.rlim_max > want ? want : l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

}  // namespace fakes
