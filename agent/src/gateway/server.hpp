#pragma once
// The gateway's HTTP/1.1 server on Boost.Beast: one coroutine per
// connection on a strand of the gateway's io_context (never a thread per
// connection), the route table with its 404/405 answers, the API-key and
// admission layers in front of the four /v1 routes, the body cap (2 MiB by
// default, refused before a byte of the body is read when the length is
// declared), and the two kinds of answer: a whole response, or a
// Server-Sent Events stream written piece by piece as the handler produces
// it (chunked, never buffered). Every request is first checked for a Host
// and an Origin that name this gateway (listen/host_check.hpp): 403 else.
//
// While a handler runs, the connection watches its socket: a client that
// closes or resets it is noticed at once (not at the next write), and the
// handler's on_gone callbacks run, so a worker waiting for nobody is let go.
//
// Thread-safety: a connection's coroutine, its watch and its writes share
// one strand; handlers may run on any thread of the io_context.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/http.hpp>

#include "agent/src/gateway/state.hpp"
#include "base/asio.hpp"
#include "base/result.hpp"

namespace agent::gateway {

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string path;
  boost::beast::http::fields headers;
  std::string body;
  boost::asio::ip::address peer;
  // The first header of that name, when it has one.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The connection's knowledge of its client while a handler runs.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  virtual bool gone() const = 0;
  // Runs `f` once the client is gone (at once when it already is), on the
  // connection's strand.
  virtual void on_gone(std::function<void()> f) = 0;
};

// How a streamed answer reaches the client.
class SseWriter : public ClientWatch {
 public:
  // Sends the response head now, before any event (once; later writes send
  // only their events); false when the client is gone or the write failed.
  virtual boost::asio::awaitable<bool> open() = 0;
  // Writes `data` (whole events in wire form) as one piece; false when the
  // client is gone or the write failed or timed out (then nothing more
  // reaches it).
  virtual boost::asio::awaitable<bool> write(std::string data) = 0;
};

struct FullReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct StreamReply {
  // Produces the stream; the response ends when it returns. It should
  // return soon after a write fails.
  std::function<boost::asio::awaitable<void>(SseWriter&)> produce;
};

struct Reply {
  std::variant<FullReply, StreamReply> body;
  // The admission layer's permit, held until the last byte went out or the
  // client left.
  std::optional<ratelimit::RatePermit> permit;
  // The client left while the handler waited: nothing is written.
  bool abandoned = false;
};

Reply json_reply(unsigned status, std::string body);
Reply error_reply(unsigned status, std::string_view message, std::string_view type);
Reply anthropic_error_reply(unsigned status, std::string_view message, std::string_view type);

// The route handlers (handlers.cpp); each gets a read body.
boost::asio::awaitable<Reply> chat_completions_handler(std::shared_ptr<GatewayState> g, Request req, ClientWatch& w);
boost::asio::awaitable<Reply> messages_handler(std::shared_ptr<GatewayState> g, Request req, ClientWatch& w);
boost::asio::awaitable<Reply> embeddings_handler(std::shared_ptr<GatewayState> g, Request req, ClientWatch& w);
boost::asio::awaitable<Reply> models_handler(std::shared_ptr<GatewayState> g);
Reply health_handler();
Reply metrics_handler(const GatewayState& g);

// The two layers, as pure decisions: a refusal reply, or nothing (pass).
std::optional<Reply> api_key_check(const GatewayState& g, const Request& req);
// The admission identity: "key:" and the bearer token (only with a key
// configured), else "ip:" and the trusted proxy's first address, else the
// peer's address. An x-api-key caller is admitted by address.
std::string admission_identity(const GatewayState& g, const Request& req);
// A header value the gateway reads: visible ASCII (0x20-0x7E) or tab only.
bool usable_header_text(std::string_view v);
// The client's address as the gateway names it: the trusted proxy's first
// "x-forwarded-for" address, else the peer's address.
std::string client_address(const GatewayState& g, const Request& req);
// The peer address of a connection: an IPv4 client reaching a dual-stack
// listener is its dotted quad, not the IPv4-mapped IPv6 form.
boost::asio::ip::address plain_peer_address(const boost::asio::ip::address& a);
// The key of a client's session pin. On an open gateway, where any token
// could be made up, "ip:" and the client's address whatever the headers;
// with a key, "key:" and the presented key (bearer first, else x-api-key).
std::string session_key(const GatewayState& g, const Request& req);

// Serves HTTP on `acceptor` until it fails. Each connection is a coroutine
// on a strand of `g->executor`.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<GatewayState> g);

// Resolves `bind_text` ("host:port", "[v6]:port", a host name), listens on
// the first address that takes it, calls `listening` with the bound address,
// builds the gateway state and serves until the listener fails. Errors: the
// last bind attempt's OS error text, the resolver's text, or "could not
// resolve to any address".
boost::asio::awaitable<base::Result<void, std::string>> gateway_serve(
    std::string bind_text, GatewayConfig config,
    std::function<void(const boost::asio::ip::tcp::endpoint&)> listening);

}  // namespace agent::gateway
