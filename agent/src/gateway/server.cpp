#include "agent/src/gateway/server.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <atomic>

#include <boost/beast/core.hpp>

#include "agent/src/adapter/request_bodies.hpp"
#include "agent/src/gateway/answers.hpp"
#include "agent/src/gateway/unicode.hpp"
#include "agent/src/listen/host_check.hpp"
#include "agent/src/listen/listener.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"

namespace agent::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

Reply json_reply(unsigned status, std::string body) {
  FullReply r;
  r.status = status;
  r.body = std::move(body);
  return Reply{std::move(r), std::nullopt, false};
}

Reply error_reply(unsigned status, std::string_view message, std::string_view type) {
  return json_reply(status, error_body(message, type));
}

Reply anthropic_error_reply(unsigned status, std::string_view message, std::string_view type) {
  return json_reply(status, anthropic_error_body(message, type));
}

namespace {

constexpr std::size_t kWatchStash = 64 * 1024;  // pipelined bytes held while a handler runs
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

std::optional<std::string_view> bearer_token(const Request& req) {
  auto v = req.header("authorization");
  if (!v || !usable_header_text(*v) || v->size() < 7 || v->substr(0, 7) != "Bearer ") return std::nullopt;
  return v->substr(7);
}

std::optional<std::string_view> x_api_key(const Request& req) {
  auto v = req.header("x-api-key");
  if (!v || !usable_header_text(*v)) return std::nullopt;
  return v;
}

// The token the key check reads: a usable bearer value first, else x-api-key.
std::optional<std::string_view> presented_token(const Request& req) {
  if (auto t = bearer_token(req)) return t;
  return x_api_key(req);
}

std::string_view trim_ws(std::string_view s) {
  return text::trim_unicode(s);
}

}  // namespace

std::optional<Reply> api_key_check(const GatewayState& g, const Request& req) {
  if (!g.api_key) return std::nullopt;
  auto token = presented_token(req);
  if (token && base::secret_equal(*token, *g.api_key)) return std::nullopt;
  return error_reply(401, "missing or invalid API key", "invalid_request_error");
}

std::string admission_identity(const GatewayState& g, const Request& req) {
  // Only a bearer key names the caller; one who presents the key over
  // x-api-key is admitted by address.
  if (g.api_key) {
    if (auto t = bearer_token(req)) return "key:" + std::string(*t);
  }
  return "ip:" + client_address(g, req);
}

std::string client_address(const GatewayState& g, const Request& req) {
  if (g.trusted_proxy) {
    if (auto xff = req.header("x-forwarded-for"); xff && usable_header_text(*xff)) {
      auto first = trim_ws(xff->substr(0, xff->find(',')));
      if (!first.empty()) return std::string(first);
    }
  }
  return req.peer.to_string();
}

