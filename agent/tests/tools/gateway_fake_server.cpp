// The gateway in-process on 127.0.0.1 with scripted network workers, for
// the interop tests (the official client libraries) and the benchmarks.
// Prints "listening <port>" on standard output, then serves until killed.
//
// The requested model picks the worker's script:
//   tools        a tool call (get_weather) and no text
//   tools-2      two tool calls (get_weather, get_time) and no text
//   slow-first   "Hello", " from ", the model after 1.5 s of silence, then Done
//   no-provider  fails with "no provider for model ..."
//   truncate     one piece, then ends without an outcome
//   slow         a piece every 50 ms for 10 s; says on stdout when nobody listens any more
//   pieces-N     N pieces "tok " as fast as it can
//   anything     "Hello", " from ", the model, then Done
// Each finished worker prints "worker ended permits_free=<n>".
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "agent/src/gateway/server.hpp"
#include "agent/tests/fakes/gateway_harness.hpp"

namespace asio = boost::asio;
using agent::consumer::WorkerRequest;

namespace {

std::shared_ptr<agent::gateway::GatewayState> g_state;

asio::awaitable<void> pause_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> script(WorkerRequest w) {
  const std::string model = w.model;
  if (model == "tools") {
    auto r = fakes::done_with(5);
    r.tool_calls.push_back(agent::ToolCall{"call_1", "function", {"get_weather", "{\"city\":\"Paris\"}"}});
    w.events.send(agent::WorkerDone{r});
  } else if (model == "tools-2") {
    auto r = fakes::done_with(9);
    r.tool_calls.push_back(agent::ToolCall{"call_1", "function", {"get_weather", "{\"city\":\"Paris\"}"}});
    r.tool_calls.push_back(agent::ToolCall{"call_2", "function", {"get_time", "{\"zone\":\"CET\"}"}});
    w.events.send(agent::WorkerDone{r});
  } else if (model == "slow-first") {
    co_await pause_ms(1500);
    for (std::string p : {std::string("Hello"), std::string(" from "), model}) w.events.send(agent::WorkerText{p});
    w.events.send(agent::WorkerDone{fakes::done_with(3)});
  } else if (model == "no-provider") {
    w.events.send(agent::WorkerError{"no provider for model no-provider"});
  } else if (model == "truncate") {
    w.events.send(agent::WorkerText{"cut "});
  } else if (model == "slow") {
    int sent = 0;
    for (; sent < 200; ++sent) {
      if (!w.events.send(agent::WorkerText{"tick "})) {
        std::cout << "worker abandoned after " << sent << " pieces" << std::endl;
        break;
      }
      co_await pause_ms(50);
    }
  } else if (model.rfind("pieces-", 0) == 0) {
    const int n = std::atoi(model.c_str() + 7);
    for (int i = 0; i < n; ++i) w.events.send(agent::WorkerText{"tok" + std::to_string(i) + " "});
    w.events.send(agent::WorkerDone{fakes::done_with(static_cast<std::uint64_t>(n))});
  } else {
    for (std::string p : {std::string("Hello"), std::string(" from "), model}) w.events.send(agent::WorkerText{p});
    w.events.send(agent::WorkerDone{fakes::done_with(3)});
  }
  auto* permits = &*g_state->completion_permits;
  {
    WorkerRequest gone = std::move(w);  // the sender and the permit go here
  }
  std::cout << "worker ended permits_free=" << permits->available() << std::endl;
}

const char* arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> models;
  if (const char* m = arg(argc, argv, "--models")) {
    std::string all = m;
    for (std::size_t p = 0; p <= all.size();) {
      auto c = all.find(',', p);
      if (c == std::string::npos) c = all.size();
      if (c > p) models.push_back(all.substr(p, c - p));
      p = c + 1;
    }
  }
  fakes::GatewayHarness h([&](agent::gateway::GatewayConfig& c) {
    if (const char* k = arg(argc, argv, "--api-key")) c.api_key = k;
    if (const char* v = arg(argc, argv, "--rate-limit-rps")) c.rate_limit.rps = std::atof(v);
    if (const char* v = arg(argc, argv, "--rate-limit-burst")) c.rate_limit.burst = std::atof(v);
    if (const char* v = arg(argc, argv, "--embedding-url")) c.embeddings.base_url = v;
    if (const char* v = arg(argc, argv, "--embedding-model")) c.embeddings.models.insert(v);
    if (const char* v = arg(argc, argv, "--embedding-key")) c.embeddings.key = v;
    if (const char* v = arg(argc, argv, "--anthropic-url")) c.byok.anthropic_url = v;
    if (const char* v = arg(argc, argv, "--anthropic-key")) c.byok.anthropic_key = v;
    if (const char* v = arg(argc, argv, "--byok-anthropic-model")) c.byok.models.emplace(v, agent::ByokService::Anthropic);
    if (const char* v = arg(argc, argv, "--keep-alive-ms")) c.options.keep_alive = std::chrono::milliseconds(std::atoi(v));
    c.options.cloud_http.connect_timeout = std::chrono::milliseconds(2000);
  });
  g_state = h.state();
  h.set_models(models);
  h.set_script([](WorkerRequest w) { return script(std::move(w)); });
  std::cout << "listening " << h.port() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
