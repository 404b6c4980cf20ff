#include "p2p/upnp/behaviour.hpp"

#include <boost/asio/thread_pool.hpp>

namespace p2p::upnp {

namespace asio = boost::asio;

Behaviour::Behaviour(Settings s, std::unique_ptr<Gateway> gateway)
    : core_(s),
      gateway_(gateway ? std::move(gateway) : make_miniupnpc_gateway(s.search_timeout)),
      worker_(std::make_unique<asio::thread_pool>(1)) {}

Behaviour::~Behaviour() {
  if (timer_) timer_->cancel();
  // Queued calls are dropped; the one running (if any) is waited for, so the
  // gateway outlives every use of it.
  worker_->stop();
  worker_->join();
}

void Behaviour::attach(swarm::Context& cx) {
  swarm::Behaviour::attach(cx);
  timer_ = std::make_shared<asio::steady_timer>(cx.executor());
  core_.start();
  drain();
  tasks_.spawn(cx.executor(), ticker());
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* l = std::get_if<swarm::from_swarm::NewListenAddr>(&e)) {
    core_.on_new_listen_addr(l->addr);
  } else if (auto* x = std::get_if<swarm::from_swarm::ExpiredListenAddr>(&e)) {
    core_.on_expired_listen_addr(x->addr);
  } else {
    return;
  }
  drain();
  cx_->wake();
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (auto e = core_.take_event()) return swarm::to_swarm::GenerateEvent{std::move(*e)};
  return std::nullopt;
}

void Behaviour::drain() {
  // Outcomes come back through the scope: none reaches a destroyed behaviour.
  auto ex = tasks_.executor(cx_->executor());
  Gateway* gw = gateway_.get();
  while (auto c = core_.take_command()) {
    // Each job runs on the worker and posts its outcome back; the worker has
    // one thread, so outcomes arrive in command order.
    std::visit(
        [&](auto& cmd) {
          using T = std::decay_t<decltype(cmd)>;
          asio::post(*worker_, [this, ex, gw, cmd] {
            if constexpr (std::is_same_v<T, command::Search>) {
              (void)cmd;  // nothing to say
              auto r = gw->search();
              asio::post(ex, [this, r = std::move(r)]() mutable {
                core_.on_search_result(std::move(r), Clock::now());
                drain();
                cx_->wake();
              });
            } else if constexpr (std::is_same_v<T, command::AddMapping>) {
              auto r = gw->add_mapping(cmd.protocol, cmd.external_port, cmd.internal_client, cmd.internal_port,
                                       cmd.lease, cmd.description);
              asio::post(ex, [this, cmd, r = std::move(r)]() mutable {
                core_.on_add_result(cmd.protocol, cmd.external_port, std::move(r), Clock::now());
                drain();
                cx_->wake();
              });
            } else {
              auto r = gw->delete_mapping(cmd.protocol, cmd.external_port);
              asio::post(ex, [this, cmd, r = std::move(r)]() mutable {
                core_.on_delete_result(cmd.protocol, cmd.external_port, std::move(r));
              });
            }
          });
        },
        *c);
  }
  // Renewal times may have moved.
  if (timer_) timer_->cancel();
}

asio::awaitable<void> Behaviour::ticker() {
  auto timer = timer_;
  for (;;) {
    auto at = core_.next_deadline();
    timer->expires_at(at ? *at : Clock::now() + std::chrono::hours(1));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      core_.on_tick(Clock::now());
      drain();
    }
  }
}

void Behaviour::shutdown(std::function<void()> done) {
  core_.shutdown();
  drain();
  cx_->wake();
  auto ex = tasks_.executor(cx_->executor());
  // After every delete queued before it.
  asio::post(*worker_, [ex, done = std::move(done)] {
    asio::post(ex, [done] {
      if (done) done();
    });
  });
}

}  // namespace p2p::upnp
