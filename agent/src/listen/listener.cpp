/*
 * Splits operator-written listen addresses, opens a listening socket on the first endpoint that
 * takes one, and runs the coroutine that accepts connections. accept_loop borrows its acceptor,
 * such as the one listen_on_first returns, so the caller must keep it alive until the coroutine
 * ends. Both functions mark their descriptors close-on-exec and turn error codes into text through
 * error_text.
 */
#include "agent/src/listen/listener.hpp"

#include "base/accept_backoff.hpp"

#include <fcntl.h>

#include "base/os_error.hpp"

namespace agent::listen {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The host is not checked here: "localhost:80" gives "localhost" and ":80" an empty host. Without
// brackets the last colon divides, so "::1:80" gives "::1" and "80".
base::Result<HostPort, std::string> split_host_port(std::string_view text) {
  HostPort hp;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return base::err(std::string("invalid socket address"));
    hp.host.assign(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::err(std::string("invalid socket address"));
    hp.host.assign(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return base::err(std::string("invalid port value"));
  for (char ch : port) {
    if (ch < '0' || ch > '9') return base::err(std::string("invalid port value"));
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 65535) return base::err(std::string("invalid port value"));
  hp.port.assign(port);
  return hp;
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return base::os_error_text(ec.value());
  }
  return ec.message();
}

void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

base::Result<tcp::acceptor, std::string> listen_on_first(const asio::any_io_executor& ex,
                                                         const std::vector<tcp::endpoint>& endpoints, int backlog,
                                                         std::string_view none) {
  std::string last(none);
  error_code ec;
  for (const auto& ep : endpoints) {
    // The acceptor lives for one turn, so a failed attempt closes its descriptor before the next
    // endpoint is tried.
    tcp::acceptor a(ex);
    if (a.open(ep.protocol(), ec)) {
      last = error_text(ec);
      continue;
    }
    set_cloexec(a.native_handle());
    // Has to precede bind to take effect. Its own error is overwritten by the bind that follows.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (a.bind(ep, ec) || a.listen(backlog, ec)) {
      last = error_text(ec);
      continue;
    }
    return a;
  }
  return base::err(std::move(last));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, AcceptOptions options,
                                  std::function<void(tcp::socket)> on_socket) {
  asio::steady_timer pause(acceptor.get_executor());
  base::AcceptBackoff backoff(options.pause, options.longest_pause);
  for (;;) {
    tcp::socket sock(options.socket_executor ? options.socket_executor() : acceptor.get_executor());
    error_code ec;
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An abort or a closed acceptor ends the loop; other errors are treated as passing and
      // retried after a pause.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      const auto step = backoff.failed();
      if (options.log && step.first) {
        options.log->warn("accept failed: {}; accepting again after pauses while it lasts", error_text(ec));
      }
      pause.expires_after(step.pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The acceptor may have been closed during the pause, when no accept was pending to report
      // it.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    if (const auto failed = backoff.succeeded(); failed && options.log) {
      options.log->info("accepting again after {} failed accepts", failed);
    }
    set_cloexec(sock.native_handle());
    on_socket(std::move(sock));
  }
}

}  // namespace agent::listen
