/*
 * Serves scripted HTTP/1.1 answers on a loopback socket, one request and one thread per
 * connection. The accept loop starts a serve() thread, which reads the request, logs it, picks the
 * first matching route and runs its handler with a Conn that writes straight to the socket. mu_
 * guards the routes, the log, the connections and the threads, while stopping_ and stop_cv_
 * release handlers that wait. A route has to be registered before the request that needs it, or
 * the client gets a 404.
 */
#include "agent/tests/fakes/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace fakes {

namespace {
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}
}  // namespace

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE, which by default ends the process.
bool Conn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Conn::respond(int status, std::string_view content_type, std::string_view body) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " +
                  std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n";
  write(h + std::string(body));
}

void Conn::begin_chunked(int status, std::string_view content_type) {
  write("HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " +
        std::string(content_type) + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

bool Conn::chunk(std::string_view data) {
  if (data.empty()) return true;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write(std::string(size) + std::string(data) + "\r\n");
}

void Conn::end_chunked() { write("0\r\n\r\n"); }

// With neither a length nor chunking, the body ends when serve() shuts down the sending side after
// the handler returns. Send it with write(), not chunk().
void Conn::begin_until_close(int status, std::string_view content_type) {
  write("HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " +
        std::string(content_type) + "\r\nConnection: close\r\n\r\n");
}

// The wait releases mu_, so other connections are still served meanwhile.
void Conn::stall() {
  std::unique_lock lk(server_.mu_);
  server_.stop_cv_.wait(lk, [&] { return server_.stopping_.load(); });
}

void Conn::pause_ms(int ms) {
  std::unique_lock lk(server_.mu_);
  server_.stop_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return server_.stopping_.load(); });
}

Server::Server(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, SOMAXCONN);  // a test may open a hundred engine requests at once
  // For port 0 the kernel picks a free port, so the real number is read back for url().
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() { stop(); }

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Routes are tried in the order they were added, so a wildcard hides any later route it covers.
void Server::route(std::string method, std::string path, Handler h) {
  std::lock_guard lk(mu_);
  routes_.emplace_back(method + " " + path, std::move(h));
}

std::vector<Request> Server::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::size_t Server::count(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : log_)
    if (std::string_view(r.target).starts_with(prefix)) ++n;
  return n;
}

// Blocks until every handler has returned, so a handler must not call it: it would join its own
// thread. Repeated calls, such as the destructor's after an explicit stop, return at once.
void Server::stop() {
  if (stopping_.exchange(true)) return;
  {
    // stopping_ is set before this lock is taken, so a handler in stall() either sees the flag or
    // is already waiting when the notify comes.
    std::lock_guard lk(mu_);
    stop_cv_.notify_all();
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so no thread can be added now. The joins run without mu_, because each
  // serve() needs it once more to remove its connection.
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

void Server::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A connection accepted once stopping has begun is closed here; added to the list, it could
    // miss the shutdown pass and leave stop() waiting for its thread.
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  std::string in;
  char buf[16384];
  std::size_t header_end = std::string::npos;
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (header_end != std::string::npos) {
    Request req;
    std::string_view head(in.data(), header_end);
    std::size_t eol = head.find("\r\n");
    std::string_view first = head.substr(0, eol);
    // "GET /a?b=1 HTTP/1.1" gives method GET and target /a?b=1, the text between the first and the
    // last space.
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Names are stored in lower case, so look them up that way; a repeated header keeps its
        // last value.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers[name] = std::string(value);
      }
      pos = e + 2;
    }
    std::size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
    // Part of the body may have arrived with the headers; the loop reads only what is still
    // missing.
    req.body = in.substr(header_end + 4);
    while (req.body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    Handler h;
    {
      // The request is logged before its handler runs, and also when no route matches. The handler
      // is copied and runs unlocked, since stall() and pause_ms() take mu_ themselves.
      std::lock_guard lk(mu_);
      log_.push_back(req);
      std::string path = req.target.substr(0, req.target.find('?'));
      for (const auto& [key, handler] : routes_) {
        std::string_view k(key);
        bool wildcard = k.ends_with("*");
        if (wildcard) k.remove_suffix(1);
        // An exact route ignores the query, so "GET /a" matches /a?b=1. A wildcard is compared as
        // a prefix of the whole target, query included.
        std::string want_key = req.method + " " + (wildcard ? req.target : path);
        if (wildcard ? std::string_view(want_key).starts_with(k) : want_key == k) {
          h = handler;
          break;
        }
      }
    }
    Conn c(fd, *this);
    if (h) {
      h(req, c);
    } else {
      c.respond(404, "text/plain", "not found");
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read what was sent before the socket goes away.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  // Removing and closing under one lock keeps stop() from shutting down a descriptor number that
  // has already been reused.
  std::lock_guard lk(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (*it == fd) {
      conns_.erase(it);
      break;
    }
  }
  ::close(fd);
}

// With finish false the closing zero chunk is left out, so the client sees the connection end in
// the middle of the body.
void stream_lines(Conn& c, const std::vector<std::string>& lines, std::string_view content_type, bool finish) {
  c.begin_chunked(200, content_type);
  for (const auto& l : lines) c.chunk(l + "\n");
  if (finish) c.end_chunked();
}

}  // namespace fakes
