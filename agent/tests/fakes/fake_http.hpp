#pragma once
// A small HTTP/1.1 server for tests: listens on 127.0.0.1 with an OS-chosen
// port, one thread per connection, one request per connection. Routes are
// handlers that write the answer themselves, so they can misbehave on
// purpose: split a line across writes, stall, close mid-body, send a status
// with a body, send a huge line.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fakes {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class Server;

// The answering side of one connection.
class Conn {
 public:
  Conn(int fd, Server& server) : fd_(fd), server_(server) {}
  // Raw bytes, sent at once (one write each, TCP_NODELAY).
  bool write(std::string_view bytes);
  // A whole answer with Content-Length.
  void respond(int status, std::string_view content_type, std::string_view body);
  // Headers of a chunked answer; then chunk() per piece, end() for the last.
  void begin_chunked(int status, std::string_view content_type);
  bool chunk(std::string_view data);  // false once the peer is gone
  void end_chunked();
  // Headers of a body delimited by closing the connection.
  void begin_until_close(int status, std::string_view content_type);
  // Blocks until the server stops: an engine that never answers.
  void stall();
  void pause_ms(int ms);

 private:
  int fd_;
  Server& server_;
};

using Handler = std::function<void(const Request&, Conn&)>;

class Server {
 public:
  // `port` 0: the OS chooses. A fixed one is for an engine's standard port,
  // inside a test's own network namespace only.
  explicit Server(int port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `path` matches the target up to "?" exactly; "*" matches anything left.
  void route(std::string method, std::string path, Handler h);
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<Request> requests() const;
  std::size_t count(std::string_view path_prefix) const;
  void stop();

 private:
  friend class Conn;
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<std::pair<std::string, Handler>> routes_;  // "METHOD path"
  std::vector<Request> log_;
  std::vector<std::thread> threads_;
  std::vector<int> conns_;
  std::thread acceptor_;
};

// An engine answer helper: an NDJSON or SSE body written one line per write.
void stream_lines(Conn& c, const std::vector<std::string>& lines, std::string_view content_type,
                  bool finish = true);

}  // namespace fakes
