#include "agent/src/status/server.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <list>
#include <optional>
#include <thread>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>

#include "base/secret.hpp"

namespace agent::status {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::uint64_t unix_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The whole reply in one buffer, written with one write.
std::string reply_bytes(unsigned code, std::string_view body) {
  const auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(code));
  std::string out;
  out.reserve(96 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(code);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// `prefix` is lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// "Authorization: Bearer <token>", name and scheme in any letter case, the
// token exact.
bool bearer_matches(std::string_view line, std::string_view token) {
  line = trim_end(line);
  constexpr std::string_view kName = "authorization:";
  constexpr std::string_view kScheme = "bearer ";
  if (!starts_with_nocase(line, kName)) return false;
  std::string_view rest = trim_start(line.substr(kName.size()));
  if (!starts_with_nocase(rest, kScheme)) return false;
  return base::secret_equal(trim_end(trim_start(rest.substr(kScheme.size()))), token);
}

enum class Route { kHealth, kStatus, kDht, kPeers, kSwarm, kShare, kEconomy, kTransfers, kUnknown };

Route route_of(std::string_view path) {
  path = path.substr(0, path.find('?'));
  struct Entry {
    std::string_view path;
    Route route;
  };
  static constexpr Entry kRoutes[] = {
      {"/healthz", Route::kHealth},      {"/status", Route::kStatus},        {"/status/", Route::kStatus},
      {"/status/dht", Route::kDht},      {"/status/peers", Route::kPeers},   {"/status/swarm", Route::kSwarm},
      {"/status/share", Route::kShare},  {"/status/economy", Route::kEconomy},
      {"/status/transfers", Route::kTransfers},
  };
  for (const auto& e : kRoutes) {
    if (e.path == path) return e.route;
  }
  return Route::kUnknown;
}

// The documents that need no node; nullopt for the four that do.
std::optional<std::pair<unsigned, std::string>> local_answer(Route route, const StatusState& state) {
  using Reply = std::pair<unsigned, std::string>;
  switch (route) {
    case Route::kHealth: return Reply{200, std::string(kHealthJson)};
    case Route::kShare:
      return Reply{200, share_status_json(state.metrics ? state.metrics->share_status_snapshot() : metrics::ShareStatus{})};
    case Route::kEconomy:
      return Reply{200, reputation_credit_json(state.economy ? state.economy->economy_snapshot_copy() : EconomySnapshot{})};
    case Route::kTransfers:
      return Reply{200, metrics::metrics_economy_json(state.metrics ? state.metrics->metrics_snapshot()
                                                                   : metrics::MetricsSnapshot{})};
    case Route::kUnknown: return Reply{404, error_json("unknown path")};
    default: return std::nullopt;
  }
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::list<Conn*>::iterator slot;  // position in the evictable list while `listed`
  bool listed = false;
  bool evicted = false;
};

enum class LineStatus { kLine, kLast, kTooLong, kTimeout, kFailed };

}  // namespace

struct StatusServer::Impl {
  std::shared_ptr<const StatusState> state;
  StatusLimits limits;
  std::optional<listen::HostPolicy> hosts;  // set at bind
  // Open connections, evicted ones not counted. Changed on the server's
  // thread only; atomic so that other threads may read it.
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> peak{0};
  std::list<Conn*> evictable;    // still reading their head, or draining; oldest first
  std::array<char, 4096> discard;  // what draining connections read: dropped, so they share it
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  void list(Conn& c) {
    if (c.listed) return;
    c.slot = evictable.insert(evictable.end(), &c);
    c.listed = true;
  }
  void unlist(Conn& c) {
    if (!c.listed) return;
    evictable.erase(c.slot);
    c.listed = false;
  }

