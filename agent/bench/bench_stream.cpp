// A streamed chat of 10,000 short pieces through the Ollama and the
// OpenAI-compatible adapters, against reading the same bytes from the same
// server with curl's plain write callback, counting lines and parsing nothing
// (the limit). Both sides send the same request (the adapter's own body and
// headers) and both clocks start before the transfer is set up. Counters:
// items_per_second (pieces, over wall-clock time: the server runs on its own
// thread) and ttfp_us (mean time to the first piece; for ref, to the first
// complete line). Both sides run nine times each, the runs of all four in
// random order, so a slow spell of the machine falls on both alike; take the
// medians.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "agent/src/adapters/ollama.hpp"
#include "agent/src/adapters/openai_compat.hpp"
#include "agent/bench/fixed_server.hpp"
#include "agent/bench/interleaved_main.hpp"

namespace {

using bench::FixedServer;
using bench::http_response;

constexpr int kPieces = 10'000;

std::string ollama_body() { return bench::ollama_stream_body(kPieces); }

std::string openai_body() {
  std::string b;
  for (int i = 0; i < kPieces; ++i)
    b += R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok "}}]})" "\n\n";
  b += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n";
  return b;
}

template <typename Adapter>
Adapter make_adapter(const std::string& url) {
  agent::HttpClient client{agent::HttpClientOptions{}};
  if constexpr (std::is_same_v<Adapter, agent::OllamaAdapter>) {
    return Adapter(url, client);
  } else {
    return Adapter(url, client, "openai");
  }
}

agent::EngineRequest request() {
  agent::EngineRequest r;
  r.model = "m";
  r.messages.push_back({"user", "go", std::nullopt, std::nullopt, std::nullopt});
  return r;
}

template <typename Adapter>
void run_ours(benchmark::State& state, const std::string& ctype, const std::string& body) {
  FixedServer server(http_response(ctype, body));
  Adapter adapter = make_adapter<Adapter>(server.url());
  double ttfp_total = 0;
  const agent::EngineRequest req = request();
  for (auto _ : state) {
    int pieces = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first;
    auto out = adapter.chat(req, [&](std::string_view) {
      if (pieces++ == 0) first = std::chrono::steady_clock::now();
    });
    if (!out || pieces != kPieces) state.SkipWithError("chat failed");
    ttfp_total += std::chrono::duration<double, std::micro>(first - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
  state.counters["ttfp_us"] = ttfp_total / static_cast<double>(state.iterations());
}

struct CountSink {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::chrono::steady_clock::time_point first;
};

std::size_t count_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<CountSink*>(user);
  const std::size_t len = size * n;
  const char* p = data;
  const char* const end = data + len;
  while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    if (s->lines++ == 0) s->first = std::chrono::steady_clock::now();
    p = static_cast<const char*>(nl) + 1;
  }
  s->bytes += len;
  return len;
}

void run_ref(benchmark::State& state, const std::string& ctype, const std::string& body, const char* path,
             const std::string& request_body) {
  FixedServer server(http_response(ctype, body));
  const std::string url = server.url() + path;
  const auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  double ttfp_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CURL* e = curl_easy_init();
    CountSink sink;
    // The headers the adapters send with a JSON body.
    curl_slist* h = curl_slist_append(nullptr, "content-type: application/json");
    h = curl_slist_append(h, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &count_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    if (curl_easy_perform(e) != CURLE_OK || sink.bytes != body.size() || sink.lines != lines) {
      state.SkipWithError("curl failed");
    }
    ttfp_total += std::chrono::duration<double, std::micro>(sink.first - start).count();
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
  state.counters["ttfp_us"] = ttfp_total / static_cast<double>(state.iterations());
}

void BM_ollama_ours(benchmark::State& s) { run_ours<agent::OllamaAdapter>(s, "application/x-ndjson", ollama_body()); }
void BM_ollama_ref(benchmark::State& s) {
  run_ref(s, "application/x-ndjson", ollama_body(), "/api/chat", agent::ollama::chat_body(request(), std::nullopt));
}
void BM_openai_ours(benchmark::State& s) { run_ours<agent::OpenAiCompatAdapter>(s, "text/event-stream", openai_body()); }
void BM_openai_ref(benchmark::State& s) {
  run_ref(s, "text/event-stream", openai_body(), "/v1/chat/completions", agent::openai_chat_body(request()));
}

}  // namespace

BENCHMARK(BM_ollama_ours)->Name("stream_ollama/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ollama_ref)->Name("stream_ollama/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_openai_ours)->Name("stream_openai/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_openai_ref)->Name("stream_openai/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return bench::run_interleaved(argc, argv); }
