// event-loop-node: one whole node (the node's swarm and the event loop) for
// tests that run nodes as processes, such as the NAT rig.
//
//   event-loop-node --home DIR [--listen ADDR]... [--bootstrap ADDR]...
//                   [--relay ADDR]... [--relay-server] [--dial ADDR]
//
// --relay names a built-in relay (listened through after 5 s, re-reserved,
// counted as relayed). Prints JSON lines on standard output as the node's
// network status changes: {"event":"started","peer_id"}, {"event":"listening",
// "addr"} (with /p2p/), {"event":"reserved","addr"}, {"event":"dial","ok",
// "error"}, {"event":"peer","peer_id","path","quic_direct_v4","quic_direct_v6",
// "tcp_direct","tcp_relay"}, {"event":"dcutr","successes","failures"} and
// {"event":"nat","nat_type","is_public","autonat_private","kad_server_mode",
// "external_addrs"}. The
// event loop's log goes to standard error (VELTHORNE_LOG). Runs until killed.
//
// For the proxy benchmark (network/bench/event_loop_proxy.sh):
//   --stub-provider N   N threads pop the shared proxy queue and answer each
//                       request with its own bytes (ProxyRespond)
//   --inbound-budget PEER_BYTES:TOTAL_BYTES   inbound proxy byte budgets
//   --bench ADDR [--bytes N] [--callers C] [--seconds S]   dials ADDR (a node
//       with a stub provider), then C coroutines on one thread (as the
//       gateway holds them) send ProxyForward of N bytes through this node's
//       loop for S seconds; prints {"event":"bench","exchanges","per_second",
//       "p50_us","p99_us"} and exits.
//   --start-at MS       with --bench: the measured run starts at this Unix
//       time in milliseconds (after the connection and the warm-up), so
//       several consumer processes measure the same seconds
//   --idle-spin US      how long the loop spins before it sleeps, and the
//                       proxy queue's consumer twice that (default: the
//                       node's own; 0: neither spins)
//   --pace MS           with --bench: each caller waits MS after every answer
//       before its next exchange (a gateway's stream polls do: 50 ms after a
//       poll that brought frames)
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "network/src/event_loop/driver.hpp"
#include "network/src/swarm/node_behaviour.hpp"

namespace {

namespace el = network::event_loop;
using namespace std::chrono_literals;

void emit(const std::string& line) {
  std::cout << line << std::endl;
}

std::string q(std::string_view s) { return base::json::quote(s); }

// Answers every popped request with its own bytes until the process ends.
void stub_provider(const network::NodeHandle& node, int threads) {
  for (int i = 0; i < threads; ++i) {
    std::thread([queue = node.proxy_queue, tx = node.commands] {
      for (;;) {
        auto r = queue->pop();
        if (!r) continue;
        (void)tx.send(network::SwarmCommand{network::cmd::ProxyRespond{r->request_id, std::move(r->payload)}});
      }
    }).detach();
  }
}

struct BenchRun {
  std::vector<double> latencies_us;
  double seconds = 0;
  std::size_t failed = 0;
  std::string first_error;
};

// `callers` coroutines, each forwarding `payload` to `target` through the
// loop again and again until `d` has passed.
BenchRun proxy_load(const network::NodeHandle& node, const std::string& target, const base::Bytes& payload,
                    std::size_t callers, std::chrono::duration<double> d,
                    std::chrono::milliseconds pace = std::chrono::milliseconds{0}) {
  namespace asio = boost::asio;
  asio::io_context ioc(1);
  BenchRun run;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  for (std::size_t i = 0; i < callers; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          if (pace.count() > 0) {
            // Streams of a gateway start at unrelated moments: spread the
            // callers over one pace instead of polling in lockstep.
            asio::steady_timer t(ex, pace * static_cast<long>(i) / static_cast<long>(callers));
            co_await t.async_wait(asio::use_awaitable);
          }
          while (std::chrono::steady_clock::now() < end) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = co_await network::async_node_proxy_forward_timeout(node.commands, ex, target, payload, 120s);
            if (!r || r->size() != payload.size()) {
              if (run.failed++ == 0) run.first_error = r ? "answer of " + std::to_string(r->size()) + " bytes" : r.error();
              co_return;
            }
            run.latencies_us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            if (pace.count() > 0) {
              asio::steady_timer t(ex, pace);
              co_await t.async_wait(asio::use_awaitable);
            }
          }
        },
        asio::detached);
  }
  ioc.run();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

