/*
 * Asks for a stream on each new connection and runs a ping loop on it once it opens. A token ties
 * the request to its connection until the stream opens or fails. Results are queued by report()
 * and leave through poll().
 */
#include "p2p/ping/behaviour.hpp"

namespace p2p::ping {
namespace asio = boost::asio;

void Behaviour::report(Event e) {
  out_.push_back(swarm::to_swarm::GenerateEvent{std::move(e)});
  cx_->wake();
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
    std::uint64_t t = next_token_++;
    tokens_[t] = est->conn.id;
    out_.push_back(swarm::to_swarm::OpenStream{est->conn.peer, est->conn.id, {std::string(kProtocolId)}, t});
  }
}

// serve() uses no member of this class, so it may run detached; run() reads s_ and calls report(),
// so it belongs to tasks_.
void Behaviour::on_inbound_stream(const swarm::ConnectionInfo&, const std::string&, std::shared_ptr<Stream> s) {
  asio::co_spawn(cx_->executor(), serve(std::move(s)), asio::detached);
}

void Behaviour::on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string&,
                                   std::shared_ptr<Stream> s) {
  tokens_.erase(token);
  tasks_.spawn(cx_->executor(), run(c, std::move(s)));
}

void Behaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) {
  auto it = tokens_.find(token);
  // A token not in the map gives connection id 0.
  swarm::ConnectionId conn = it == tokens_.end() ? 0 : it->second;
  if (it != tokens_.end()) tokens_.erase(it);
  report(event::Failure{peer, conn, error.message});
}

asio::awaitable<void> Behaviour::run(swarm::ConnectionInfo c, std::shared_ptr<Stream> s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    auto r = co_await ping_once(s, s_.timeout);
    if (!r) {
      report(event::Failure{c.peer, c.id, to_string(r.error())});
      co_return;
    }
    report(event::Success{c.peer, c.id, *r});
    // The wait starts after the reply: with the default 15 s interval and a 200 ms round trip,
    // pings start 15.2 s apart.
    t.expires_after(s_.interval);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  return out_.take();
}

}  // namespace p2p::ping
