// p2p-peer: a small peer for interop tests.
//
//   p2p-peer listen [--listen MULTIADDR]... [feature flags]
//       prints each listen address ending in /p2p/<peer id>, one per line, and
//       serves identify, ping, "/test/echo/1.0.0" and the enabled features
//       until killed.
//   p2p-peer dial MULTIADDR [--timeout-ms N] [feature flags]
//       connects, prints one JSON object per line, runs each feature's steps,
//       exits 0; on failure prints {"event":"error",...}, exits 1.
//
// Logs go to stderr (VELTHORNE_LOG).
#include <sodium.h>

#include <cstdio>
#include <iostream>

#include "base/log.hpp"
#include "p2p/tools/p2p_peer/feature.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace p2p::peer_tool {

namespace {

// One registered feature: its rank fixes its place in every loop over the features, and the
// factory builds a new instance per call.
struct Entry {
  int rank;
  Factory factory;
};

// Function-local static: Registrars are static objects in several source files, whose
// initialisation order across files is unspecified, so the list must come into being on first use.
std::vector<Entry>& registry() {
  static std::vector<Entry> r;
  return r;
}

struct Tool {
  Node node;
  std::vector<std::unique_ptr<Feature>> features;
  std::vector<std::string> listen;
};

// Runs the setup hooks in a fixed order. All transports are added before any behaviour, because a
// feature may create a pair in add_transports and hand over the second half in add_behaviours, as
// the relay client does. on_swarm comes last since it needs node.swarm.
void build(Tool& t) {
  std::vector<std::unique_ptr<Transport>> transports;
  std::vector<std::unique_ptr<swarm::Behaviour>> children;
  for (auto& f : t.features) f->add_transports(t.node, transports);
  for (auto& f : t.features) f->add_behaviours(t.node, children);
  t.node.changed = std::make_unique<Signal>(t.node.ex);
  t.node.swarm = std::make_unique<swarm::Swarm>(t.node.ex, t.node.id, std::move(transports),
                                                std::make_unique<swarm::ComposedBehaviour>(std::move(children)));
  for (auto& f : t.features) f->on_swarm(t.node);
}

// The one consumer of swarm events: every feature sees each one, then waiting
// steps re-check their state.
asio::awaitable<void> pump(Tool& t) {
  for (;;) {
    auto e = co_await t.node.swarm->next_event();
    for (auto& f : t.features) f->on_event(t.node, e);
    t.node.changed->notify();
  }
}

asio::awaitable<void> run_listen(Tool& t) {
  // Port 0 lets the system pick a free port.
  if (t.listen.empty()) t.listen.push_back("/ip4/127.0.0.1/tcp/0");
  for (const auto& text : t.listen) {
    auto addr = Multiaddr::parse(text);
    if (!addr) fail("bad listen address " + text + ": " + addr.error().to_string());
    auto r = t.node.swarm->listen(*addr);
    if (!r) fail(r.error().message);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pump(t), asio::detached);
  // Each feature gets its own coroutine, so one that waits forever does not hold up the others;
  // dial mode awaits them in turn instead.
  for (auto& f : t.features) asio::co_spawn(ex, f->run_listen(t.node), asio::detached);
}

asio::awaitable<void> run_dial(Tool& t) {
  auto ex = co_await asio::this_coro::executor;
  // The pump must already be running when the steps below wait, since they only progress through
  // its notifications.
  asio::co_spawn(ex, pump(t), asio::detached);
  t.node.swarm->dial({t.node.target->peer_id(), {*t.node.target}});
  for (auto& f : t.features) co_await f->run_dial(t.node);
  // Asks before waiting, so the tool exits at once when no feature needs it; otherwise the answer
  // is taken again after each notification.
  for (;;) {
    bool busy = false;
    for (auto& f : t.features) busy = busy || f->keeps_running();
    if (!busy) finish(0);
    co_await t.node.changed->wait();
  }
}

int usage() {
  std::cerr << "usage: p2p-peer listen [--listen MULTIADDR]... [feature flags]\n"
               "       p2p-peer dial MULTIADDR [--timeout-ms N] [feature flags]\n"
               "features:";
  for (auto& e : registry()) std::cerr << ' ' << e.factory()->name();
  std::cerr << '\n';
  return 2;
}

}  // namespace

