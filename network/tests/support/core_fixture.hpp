#pragma once
// A core on a fake swarm with a fake clock, for scripted-event tests.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "network/src/event_loop/core.hpp"
#include "network/tests/support/fake_swarm.hpp"
#include "network/tests/support/log_capture.hpp"

namespace network::test {

using namespace std::chrono_literals;

inline p2p::PeerId peer(std::uint32_t n) { return p2p::test::numbered_peer(n, 0x21); }

// The answer a one-shot already holds; none when it holds none yet.
template <typename T>
std::optional<T> answer(OneShotReceiver<T>& rx) {
  auto w = rx.wait_until(std::chrono::steady_clock::now());
  if (w.status != WaitStatus::kValue) return std::nullopt;
  return std::move(w.value);
}
// True when the sender went away without answering.
template <typename T>
bool dropped(OneShotReceiver<T>& rx) {
  return rx.wait_until(std::chrono::steady_clock::now()).status == WaitStatus::kDropped;
}

class CoreTest : public ::testing::Test {
 protected:
  FakeSwarm sw;
  event_loop::EventLoopSettings settings;
  event_loop::CoreInputs inputs;
  std::unique_ptr<event_loop::EventLoopCore> core;
  event_loop::Now now{p2p::test::t0(), 1'700'000'000'000'000'000ull};
  LogCapture logs{"network.event_loop"};

  CoreTest() {
    settings.select_seed = 42;
    inputs.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  }

  event_loop::EventLoopCore& make() {
    core = std::make_unique<event_loop::EventLoopCore>(settings, inputs, sw);
    return *core;
  }
  event_loop::EventLoopCore& start() {
    make();
    core->start(now);
    return *core;
  }
  event_loop::EventLoopState& st() { return core->state(); }

  void advance(std::chrono::milliseconds d) {
    now.mono += d;
    now.unix_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count());
  }
  // What the loop does with no command, PCP address or swarm event while
  // `d` passes, in steps of `step`: the loop head and every due timer.
  void run_for(std::chrono::milliseconds d, std::chrono::milliseconds step = 250ms) {
    const auto end = now.mono + d;
    while (now.mono < end) {
      advance(step);
      idle_iteration();
    }
  }
  void idle_iteration() {
    core->loop_head(now);
    while (auto b = core->select(now, {})) core->on_timer(*b, now);
  }
  void timer(event_loop::Branch b) { core->on_timer(b, now); }
  void event(event_loop::SwarmInput e) { core->on_swarm_input(std::move(e), now); }
  void command(SwarmCommand c) { core->on_command(std::move(c), now); }

  // Sends a command built around a fresh reply sender; returns its receiver.
  template <typename T, typename Make>
  OneShotReceiver<T> ask(Make make_cmd) {
    auto [tx, rx] = oneshot<T>();
    command(make_cmd(std::move(tx)));
    return std::move(rx);
  }

  void connect(const p2p::PeerId& p, event_loop::ConnectionId id, std::string addr) {
    event(event_loop::in::ConnectionEstablished{p, id, std::move(addr), true});
  }
  void disconnect(const p2p::PeerId& p, event_loop::ConnectionId id, std::string addr) {
    event(event_loop::in::ConnectionClosed{p, id, std::move(addr), {}});
  }
  // The swarm dropped events and holds one connection to each of `peers`
  // now (ids no connection event of the test uses): the core counts exactly
  // those as connected.
  void connected_now(const std::vector<p2p::PeerId>& peers) {
    std::vector<std::pair<p2p::PeerId, event_loop::ConnectionId>> conns;
    for (const auto& p : peers) conns.emplace_back(p, 1'000'000 + conns.size());
    event(event_loop::in::EventsDropped{"swarm", 1, std::move(conns)});
  }
};

}  // namespace network::test
