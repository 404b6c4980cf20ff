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

}  // namespace

int main(int argc, char** argv) {
  base::init_logging();
  CLI::App app{"event-loop-node"};
  std::string home;
  std::vector<std::string> listen, bootstrap, relays;
  std::string dial;
  bool relay_server = false;
  app.add_option("--home", home, "directory of the identity and routing cache")->required();
  app.add_option("--listen", listen);
  app.add_option("--bootstrap", bootstrap);
  app.add_option("--relay", relays);
  app.add_option("--dial", dial);
  app.add_flag("--relay-server", relay_server);
  CLI11_PARSE(app, argc, argv);

  network::NodeConfig cfg;
  cfg.identity_path = std::filesystem::path(home) / "identity.key";
  cfg.listen = listen;
  cfg.bootstrap = bootstrap;
  cfg.peer_relay = relay_server;
  el::EventLoopSettings settings;
  settings.builtin_bootstrap = relays;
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
