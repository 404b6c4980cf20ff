#pragma once
// The accept side shared by the agent's two HTTP servers (the gateway and
// the status endpoint): listen addresses as operators write them, listening
// on the first resolved address that takes it, and the accept loop. What a
// server does with an accepted socket (its connection limit, its
// connection task) stays with the server.
//
// Descriptors are made close-on-exec (Asio does not): children the roles
// start (engines) must not inherit them.
//
// Thread-safety: accept_loop runs on the acceptor's executor; the rest are
// plain functions.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/asio.hpp"
#include "base/result.hpp"

namespace agent::listen {

// A socket-address text split into host and port: "host:port" or
// "[v6]:port" (brackets removed); the port a decimal number below 65536.
// Errors: "invalid socket address", "invalid port value".
struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort, std::string> split_host_port(std::string_view text);

// True for IPv4 127.0.0.0/8 and IPv6 ::1.
bool is_loopback(const boost::asio::ip::address& a);
// "127.0.0.1:9464", "[::1]:9464".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e);

// The OS's text for system errors ("Address already in use (os error 98)"),
// else the error's own message.
std::string error_text(const boost::system::error_code& ec);
void set_cloexec(int fd);

// Opens, binds (address reuse on) and listens with `backlog` on the first of
// `endpoints` that takes it. Error: the last attempt's text, or `none` when
// there is no endpoint.
base::Result<boost::asio::ip::tcp::acceptor, std::string> listen_on_first(
    const boost::asio::any_io_executor& ex, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
    int backlog, std::string_view none);

struct AcceptOptions {
  // Wait after a failed accept (out of descriptors, a connection that died in
  // the backlog) rather than spin: `pause` after the first, twice as long
  // after each further one up to `longest_pause`. A run of failures is
  // logged once, at its start.
  std::chrono::milliseconds pause{50};
  std::chrono::milliseconds longest_pause{1000};
  // Where each accepted socket lives; the acceptor's executor when empty.
  std::function<boost::asio::any_io_executor()> socket_executor;
  // Failed accepts are logged here when set.
  std::shared_ptr<spdlog::logger> log;
};

// Accepts until the acceptor is closed or cancelled, handing each socket
// (already close-on-exec) to `on_socket`, which applies the server's limits
// and starts its connection.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, AcceptOptions options,
                                         std::function<void(boost::asio::ip::tcp::socket)> on_socket);

}  // namespace agent::listen
