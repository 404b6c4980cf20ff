#pragma once
// The status endpoint: a small read-only HTTP/1.1 server for operators and
// the desktop application. One request per connection, GET only, JSON
// bodies, an optional bearer token, the eight routes of the status documents.
//
// It runs on one thread of its own ("velthorne-status") with one Asio
// io_context: every connection is a coroutine on it, never a thread. Hostile
// clients are bounded: each line of the request head (request line, every
// header) may hold 8 KiB, a head at most 64 headers (else 431); the whole
// head must arrive within 5 s (else the connection is closed); at most 64
// connections are open at once. When a 65th arrives the
// oldest connection still sending its head (or draining after its reply) is
// closed to make room, so a crowd of slow clients cannot lock fresh ones
// out; only when all 64 are busy answering is the newcomer told 503.
// Node queries are bounded by their own time-out (500 when it passes). A
// request whose Host or Origin does not name this server is refused with
// 403 before anything else (listen/host_check.hpp).
//
// Thread-safety: bind/local_endpoint/start/stop from one thread; the
// server reads the shared StatusState only.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/src/listen/host_check.hpp"
#include "agent/src/listen/listener.hpp"
#include "agent/src/status/documents.hpp"
#include "base/asio.hpp"
#include "base/result.hpp"

namespace agent::status {

struct StatusLimits {
  std::size_t max_line_bytes = 8192;  // one line of the head, its line feed included
  std::size_t max_headers = 64;
  std::size_t max_connections = 64;
  std::chrono::milliseconds head_timeout{5000};   // whole request head
  std::chrono::milliseconds reply_timeout{5000};  // node query, then writing the reply
  std::chrono::milliseconds drain_timeout{1000};  // reading what a refused client still sends
};

// The listen-address helpers live with the accept loop both servers share.
using listen::HostPort;
using listen::split_host_port;
using listen::is_loopback;
using listen::endpoint_text;

class StatusServer {
 public:
  // Resolves `bind_text` ("host:port", "[v6]:port") and listens on the first
  // address that takes it (address reuse on, backlog 128). Fails with
  // "status bind {text}: {cause of the last attempt}".
  static base::Result<std::unique_ptr<StatusServer>, base::Error> bind(std::string_view bind_text,
                                                                       std::shared_ptr<const StatusState> state,
                                                                       StatusLimits limits = {});
  ~StatusServer();  // stop()
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // The bound address (port 0 resolved to the one the system chose).
  base::Result<boost::asio::ip::tcp::endpoint, base::Error> local_endpoint() const;
  // The most connections that were ever open at once.
  std::size_t peak_connections() const;
  // Serves on a thread of its own until stop().
  void start();
  // Closes the listener and every connection, and joins the thread.
  void stop();

  struct Impl;

 private:
  explicit StatusServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::status