int bench(const network::NodeHandle& node, const std::string& target_addr, std::size_t bytes, std::size_t callers,
          double seconds, std::int64_t start_at_ms, std::chrono::milliseconds pace) {
  const auto slash = target_addr.rfind("/p2p/");
  if (slash == std::string::npos) {
    std::cerr << "event-loop-node: --bench needs an address ending in /p2p/<id>\n";
    return 2;
  }
  const std::string target = target_addr.substr(slash + 5);
  const auto until = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    auto st = network::node_network_status(node.commands);
    if (st && std::any_of(st->peers.begin(), st->peers.end(), [&](const auto& p) { return p.peer_id == target; })) break;
    if (std::chrono::steady_clock::now() > until) {
      std::cerr << "event-loop-node: never connected to " << target << "\n";
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  const base::Bytes payload(bytes, 0x10);
  (void)proxy_load(node, target, payload, 1, 200ms);  // warm-up: streams open, windows grown
  if (start_at_ms > 0) {
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(start_at_ms)));
  }
  auto run = proxy_load(node, target, payload, callers, std::chrono::duration<double>(seconds), pace);
  if (run.failed) {
    std::cerr << "event-loop-node: " << run.failed << " exchanges failed, first: " << run.first_error << "\n";
    return 1;
  }
  auto& l = run.latencies_us;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))]; };
  emit("{\"event\":\"bench\",\"bytes\":" + std::to_string(bytes) + ",\"callers\":" + std::to_string(callers) +
       ",\"exchanges\":" + std::to_string(l.size()) +
       ",\"per_second\":" + std::to_string(run.seconds > 0 ? l.size() / run.seconds : 0) +
       ",\"p50_us\":" + std::to_string(pct(0.50)) + ",\"p99_us\":" + std::to_string(pct(0.99)) + "}");
  std::cout.flush();
  std::_Exit(0);  // the node's teardown is not what is measured
}

}  // namespace

