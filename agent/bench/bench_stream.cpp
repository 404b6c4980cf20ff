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

namespace {

constexpr int kPieces = 10'000;

// Answers every connection with one fixed response, then closes it.
class FixedServer {
 public:
  explicit FixedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FixedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[65536];
      std::string req;
      // Read the request head and its body (Content-Length).
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t head = req.find("\r\n\r\n");
      std::size_t want = 0;
      if (auto p = req.find("Content-Length: "); p != std::string::npos) want = std::stoul(req.substr(p + 16));
      while (head != std::string::npos && req.size() - head - 4 < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t off = 0;
      while (off < response_.size()) {
        ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string http_response(const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string ollama_body() {
  std::string b;
  for (int i = 0; i < kPieces; ++i) b += R"({"model":"m","message":{"role":"assistant","content":"tok "},"done":false})" "\n";
  b += R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"eval_count":10000,"eval_duration":5})" "\n";
  return b;
}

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

// The defaults above come first, so flags given on the command line win.
int main(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=9";
  static char min_time[] = "--benchmark_min_time=0.2";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args{argv[0], interleave, repetitions, min_time, aggregates};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
