// status-bench: the status endpoint against a minimal Beast server that
// answers the same bytes, each on one thread of its own, on 127.0.0.1.
//
//   status-bench rate --server ours|ref [--requests N] [--clients C]
//       N GET /healthz exchanges (one connection each) from C client
//       threads; prints {"rps":..,"p99_us":..}
//   status-bench rss --server ours|ref [--slow K]
//       holds K connections that sent half a head and stall; prints
//       {"rss_delta_kib":..} (resident memory before and after)
//
// agent/bench/status.sh runs both sides and prints the rows scripts/bench reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/src/status/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The bytes the reference server sends, and also what exchange() demands from either server, so a
// reply that differs in one byte counts as a failed exchange. Content-Length is 11 because
// {"ok":true} is eleven characters; change the body and the number together.
const std::string kHealthReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

// The reference: read one request with Beast's parser, write the bytes, close.
class RefServer {
 public:
  // Port 0 lets the kernel pick a free port, which port() reads back. The accept loop is queued
  // before the thread starts, so io_.run() finds work and does not return at once.
  RefServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(128);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes run() return even while sessions wait on stalled clients. The join must come
  // before the members go, since the thread uses io_.
  ~RefServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }
  // Takes the socket by value so that it lives in the coroutine frame: accept_loop() detaches the
  // session and goes on to the next connection.
  static asio::awaitable<void> session(tcp::socket s) {
    beast::tcp_stream stream(std::move(s));
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    // A client that never completes its head is dropped after five seconds, well beyond the half
    // second rss() holds its stalled connections before sampling.
    stream.expires_after(std::chrono::seconds(5));
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(stream, asio::buffer(kHealthReply), asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().close(ec);
  }

  // Declared first because acceptor_ is built from it; the hint of 1 matches the single thread
  // that runs it.
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Owns the server under test: one of the two pointers is set, the other stays null. RefServer sits
// behind a pointer because its thread captured its address, which must not change when this struct
// moves.
struct Server {
  std::unique_ptr<agent::status::StatusServer> ours;
  std::unique_ptr<RefServer> ref;
  std::uint16_t port = 0;
};

Server start_server(const std::string& which) {
  Server s;
  if (which == "ref") {
    s.ref = std::make_unique<RefServer>();
    s.port = s.ref->port();
    return s;
  }
  auto state = std::make_shared<agent::status::StatusState>();
  auto bound = agent::status::StatusServer::bind("127.0.0.1:0", state);
  if (!bound) {
    std::fprintf(stderr, "status-bench: %s\n", bound.error().message.c_str());
    std::exit(1);
  }
  s.ours = std::move(*bound);
  s.port = s.ours->local_endpoint()->port();
  s.ours->start();
  return s;
}

// Returns a blocking socket that the caller must close, or -1 when the connection fails.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange; false unless the whole expected reply came back.
bool exchange(std::uint16_t port) {
  static constexpr char kRequest[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int fd = connect_to(port);
  if (fd < 0) return false;
  // The -1 leaves out the literal's terminating NUL, which is not part of the request.
  bool ok = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1);
  std::string got;
  char buf[512];
  // Reads until the server closes, so the end of the reply is the end of the connection, not a
  // byte count.
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && got == kHealthReply;
}

// Resident memory of this whole process, server and clients together, in KiB; 0 if the line is not
// found. After the six characters of "VmRSS:", stoul skips the padding and stops at the unit.
std::size_t rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

int rate(const std::string& which, std::size_t requests, std::size_t clients) {
  Server s = start_server(which);
  for (int i = 0; i < 200; ++i) exchange(s.port);  // warm up
  // One latency list per client, sized before the threads start, so each thread appends to its own
  // without a lock. Only the failure count is shared, hence atomic.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<std::size_t> failures{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (std::size_t c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      // The remainder is dropped: 10 requests over 4 clients makes 2 each, 8 in all. The rate
      // divides the number of samples taken, not the number asked for, so it stays right.
      const std::size_t n = requests / clients;
      lat[c].reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto a = Clock::now();
        if (!exchange(s.port)) ++failures;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // With 20000 sorted samples this is index 19800; with 100 it is index 99, the slowest.
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  // Failed exchanges were timed too, so one failure discards the whole result instead of printing
  // skewed figures.
  if (failures) {
    std::fprintf(stderr, "status-bench: %zu exchanges failed\n", failures.load());
    return 1;
  }
  std::printf("{\"rps\":%.1f,\"p99_us\":%.1f}\n", static_cast<double>(all.size()) / secs, p99);
  return 0;
}

int rss(const std::string& which, std::size_t slow) {
  Server s = start_server(which);
  // Warm up before the first reading, so that memory the server takes for its first requests is
  // not charged to the stalled connections.
  for (int i = 0; i < 200; ++i) exchange(s.port);
  const std::size_t before = rss_kib();
  // Half a head each: the request line and most of one long header.
  const std::string partial = "GET /healthz HTTP/1.1\r\nX-Slow: " + std::string(6000, 'a');
  std::vector<int> fds;
  for (std::size_t i = 0; i < slow; ++i) {
    const int fd = connect_to(s.port);
    if (fd < 0 || ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) < 0) {
      std::fprintf(stderr, "status-bench: slow connection %zu failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server read what came
  // Must be read while the connections are still open; closing them first would let the server
  // free what is being measured.
  const std::size_t held = rss_kib();
  for (int fd : fds) ::close(fd);
  // Signed, because resident memory can also shrink: 5000 before and 4900 held prints -100.
  std::printf("{\"rss_delta_kib\":%zd}\n", static_cast<ssize_t>(held) - static_cast<ssize_t>(before));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Value of the first matching flag, or the default. The bound stops one short of the end, so a
  // flag given last without a value falls back to its default.
  auto opt = [&](const char* name, const char* def) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == name) return a[i + 1];
    }
    return std::string(def);
  };
  if (a.empty()) {
    std::fprintf(stderr, "usage: status-bench rate|rss --server ours|ref [--requests N] [--clients C] [--slow K]\n");
    return 2;
  }
  const std::string server = opt("--server", "ours");
  if (server != "ours" && server != "ref") return 2;
  if (a[0] == "rate") return rate(server, std::stoul(opt("--requests", "20000")), std::stoul(opt("--clients", "4")));
  if (a[0] == "rss") return rss(server, std::stoul(opt("--slow", "64")));
  // Exit status 2 means a bad command line; 1 means a run that failed.
  return 2;
}
