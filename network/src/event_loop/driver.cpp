#include "network/src/event_loop/driver.hpp"

#include <deque>
#include <iterator>
#include <optional>

#include "network/src/event_loop/log.hpp"
#include "network/src/pcp/client.hpp"
#include "network/src/routing_cache/routing_cache.hpp"
#include "network/src/swarm/ipv6_probe.hpp"

namespace network::event_loop {
namespace {

namespace asio = boost::asio;

constexpr int kTurnHandlers = 32;
constexpr std::size_t kPumpEvents = 64;  // swarm events taken at once after the first

// A wake-up for the loop coroutine: notify() may come before wait_until()
// (it is remembered) and from handlers posted by other threads.
class Wake {
 public:
  explicit Wake(asio::any_io_executor ex) : t_(ex) {}
  void notify() {
    pending_ = true;
    t_.cancel();
  }
  asio::awaitable<void> wait_until(std::optional<Instant> deadline) {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    t_.expires_at(deadline.value_or(Instant::max()));
    boost::system::error_code ec;
    co_await t_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pending_ = false;
  }

 private:
  asio::steady_timer t_;
  bool pending_ = false;
};

// What the loop shares with the handlers it posts and the tasks it starts;
// they hold it weakly or check `stopped`, so none touches a finished loop.
struct Shared {
  explicit Shared(asio::any_io_executor ex) : wake(ex), consumed(ex) {}
  Wake wake;
  Wake consumed;  // the swarm pump waits here until its batch is taken
  std::optional<std::vector<SwarmInput>> batch;
  std::deque<OffThreadResult> results;
  bool stopped = false;
};

std::function<void()> poster(asio::any_io_executor ex, std::weak_ptr<Shared> w) {
  return [ex, w] {
    asio::post(ex, [w] {
      if (auto s = w.lock()) s->wake.notify();
    });
  };
}

// Pulls the swarm's events, a batch at a time: the next batch waits until
// the loop has taken this one, so a flood of events cannot queue up without
// bound.
asio::awaitable<void> pump(LoopSwarm& swarm, std::shared_ptr<Shared> sh) {
  for (;;) {
    auto inputs = co_await swarm.next_inputs();
    if (sh->stopped) co_return;
    // What else is due goes with it: the loop takes one batch per turn.
    auto more = swarm.ready_inputs(kPumpEvents);
    inputs.insert(inputs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    if (inputs.empty()) continue;
    sh->batch = std::move(inputs);
    sh->wake.notify();
    while (sh->batch && !sh->stopped) co_await sh->consumed.wait_until(std::nullopt);
    if (sh->stopped) co_return;
  }
}

// The port the core sees: swarm actions go to the swarm; file access and the
// probe go to the worker; the PCP maintainer starts on the loop's executor.
class DriverPort final : public SwarmPort {
 public:
  DriverPort(LoopSwarm& swarm, asio::any_io_executor ex, asio::thread_pool& worker, std::weak_ptr<Shared> sh,
             EventLoopSettings settings, std::optional<pcp::AddrSender>& pcp_tx)
      : sw_(swarm), ex_(ex), worker_(worker), sh_(std::move(sh)), s_(std::move(settings)), pcp_tx_(pcp_tx) {}

  Outcome execute(Action a) override {
    if (auto* l = std::get_if<act::LoadRoutingCache>(&a)) {
      routing_cache::ReadLimits limits{s_.max_cache_file_bytes, s_.max_cached_pairs};
      off_thread([path = l->path, limits] {
        return OffThreadResult{done::RoutingCacheLoaded{routing_cache::load_routing_cache(path, limits)}};
      });
      return {};
    }
    if (auto* s = std::get_if<act::SaveRoutingCache>(&a)) {
      off_thread([path = s->path, entries = std::move(s->entries)] {
        auto r = routing_cache::save_routing_cache(entries, path);
        done::RoutingCacheSaved saved{entries.size(), std::nullopt};
        if (!r) saved.error = r.error();
        return OffThreadResult{saved};
      });
      return {};
    }
    if (auto* p = std::get_if<act::ProbeIpv6>(&a)) {
      off_thread([rebootstrap = p->rebootstrap] {
        return OffThreadResult{done::Ipv6Probed{probe_outbound_ipv6(), rebootstrap}};
      });
      return {};
    }
    if (auto* p = std::get_if<act::StartPcp>(&a)) {
      if (!pcp_tx_) return Outcome::refused("PCP maintainer already started");
      asio::co_spawn(ex_, pcp::pcp_pinhole_maintainer(p->settings.pinholes, std::move(*pcp_tx_), p->settings.gateway),
                     asio::detached);
      pcp_tx_.reset();
      return {};
    }
    return sw_.execute(std::move(a));
  }
  p2p::PeerId local_peer() const override { return sw_.local_peer(); }
  std::vector<p2p::Multiaddr> listen_addrs() const override { return sw_.listen_addrs(); }
  std::vector<p2p::Multiaddr> external_addrs() const override { return sw_.external_addrs(); }
  std::vector<RoutingEntry> routing_entries() override { return sw_.routing_entries(); }
  std::size_t routing_peer_count() override { return sw_.routing_peer_count(); }
  std::optional<base::Bytes> local_record(const base::Bytes& key) override { return sw_.local_record(key); }

 private:
  template <typename F>
  void off_thread(F job) {
    asio::post(worker_, [ex = ex_, w = sh_, job = std::move(job)]() mutable {
      auto result = job();
      asio::post(ex, [w, result = std::move(result)]() mutable {
        if (auto s = w.lock()) {
          s->results.push_back(std::move(result));
          s->wake.notify();
        }
      });
    });
  }

  LoopSwarm& sw_;
  asio::any_io_executor ex_;
  asio::thread_pool& worker_;
  std::weak_ptr<Shared> sh_;
  EventLoopSettings s_;
  std::optional<pcp::AddrSender>& pcp_tx_;
};

}  // namespace

asio::awaitable<void> drive(LoopSwarm& swarm, CommandReceiver commands, CoreInputs inputs, EventLoopSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<Shared>(ex);
  // The file and probe worker; joined when the loop ends, so a save in
  // progress completes.
  auto worker = std::make_unique<asio::thread_pool>(1);
  // Without a maintainer the loop keeps the sender itself: the channel never closes.
  auto [pcp_tx, pcp_rx] = pcp::address_channel();
  std::optional<pcp::AddrSender> pcp_sender(std::move(pcp_tx));
  commands.set_notify(poster(ex, sh));
  pcp_rx.set_notify(poster(ex, sh));

  auto port = std::make_unique<DriverPort>(swarm, ex, *worker, sh, settings, pcp_sender);
  auto core = std::make_unique<EventLoopCore>(settings, std::move(inputs), *port);
  asio::co_spawn(ex, pump(swarm, sh), asio::detached);

  core->start(Now::read());
  std::optional<SwarmCommand> cmd;
  bool commands_closed = false;
  std::optional<p2p::Multiaddr> pcp_addr;
  bool pcp_closed = false;
  // Callers' wake-ups from replies are posted at the end of each turn, one
  // burst for the whole turn (see HeldWakeups).
  HeldWakeups held;
  // After a turn with work the loop may keep turning instead of sleeping
  // (see idle_spin.hpp): the answer to what it just sent, or the caller's
  // next command, then finds it awake.
  using Clock = std::chrono::steady_clock;
  SpinGate spin(settings.idle_spin);
  while (!core->ended()) {
    // One turn: handlers back to back while work is ready, at most
    // kTurnHandlers of them. A burst of commands handled in one turn has its
    // writes leave together, in one socket write, once the turn yields.
    int handled = 0;
    {
      auto collecting = held.collect();
      for (; handled < kTurnHandlers && !core->ended(); ++handled) {
        const auto now = Now::read();
        while (!sh->results.empty()) {
          auto r = std::move(sh->results.front());
          sh->results.pop_front();
          core->on_off_thread(std::move(r), now);
        }
        core->loop_head(now);
        if (!cmd && !commands_closed) {
          auto r = commands.try_receive();
          if (auto* c = std::get_if<SwarmCommand>(&r)) {
            cmd = std::move(*c);
          } else {
            commands_closed = std::get<ChannelStatus>(r) == ChannelStatus::kClosed;
          }
        }
        if (!pcp_addr && !pcp_closed) {
          auto r = pcp_rx.try_receive();
          if (auto* a = std::get_if<p2p::Multiaddr>(&r)) {
            pcp_addr = std::move(*a);
          } else {
            pcp_closed = std::get<ChannelStatus>(r) == ChannelStatus::kClosed;
          }
        }
        const Ready ready{cmd.has_value() || commands_closed, pcp_addr.has_value(), sh->batch.has_value()};
        const auto branch = core->select(now, ready);
        if (!branch) break;
        switch (*branch) {
          case Branch::kCommand:
            if (cmd) {
              auto c = std::move(*cmd);
              cmd.reset();
              core->on_command(std::move(c), now);
            } else {
              core->on_command_channel_closed();
            }
            break;
          case Branch::kPcp: {
            auto a = std::move(*pcp_addr);
            pcp_addr.reset();
            core->on_pcp_addr(a, now);
            break;
          }
          case Branch::kSwarm: {
            auto batch = std::move(*sh->batch);
            sh->batch.reset();
            sh->consumed.notify();
            for (auto& e : batch) core->on_swarm_input(std::move(e), now);
            break;
          }
          default:
            core->on_timer(*branch, now);
            break;
        }
      }
    }
    held.flush();
    const auto t = Clock::now();
    if (handled > 0) {
      spin.arrived(t);
    } else if (!spin.keep_spinning(t)) {
      co_await sh->wake.wait_until(core->next_deadline());
      continue;
    }
    // Let the swarm's own tasks (sockets, streams, the event pump) run
    // between two turns: a source that is always ready must not starve them.
    co_await asio::post(ex, asio::use_awaitable);
  }
  held.flush();

  // After the shutdown command its withdrawals and departure are queued on
  // the swarm: a short, bounded wait lets them reach the peers.
  if (core->drain_before_exit()) {
    asio::steady_timer t(ex, settings.shutdown_drain);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Release in order: the loop's own values and tasks, its state (a reply
  // still held wakes its caller with "swarm dropped reply channel"), the
  // inputs, the command receiver; the swarm is the caller's and goes last.
  sh->stopped = true;
  sh->consumed.notify();
  cmd.reset();
  pcp_rx.close();
  pcp_sender.reset();
  worker->join();
  core.reset();
  port.reset();
  commands.close();
}

}  // namespace network::event_loop