  // Makes room for one more connection by closing the oldest evictable one.
  bool evict_one() {
    if (evictable.empty()) return false;
    Conn& victim = *evictable.front();
    unlist(victim);
    victim.evicted = true;
    --active;
    error_code ec;
    victim.stream.socket().close(ec);  // its pending read ends with operation_aborted
    return true;
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<LineStatus> read_line(Conn& c, std::string& buf, std::string& line);
  asio::awaitable<std::pair<unsigned, std::string>> answer(Route route);
  asio::awaitable<void> finish(Conn& c, unsigned code, std::string_view body, bool drain);
};

asio::awaitable<void> StatusServer::Impl::accept_loop() {
  listen::AcceptOptions opts;
  opts.pause = std::chrono::milliseconds(20);
  std::function<void(tcp::socket)> on_socket = [this](tcp::socket socket) {
    if (active >= limits.max_connections && !evict_one()) {
      // Every slot is answering: refuse at once, without waiting on this client.
      static const std::string kBusy = reply_bytes(503, error_json("too many connections"));
      error_code ec;
      socket.non_blocking(true, ec);
      socket.write_some(asio::buffer(kBusy), ec);
      socket.close(ec);
      return;
    }
    const std::size_t now_open = ++active;
    if (now_open > peak.load()) peak.store(now_open);
    asio::co_spawn(*io, session(std::move(socket)), asio::detached);
  };
  co_await listen::accept_loop(*acceptor, std::move(opts), std::move(on_socket));
}

// One line of the head into `line` (its line feed included). At the end of
// the stream what is left counts as a last line, as a line reader would
// return it; kLast with an empty line means nothing was left.
asio::awaitable<LineStatus> StatusServer::Impl::read_line(Conn& c, std::string& buf, std::string& line) {
  error_code ec;
  const std::size_t n = co_await asio::async_read_until(c.stream, asio::dynamic_buffer(buf, limits.max_line_bytes),
                                                        '\n', asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    line.assign(buf, 0, n);
    buf.erase(0, n);
    co_return LineStatus::kLine;
  }
  if (ec == asio::error::eof) {
    line = std::move(buf);
    buf.clear();
    co_return LineStatus::kLast;
  }
  if (ec == asio::error::not_found) co_return LineStatus::kTooLong;  // the buffer filled without a line feed
  if (ec == beast::error::timeout) co_return LineStatus::kTimeout;
  co_return LineStatus::kFailed;
}

asio::awaitable<void> StatusServer::Impl::session(tcp::socket socket) {
  Conn c(std::move(socket));
  struct Release {
    Impl& s;
    Conn& c;
    ~Release() {
      s.unlist(c);
      if (!c.evicted) --s.active;
    }
  } release{*this, c};

  const auto& token = state->bearer_token;
  c.stream.expires_after(limits.head_timeout);  // the whole head, not each read
  list(c);
  std::string buf;
  std::string line;
  std::string method;
  std::string path = "/";
  bool authorized = !token.has_value();
  std::optional<std::string> host, origin;  // the first of each
  std::size_t headers = 0;
  bool request_line = true;
  for (;;) {
    const LineStatus st = co_await read_line(c, buf, line);
    if (c.evicted) co_return;
    if (st == LineStatus::kFailed) co_return;
    // Past the head's deadline the stream has already closed the socket.
    if (st == LineStatus::kTimeout) co_return;
    if (st == LineStatus::kTooLong) {
      co_await finish(c, 431, error_json("request line or header too large"), true);
      co_return;
    }
    const bool last = st == LineStatus::kLast;
    if (last && line.empty()) {
      if (request_line) co_return;  // closed before saying anything
      break;                        // end of stream ends the head
    }
    if (request_line) {
      request_line = false;
      std::string_view rest = trim_start(line);
      std::size_t i = 0;
      while (i < rest.size() && !is_space(rest[i])) ++i;
      method.assign(rest.substr(0, i));
      rest = trim_start(rest.substr(i));
      i = 0;
      while (i < rest.size() && !is_space(rest[i])) ++i;
      if (i > 0) path.assign(rest.substr(0, i));
    } else {
      if (trim_start(trim_end(line)).empty()) break;  // blank line: end of head
      if (++headers > limits.max_headers) {
        co_await finish(c, 431, error_json("too many headers"), true);
        co_return;
      }
      if (token && !authorized && bearer_matches(line, *token)) authorized = true;
      if (!host && starts_with_nocase(line, "host:")) host = trim_start(trim_end(line.substr(5)));
      if (!origin && starts_with_nocase(line, "origin:")) origin = trim_start(trim_end(line.substr(7)));
    }
    if (last) break;
  }
  unlist(c);  // answering now: no longer a candidate for eviction
  c.stream.expires_after(limits.reply_timeout);
  // First of all: a web page that rebound its own name to this machine
  // names that name here.
  if (auto why = hosts->refusal(host, origin)) {
    co_await finish(c, 403, error_json(*why), !buf.empty());
    co_return;
  }
  if (method != "GET") {
    co_await finish(c, 405, error_json("GET only"), !buf.empty());
    co_return;
  }
  if (!authorized) {
    co_await finish(c, 401, error_json("missing/invalid bearer token"), !buf.empty());
    co_return;
  }
  auto [code, body] = co_await answer(route_of(path));
  co_await finish(c, code, body, !buf.empty());
}

asio::awaitable<std::pair<unsigned, std::string>> StatusServer::Impl::answer(Route route) {
  using Reply = std::pair<unsigned, std::string>;
  if (auto local = local_answer(route, *state)) co_return std::move(*local);
  auto net = co_await network::async_node_network_status(state->node.commands, io->get_executor(),
                                                         limits.reply_timeout);
  if (!net) co_return Reply{500, error_json(net.error())};
  switch (route) {
    case Route::kStatus: co_return Reply{200, status_json(*state, *net, unix_now_ms())};
    case Route::kDht: co_return Reply{200, dht_view_json(*net)};
    case Route::kPeers: co_return Reply{200, peer_stats_json(net->peers)};
    default: co_return Reply{200, swarm_status_json(*net)};
  }
}

// Writes the reply and closes. With `drain` the client may still be sending
// (a refused head, or bytes after it): closing then would reset the
// connection and could destroy the reply before it is read, so the sending
// side is shut first and what arrives is read and dropped for a short while.
asio::awaitable<void> StatusServer::Impl::finish(Conn& c, unsigned code, std::string_view body, bool drain) {
  const std::string bytes = reply_bytes(code, body);
  error_code ec;
  c.stream.expires_after(limits.reply_timeout);
  co_await asio::async_write(c.stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (c.evicted) co_return;
  if (!ec && !drain) drain = c.stream.socket().available(ec) > 0;
  if (!ec && drain) {
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(limits.drain_timeout);
    list(c);
    while (!ec) {
      co_await c.stream.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, ec));
      if (c.evicted) co_return;
    }
  }
  c.stream.socket().close(ec);
}

StatusServer::StatusServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusServer::~StatusServer() { stop(); }

base::Result<std::unique_ptr<StatusServer>, base::Error> StatusServer::bind(std::string_view bind_text,
                                                                           std::shared_ptr<const StatusState> state,
                                                                           StatusLimits limits) {
  const auto fail = [&](const std::string& cause) {
    return base::err_text("status bind " + std::string(bind_text) + ": " + cause);
  };
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  impl->limits = limits;
  impl->io.emplace(1);
  auto hp = split_host_port(bind_text);
  if (!hp) return fail(hp.error());
  tcp::resolver resolver(*impl->io);
  error_code ec;
  const auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  auto acceptor = listen::listen_on_first(impl->io->get_executor(), endpoints, 128, "could not resolve to any addresses");
  if (!acceptor) return fail(acceptor.error());
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return fail(listen::error_text(ec));
  impl->hosts.emplace(bound, impl->state->allowed_hosts);
  impl->acceptor.emplace(std::move(*acceptor));
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(impl)));
}

base::Result<tcp::endpoint, base::Error> StatusServer::local_endpoint() const {
  error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  if (ec) return base::err_text(listen::error_text(ec));
  return ep;
}

std::size_t StatusServer::peak_connections() const { return impl_->peak.load(); }

void StatusServer::start() {
  if (impl_->thread.joinable()) return;
  asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "velthorne-status");
    impl->io->run();
  });
}

void StatusServer::stop() {
  if (!impl_ || !impl_->io) return;
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroys the connections' coroutine frames while the lists they leave
  // are still alive; the acceptor goes first, it needs the io_context.
  impl_->acceptor.reset();
  impl_->io.reset();
}

}  // namespace agent::status