asio::ip::address plain_peer_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool usable_header_text(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string session_key(const GatewayState& g, const Request& req) {
  // On an open gateway nothing vouches for a token: one pin per made-up
  // value would let a client fill the table. Its address is its session.
  if (!g.api_key) return "ip:" + client_address(g, req);
  // Past the key check either header holds the configured key.
  if (auto t = bearer_token(req)) return "key:" + std::string(*t);
  if (auto k = x_api_key(req)) return "key:" + std::string(*k);
  return "local";
}

namespace {

enum class RouteId { kChat, kMessages, kEmbeddings, kModels, kHealth, kMetrics };

struct RouteSpec {
  std::string_view path;
  http::verb method;
  RouteId id;
  bool v1;  // behind the two layers
};

constexpr std::array<RouteSpec, 6> kRoutes{{
    {"/v1/chat/completions", http::verb::post, RouteId::kChat, true},
    {"/v1/messages", http::verb::post, RouteId::kMessages, true},
    {"/v1/embeddings", http::verb::post, RouteId::kEmbeddings, true},
    {"/v1/models", http::verb::get, RouteId::kModels, true},
    {"/health", http::verb::get, RouteId::kHealth, false},
    {"/metrics", http::verb::get, RouteId::kMetrics, false},
}};

const RouteSpec* find_path(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// A watch's read of the socket, shared with its completion handler.
struct WatchState {
  explicit WatchState(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  bool running = false;
  bool stopping = false;  // the handler is done: keep what arrives, read no further
  bool gone = false;
  std::vector<std::function<void()>> callbacks;
  std::string stash;
  std::array<char, 4096> buf{};
  asio::steady_timer done;  // cancelled when the read ends
};

// Takes over the read a parked watch left running, before the connection
// reads its next request: waits until `deadline` for it to end (bytes of a
// pipelined request already at hand are not waited on: the read is
// cancelled) and moves what it read into `buf`. False when the client
// closed, the read failed or nothing came by the deadline: the connection
// ends.
asio::awaitable<bool> take_over(std::shared_ptr<WatchState> st, tcp::socket& sock, beast::flat_buffer& buf,
                                asio::steady_timer::time_point deadline) {
  error_code ec;
  const bool at_hand = buf.size() > 0 || !st->stash.empty();
  if (st->running) {
    if (at_hand) {
      sock.cancel(ec);
    } else {
      st->done.expires_at(deadline);
    }
    co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->running) co_return false;  // the deadline passed first
  }
  if (st->stash.empty()) co_return at_hand;  // else the client closed, or the read failed
  auto n = asio::buffer_copy(buf.prepare(st->stash.size()), asio::buffer(st->stash));
  buf.commit(n);
  co_return true;
}

// Watches the socket while a handler runs: a read that ends in EOF or an
// error means the client is gone; bytes that arrive (a pipelined request)
// are kept for the next read of the connection.
class SocketWatch final : public SseWriter {
 public:
  SocketWatch(beast::tcp_stream& stream, const GatewayOptions& opts, unsigned version, bool keep_alive)
      : stream_(stream), opts_(opts), http10_(version < 11), keep_alive_(keep_alive),
        st_(std::make_shared<State>(stream.get_executor())) {}

  void start() {
    started_ = true;
    st_->running = true;
    arm(st_, &stream_.socket());
  }
  bool started() const { return started_; }

  // The handler is done: nothing more is told of the client, and the read
  // under way is left to run (cancelling it and reading again would cost a
  // round of the event loop per request). It becomes the first read of the
  // connection's next request: see take_over. The watch is done with.
  std::shared_ptr<WatchState> park() {
    st_->stopping = true;
    st_->callbacks.clear();
    return std::move(st_);
  }

  bool gone() const override { return !st_ || st_->gone; }
  void on_gone(std::function<void()> f) override {
    if (gone()) {
      f();
      return;
    }
    st_->callbacks.push_back(std::move(f));
  }

  // ---- the stream ----
  void set_stream_head(std::string head) { head_ = std::move(head); }
  bool stream_started() const { return head_sent_; }

  asio::awaitable<bool> open() override {
    if (gone()) co_return false;
    if (head_sent_) co_return true;
    head_sent_ = true;
    co_return co_await send(std::move(head_));
  }

  asio::awaitable<bool> write(std::string data) override {
    if (gone()) co_return false;
    std::string out;
    if (!head_sent_) {
      out = std::move(head_);
      head_sent_ = true;
    }
    frame(out, data);
    co_return co_await send(std::move(out));
  }

  // Ends the stream (the last chunk); the head too when nothing was written.
  asio::awaitable<bool> finish() {
    if (gone()) co_return false;
    std::string out;
    if (!head_sent_) {
      out = std::move(head_);
      head_sent_ = true;
    }
    if (!http10_) out += "0\r\n\r\n";
    if (out.empty()) co_return true;
    co_return co_await send(std::move(out));
  }

  void mark_gone() { fail(st_); }

 private:
  using State = WatchState;

  static void fail(const std::shared_ptr<State>& st) {
    if (st->gone) return;
    st->gone = true;
    auto cbs = std::move(st->callbacks);
    st->callbacks.clear();
    for (auto& f : cbs) f();
  }

  static void arm(std::shared_ptr<State> st, tcp::socket* sock) {
    sock->async_read_some(asio::buffer(st->buf), [st, sock](const error_code& ec, std::size_t n) {
      if (!ec && !st->stopping) {
        st->stash.append(st->buf.data(), n);
        if (st->stash.size() < kWatchStash) {
          arm(st, sock);
          return;
        }
      } else if (!ec) {
        st->stash.append(st->buf.data(), n);
      } else if (!st->stopping) {
        fail(st);
      }
      st->running = false;
      st->done.cancel();
    });
  }

  void frame(std::string& out, std::string_view data) const {
    if (data.empty()) return;  // an empty chunk would end the body
    if (http10_) {
      out += data;
      return;
    }
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<std::size_t>(n));
    out += data;
    out += "\r\n";
  }

  asio::awaitable<bool> send(std::string out) {
    error_code ec;
    stream_.expires_after(opts_.write_timeout);
    co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    if (ec) {
      fail(st_);
      co_return false;
    }
    co_return true;
  }

  beast::tcp_stream& stream_;
  const GatewayOptions& opts_;
  const bool http10_;
  const bool keep_alive_;
  std::shared_ptr<State> st_;
  std::string head_;
  bool head_sent_ = false;
  bool started_ = false;
};

std::string stream_head(bool http10, bool keep_alive) {
  std::string h = http10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  h += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  if (!http10) h += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive || http10) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

class Connection {
 public:
  Connection(std::shared_ptr<GatewayState> g, std::shared_ptr<const listen::HostPolicy> hosts, tcp::socket sock)
      : g_(std::move(g)), hosts_(std::move(hosts)), stream_(std::move(sock)) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = plain_peer_address(ep.address());
  }

  asio::awaitable<void> run() {
    for (;;) {
      const bool again = co_await one_request();
      if (!again) break;
    }
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  // Writes a whole reply; false when the connection must end.
  asio::awaitable<bool> write_full(const FullReply& r, unsigned version, bool keep_alive, bool head_only) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (r.status != 404 && r.status != 405) res.set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(keep_alive);
    res.body() = r.body;
    res.prepare_payload();
    error_code ec;
    stream_.expires_after(g_->options.write_timeout);
    if (head_only) {
      http::response_serializer<http::string_body> sr{res};
      co_await http::async_write_header(stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(stream_, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    stream_.expires_never();
    co_return !ec && keep_alive;
  }

  enum class Dropped { kAll, kOverCap, kBroken };

  // Reads and drops a body the answer does not need, so that none of its
  // bytes is taken for the next request: a declared length over the cap is
  // not read at all, a chunked body only up to the cap. kBroken: the client
  // broke off or stalled.
  asio::awaitable<Dropped> drop_body(http::request_parser<http::empty_body>& hp) {
    if (hp.is_done()) co_return Dropped::kAll;
    if (auto len = hp.content_length(); len && *len > g_->options.max_body_bytes) co_return Dropped::kOverCap;
    http::request_parser<http::buffer_body> bp(std::move(hp));
    bp.body_limit(g_->options.max_body_bytes);
    std::array<char, 16384> sink;
    error_code ec;
    stream_.expires_after(g_->options.body_timeout);
    while (!bp.is_done()) {
      bp.get().body().data = sink.data();
      bp.get().body().size = sink.size();
      co_await http::async_read(stream_, buf_, bp, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
    }
    stream_.expires_never();
    if (ec == http::error::body_limit) co_return Dropped::kOverCap;
    co_return ec ? Dropped::kBroken : Dropped::kAll;
  }

  // Ends a connection whose client may still be sending: stop sending, read
  // and drop what comes for a moment, so the client reads our answer rather
  // than a reset.
  asio::awaitable<void> linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> sink;
    std::size_t total = 0;
    stream_.expires_after(kDrainTime);
    while (total < kDrainBytes) {
      const std::size_t n =
          co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
    stream_.expires_never();
  }

  // Writes a refusal given before the body was read, then either goes on
  // (the body was dropped) or ends the connection.
  asio::awaitable<bool> refuse_early(const FullReply& r, http::request_parser<http::empty_body>& hp, bool head_only) {
    const auto& req = hp.get();
    const unsigned version = req.version();
    const bool keep = req.keep_alive();
    const bool body_pending = !hp.is_done();
    bool ok = true;
    if (body_pending && req[http::field::expect] == "100-continue") {
      // The client waits for our word before sending the body: it will not send it.
      const bool alive = co_await write_full(r, version, false, head_only);
      (void)alive;
      co_return false;
    }
    if (body_pending) ok = co_await drop_body(hp) == Dropped::kAll;
    const bool alive = co_await write_full(r, version, keep && ok, head_only);
    if (!ok) co_await linger();
    co_return alive;
  }

  // One request; false when the connection ends.
  asio::awaitable<bool> one_request() {
    http::request_parser<http::empty_body> hp;
    hp.header_limit(static_cast<std::uint32_t>(g_->options.max_head_bytes));
    hp.eager(false);
    // The body's length is judged after routing and the layers, not here.
    hp.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    // The idle wait and the whole head share one deadline.
    const auto deadline = asio::steady_timer::clock_type::now() + g_->options.head_timeout;
    if (auto parked = std::exchange(parked_, nullptr)) {
      if (!co_await take_over(std::move(parked), stream_.socket(), buf_, deadline)) co_return false;
    }
    stream_.expires_at(deadline);
    co_await http::async_read_header(stream_, buf_, hp, asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        FullReply r{431, "text/plain", "", {}};
        co_await write_full(r, 11, false, false);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != beast::error::timeout && ec != asio::error::operation_aborted &&
                 ec != asio::error::connection_reset) {
        FullReply r{400, "text/plain", "", {}};
        co_await write_full(r, 11, false, false);
      }
      co_return false;
    }

    const auto& head = hp.get();
    const std::string_view target(head.target().data(), head.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const RouteSpec* route = find_path(path);
    const http::verb method = head.method();
    const bool head_only = method == http::verb::head && route && route->method == http::verb::get;
    // Before anything reads the request: a web page that rebound its own
    // name to this machine names that name here.
    auto field = [&](http::field f) -> std::optional<std::string_view> {
      auto it = head.find(f);
      if (it == head.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    if (auto why = hosts_->refusal(field(http::field::host), field(http::field::origin))) {
      const Reply refused = route && route->id == RouteId::kMessages ? anthropic_error_reply(403, *why, "permission_error")
                                                                       : error_reply(403, *why, "invalid_request_error");
      co_return co_await refuse_early(std::get<FullReply>(refused.body), hp, head_only);
    }
    if (!route) {
      const FullReply not_found{404, "", "", {}};
      co_return co_await refuse_early(not_found, hp, false);
    }
    if (method != route->method && !head_only) {
      FullReply r{405, "", "", {{"Allow", route->method == http::verb::get ? "GET,HEAD" : "POST"}}};
      co_return co_await refuse_early(r, hp, false);
    }

    Request req;
    req.method = method;
    req.path = std::string(path);
    req.headers = head.base();
    req.peer = peer_;

    std::optional<ratelimit::RatePermit> permit;
    if (route->v1) {
      if (auto refused = api_key_check(*g_, req)) {
        co_return co_await refuse_early(std::get<FullReply>(refused->body), hp, head_only);
      }
      const auto& cfg = g_->rate_limiter->config();
      if (cfg.rps > 0 || cfg.max_inflight != 0) {
        permit = g_->rate_limiter->acquire(admission_identity(*g_, req), unix_ms());
        if (!permit) {
          g_->metrics.rate_limited.fetch_add(1, std::memory_order_relaxed);
          FullReply r = std::get<FullReply>(error_reply(429, "rate limit exceeded", "rate_limit_exceeded").body);
          r.headers.emplace_back("retry-after", "1");
          co_return co_await refuse_early(r, hp, head_only);
        }
      }
    }

    if (route->method == http::verb::post) {
      const bool anthropic = route->id == RouteId::kMessages;
      auto refusal = [&](std::string text) {
        return std::get<FullReply>(anthropic ? anthropic_error_reply(400, text, "invalid_request_error").body
                                             : error_reply(400, text, "invalid_request_error").body);
      };
      auto ct = req.header("content-type");
      if (auto bad = check_json_content_type(ct)) {
        const FullReply r = refusal(*bad);
        co_return co_await refuse_early(r, hp, false);
      }
      // A declared length over the cap is refused before a byte of it is read.
      if (auto len = hp.content_length(); len && *len > g_->options.max_body_bytes) {
        const FullReply r = refusal(buffer_refusal("length limit exceeded"));
        co_return co_await refuse_early(r, hp, false);
      }
      if (head[http::field::expect] == "100-continue") {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream_, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      http::request_parser<http::string_body> bp(std::move(hp));
      bp.body_limit(g_->options.max_body_bytes);
      stream_.expires_after(g_->options.body_timeout);
      co_await http::async_read(stream_, buf_, bp, asio::redirect_error(asio::use_awaitable, ec));
      stream_.expires_never();
      if (ec == http::error::body_limit) {
        const FullReply r = refusal(buffer_refusal("length limit exceeded"));
        co_await write_full(r, bp.get().version(), false, false);
        co_await linger();
        co_return false;
      }
      if (ec) co_return false;  // the client broke off: nobody to answer
      req.body = std::move(bp.get().body());
      co_return co_await dispatch(route->id, std::move(req), bp.get().version(), bp.get().keep_alive(), false,
                                  std::move(permit));
    }
    // A GET or HEAD may carry a body nobody reads; left in the buffer it
    // would be parsed as the next request.
    const unsigned version = head.version();
    const bool keep = head.keep_alive();
    if (!hp.is_done()) {
      const bool waits = head[http::field::expect] == "100-continue";
      const auto len = hp.content_length();
      const bool over = len && *len > g_->options.max_body_bytes;
      if (waits && !over) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream_, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      const Dropped d = over ? Dropped::kOverCap : co_await drop_body(hp);
      if (d == Dropped::kBroken) co_return false;
      if (d == Dropped::kOverCap) {
        const FullReply r = std::get<FullReply>(
            error_reply(400, buffer_refusal("length limit exceeded"), "invalid_request_error").body);
        co_await write_full(r, version, false, head_only);
        // A client waiting for our word sends nothing more.
        if (!waits) co_await linger();
        co_return false;
      }
    }
    co_return co_await dispatch(route->id, std::move(req), version, keep, head_only, std::move(permit));
  }

  asio::awaitable<bool> dispatch(RouteId id, Request req, unsigned version, bool keep_alive, bool head_only,
                                 std::optional<ratelimit::RatePermit> permit) {
    SocketWatch watch(stream_, g_->options, version, keep_alive);
    // Health and metrics answer at once: nothing to watch for (arming and
    // cancelling the watch would cost them more than the answer).
    if (id != RouteId::kHealth && id != RouteId::kMetrics) watch.start();
    Reply reply;
    switch (id) {
      case RouteId::kChat:
        reply = co_await chat_completions_handler(g_, std::move(req), watch);
        break;
      case RouteId::kMessages:
        reply = co_await messages_handler(g_, std::move(req), watch);
        break;
      case RouteId::kEmbeddings:
        reply = co_await embeddings_handler(g_, std::move(req), watch);
        break;
      case RouteId::kModels:
        reply = co_await models_handler(g_);
        break;
      case RouteId::kHealth:
        reply = health_handler();
        break;
      case RouteId::kMetrics:
        reply = metrics_handler(*g_);
        break;
    }
    if (permit && !reply.permit) reply.permit = std::move(permit);

    // The connection ends here: closing the socket ends the watch's read.
    if (reply.abandoned || watch.gone()) co_return false;
    if (auto* full = std::get_if<FullReply>(&reply.body)) {
      if (watch.started()) parked_ = watch.park();
      co_return co_await write_full(*full, version, keep_alive, head_only);
    }
    // A stream: the watch stays on while it runs, so a client that leaves
    // is noticed between events, not only at the next write.
    auto& stream = std::get<StreamReply>(reply.body);
    watch.set_stream_head(stream_head(version < 11, keep_alive));
    co_await stream.produce(watch);
    const bool finished = co_await watch.finish();
    const bool again = finished && keep_alive && version >= 11 && !watch.gone();
    if (again && watch.started()) parked_ = watch.park();
    reply.permit.reset();
    co_return again;
  }

  std::shared_ptr<GatewayState> g_;
  std::shared_ptr<const listen::HostPolicy> hosts_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  asio::ip::address peer_;
  std::shared_ptr<WatchState> parked_;  // the last request's watch, its read still under way
};

struct ConnectionCount {
  std::atomic<std::size_t> open{0};
};

}  // namespace

asio::awaitable<void> serve_http(tcp::acceptor acceptor, std::shared_ptr<GatewayState> g) {
  auto count = std::make_shared<ConnectionCount>();
  error_code bound_ec;
  auto hosts = std::make_shared<const listen::HostPolicy>(acceptor.local_endpoint(bound_ec), g->options.allowed_hosts);
  listen::AcceptOptions opts;
  opts.pause = std::chrono::milliseconds(50);
  opts.socket_executor = [g] { return asio::any_io_executor(asio::make_strand(g->executor)); };
  opts.log = base::logger("velthorne_agent::gateway");
  // Named, not a temporary: g++ 12 destroys a temporary that lives across
  // a co_await twice.
  std::function<void(tcp::socket)> on_socket = [g, count, hosts](tcp::socket sock) {
    error_code ec;
    if (count->open.load(std::memory_order_relaxed) >= g->options.max_connections) {
      sock.close(ec);
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    count->open.fetch_add(1, std::memory_order_relaxed);
    auto strand = sock.get_executor();
    asio::co_spawn(
        strand,
        [g, count, hosts, s = std::move(sock)]() mutable -> asio::awaitable<void> {
          Connection c(g, hosts, std::move(s));
          co_await c.run();
          count->open.fetch_sub(1, std::memory_order_relaxed);
        },
        asio::detached);
  };
  co_await listen::accept_loop(acceptor, std::move(opts), std::move(on_socket));
}

asio::awaitable<base::Result<void, std::string>> gateway_serve(
    std::string bind_text, GatewayConfig config, std::function<void(const tcp::endpoint&)> listening) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = listen::split_host_port(bind_text);
  if (!hp) co_return base::err(hp.error());
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const std::string host = hp->host;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(hp->port)));
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, hp->port, tcp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::err(listen::error_text(ec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  auto acceptor = listen::listen_on_first(ex, endpoints, asio::socket_base::max_listen_connections,
                                          "could not resolve to any address");
  if (!acceptor) co_return base::err(acceptor.error());
  auto bound = acceptor->local_endpoint(ec);
  if (ec) co_return base::err(listen::error_text(ec));
  auto state = build_gateway_state(std::move(config), ex);
  if (listening) listening(bound);
  co_await serve_http(std::move(*acceptor), std::move(state));
  co_return base::err(std::string("the gateway's listener closed"));
}

}  // namespace agent::gateway