int main(int argc, char** argv) {
  base::init_logging();
  CLI::App app{"event-loop-node"};
  std::string home;
  std::vector<std::string> listen, bootstrap, relays;
  std::string dial;
  bool relay_server = false;
  int stub_threads = 0;
  std::string budget, bench_target;
  std::size_t bench_bytes = 1024, bench_callers = 1;
  double bench_seconds = 2;
  std::int64_t bench_start_at = 0;
  int bench_pace_ms = 0;
  std::optional<int> idle_spin_us;
  app.add_option("--home", home, "directory of the identity and routing cache")->required();
  app.add_option("--listen", listen);
  app.add_option("--bootstrap", bootstrap);
  app.add_option("--relay", relays);
  app.add_option("--dial", dial);
  app.add_flag("--relay-server", relay_server);
  app.add_option("--stub-provider", stub_threads);
  app.add_option("--inbound-budget", budget);
  app.add_option("--bench", bench_target);
  app.add_option("--bytes", bench_bytes);
  app.add_option("--callers", bench_callers);
  app.add_option("--seconds", bench_seconds);
  app.add_option("--start-at", bench_start_at);
  app.add_option("--pace", bench_pace_ms);
  app.add_option("--idle-spin", idle_spin_us);
  CLI11_PARSE(app, argc, argv);

  network::NodeConfig cfg;
  cfg.identity_path = std::filesystem::path(home) / "identity.key";
  cfg.listen = listen;
  cfg.bootstrap = bootstrap;
  cfg.peer_relay = relay_server;
  if (!budget.empty()) {
    const auto c = budget.find(':');
    try {
      cfg.inbound_budget = {std::stoull(budget.substr(0, c)), std::stoull(budget.substr(c + 1))};
    } catch (const std::exception&) {
      std::cerr << "event-loop-node: --inbound-budget wants PEER_BYTES:TOTAL_BYTES\n";
      return 2;
    }
  }
  if (!bench_target.empty()) cfg.bootstrap.push_back(bench_target);
  el::EventLoopSettings settings;
  settings.builtin_bootstrap = relays;
  if (idle_spin_us) {
    settings.idle_spin = std::chrono::microseconds(*idle_spin_us);
    cfg.proxy_queue.pop_spin = std::chrono::microseconds(*idle_spin_us * 2);
  }
  network::NodeStartOptions opts;
  opts.build = network::build_swarm;
  opts.run_loop = [settings](network::EventLoopInputs in) {
    return el::run_event_loop<network::NodeBehaviour>(std::move(in), settings);
  };
  auto started = network::start_node(cfg, std::move(opts));
  if (!started) {
    std::cerr << "event-loop-node: " << started.error() << "\n";
    return 1;
  }
  const auto node = std::move(*started);
  emit("{\"event\":\"started\",\"peer_id\":" + q(node.libp2p_peer_id) + "}");
  if (stub_threads > 0) stub_provider(node, stub_threads);
  if (!bench_target.empty()) return bench(node, bench_target, bench_bytes, std::max<std::size_t>(bench_callers, 1), bench_seconds,
                                          bench_start_at, std::chrono::milliseconds(bench_pace_ms));

  std::set<std::string> listening, reserved;
  std::map<std::string, std::string> peers;
  std::pair<std::uint64_t, std::uint64_t> dcutr{0, 0};
  std::string nat_line;
  bool dialled = dial.empty();
  for (;;) {
    auto st = network::node_network_status(node.commands);
    if (!st) {
      std::cerr << "event-loop-node: " << st.error() << "\n";
      return 1;
    }
    for (const auto& a : st->listen_addrs) {
      if (a.find("p2p-circuit") != std::string::npos || !listening.insert(a).second) continue;
      emit("{\"event\":\"listening\",\"addr\":" + q(a + "/p2p/" + node.libp2p_peer_id) + "}");
    }
    for (const auto& a : st->relay_reservations)
      if (reserved.insert(a).second) emit("{\"event\":\"reserved\",\"addr\":" + q(a) + "}");
    std::map<std::string, std::string> now;
    for (const auto& p : st->peers) {
      now[p.peer_id] = "{\"event\":\"peer\",\"peer_id\":" + q(p.peer_id) + ",\"path\":" + q(p.path) +
                       ",\"quic_direct_v4\":" + std::to_string(p.quic_direct_v4) +
                       ",\"quic_direct_v6\":" + std::to_string(p.quic_direct_v6) +
                       ",\"tcp_direct\":" + std::to_string(p.tcp_direct) + ",\"tcp_relay\":" + std::to_string(p.tcp_relay) + "}";
    }
    for (const auto& [id, line] : now)
      if (peers[id] != line) emit(line);
    peers = std::move(now);
    if (std::pair{st->dcutr_successes, st->dcutr_failures} != dcutr) {
      dcutr = {st->dcutr_successes, st->dcutr_failures};
      emit("{\"event\":\"dcutr\",\"successes\":" + std::to_string(dcutr.first) +
           ",\"failures\":" + std::to_string(dcutr.second) + "}");
    }
    std::string ext = "[";
    for (const auto& a : st->external_addrs) ext += (ext.size() > 1 ? "," : "") + q(a);
    ext += "]";
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    const std::string nat = "{\"event\":\"nat\",\"nat_type\":" + q(st->nat.nat_type) + ",\"is_public\":" +
                            flag(st->nat.is_public) + ",\"autonat_private\":" + flag(st->autonat_private) +
                            ",\"kad_server_mode\":" + flag(st->kad_server_mode) + ",\"external_addrs\":" + ext + "}";
    if (nat != nat_line) emit(nat_line = nat);
    if (!dialled && !listening.empty()) {
      dialled = true;
      auto [tx, rx] = network::oneshot<network::UnitResult>();
      node.commands.send(network::cmd::DialAddress{dial, std::move(tx)});
      auto r = rx.wait_until(std::chrono::steady_clock::now() + 10s);
      const bool ok = r.status == network::WaitStatus::kValue && *r.value;
      const std::string e = ok ? "" : r.status == network::WaitStatus::kValue ? r.value->error() : "no answer";
      emit("{\"event\":\"dial\",\"ok\":" + std::string(ok ? "true" : "false") + ",\"error\":" + q(e) + "}");
    }
    std::this_thread::sleep_for(100ms);
  }
}