Registrar::Registrar(int rank, Factory f) {
  auto& r = registry();
  // upper_bound finds the first entry with a greater rank, so equal ranks keep registration order.
  // Adding 20 to ranks 0, 20, 30 puts it between the old 20 and 30.
  auto at = std::upper_bound(r.begin(), r.end(), rank, [](int v, const Entry& e) { return v < e.rank; });
  r.insert(at, Entry{rank, std::move(f)});
}

std::vector<std::unique_ptr<Feature>> make_features() {
  std::vector<std::unique_ptr<Feature>> out;
  for (auto& e : registry()) out.push_back(e.factory());
  return out;
}

// Invalid UTF-8 is replaced rather than making dump throw, and endl flushes so that a reader on a
// pipe gets each event immediately.
void print(const json& j) { std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl; }

void finish(int code) {
  std::cout.flush();
  std::fflush(stdout);
  // Dials may still be in flight inside the swarm; skip teardown.
  std::_Exit(code);
}

void fail(const std::string& message) {
  print({{"event", "error"}, {"message", message}});
  finish(1);
}

asio::awaitable<bool> wait_until(Node& node, std::function<bool()> pred, std::chrono::milliseconds timeout) {
  auto expired = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(node.ex, timeout);
  Signal* sig = node.changed.get();
  // The handler shares ownership of the flag because it can run after this coroutine has returned:
  // cancel() only queues it, with an error code.
  timer->async_wait([expired, sig](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    sig->notify();
  });
  // The predicate is tested before the flag, so a condition that became true by the time of the
  // time-out still counts as success.
  while (!pred()) {
    if (*expired) co_return false;
    co_await sig->wait();
  }
  timer->cancel();
  co_return true;
}

std::optional<std::uint64_t> parse_number(const std::string& s) {
  // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge value;
  // requiring a digit first rules that out.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // errno catches overflow, and *end catches trailing text: "12x" stops at the x and is rejected.
  if (errno || !end || *end) return std::nullopt;
  return v;
}

}  // namespace p2p::peer_tool

int main(int argc, char** argv) {
  using namespace p2p::peer_tool;
  base::init_logging();
  if (sodium_init() < 0) return 1;
  if (argc < 2) return usage();
  std::string mode_text = argv[1];
  asio::io_context ioc;
  Tool t;
  t.node.ex = ioc.get_executor();
  t.features = make_features();
  std::vector<std::string> args(argv + 2, argv + argc);
  std::uint64_t timeout_ms = 60000;
  std::size_t i = 0;
  if (mode_text == "listen") {
    t.node.mode = Mode::kListen;
  } else if (mode_text == "dial" && !args.empty()) {
    t.node.mode = Mode::kDial;
    auto target = p2p::Multiaddr::parse(args[0]);
    if (!target) fail("bad address: " + target.error().to_string());
    t.node.target = *target;
    i = 1;
  } else {
    return usage();
  }
  while (i < args.size()) {
    std::span<const std::string> rest(args.data() + i, args.size() - i);
    if (t.node.mode == Mode::kListen && rest[0] == "--listen" && rest.size() > 1) {
      t.listen.push_back(rest[1]);
      i += 2;
      continue;
    }
    if (t.node.mode == Mode::kDial && rest[0] == "--timeout-ms" && rest.size() > 1) {
      auto v = parse_number(rest[1]);
      if (!v) return usage();
      timeout_ms = *v;
      i += 2;
      continue;
    }
    int took = 0;
    std::string error;
    for (auto& f : t.features) {
      // The first feature with a non-zero answer takes the flag. For "--reserve ADDR" the relay
      // feature returns 2, so i moves past both entries; if all return 0 the flag is unknown or
      // lacks its value, and usage is shown.
      took = f->parse(t.node.mode, rest, error);
      if (took != 0) break;
    }
    if (took < 0) {
      std::cerr << "p2p-peer: " << error << '\n';
      return 2;
    }
    if (took == 0) return usage();
    i += static_cast<std::size_t>(took);
  }
  build(t);
  // Declared outside the branch so that it lives through ioc.run(); destroying the timer would
  // cancel the time-out. It bounds the whole dial run, including every feature's steps.
  std::unique_ptr<asio::steady_timer> deadline;
  if (t.node.mode == Mode::kListen) {
    asio::co_spawn(ioc, run_listen(t), asio::detached);
  } else {
    asio::co_spawn(ioc, run_dial(t), asio::detached);
    deadline = std::make_unique<asio::steady_timer>(ioc, std::chrono::milliseconds(timeout_ms));
    deadline->async_wait([](boost::system::error_code ec) {
      if (!ec) fail("timed out");
    });
  }
  ioc.run();
  return 0;
}
