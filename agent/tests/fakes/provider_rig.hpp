#pragma once
// A running provider loop for tests: a context over a scripted engine and a
// recording node, the loop on its own thread (stopped and joined with the
// rig), and the consumer-side steps a remote peer takes (stream polls).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/src/provider/context.hpp"
#include "agent/src/provider/loop.hpp"
#include "agent/src/serve/formats.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/provider_node.hpp"
#include "agent/tests/fakes/scripted_engine.hpp"

namespace fakes {

// Holds engine calls until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` calls are held.
  bool held(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A context over `engine` and `node` with process metrics and, when given, a
// fixed wall clock.
inline agent::provider::ContextPtr scripted_context(const RecordingNode& node,
                                                   std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(),
                                                   std::optional<std::uint64_t> fixed_now = std::nullopt) {
  auto ctx = std::make_shared<agent::provider::ProviderContext>(agent::provider::ProviderEngine(std::move(engine)),
                                                                node.handle());
  ctx->metrics = std::make_shared<agent::metrics::AgentMetrics>();
  if (fixed_now) ctx->clock = [t = *fixed_now] { return t; };
  return ctx;
}

struct LoopRig {
  TempDir dir{"provider-loop"};
  network::IdentityPtr provider_id = make_identity(dir.path.string());
  network::IdentityPtr consumer_id = make_identity(dir.path.string());
  network::IdentityPtr other_id = make_identity(dir.path.string());
  RecordingNode node{provider_id};
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  agent::provider::ContextPtr ctx;
  std::mutex lines_mu;
  std::condition_variable lines_cv;
  std::vector<std::string> lines;
  std::stop_source stop;
  std::thread loop;

  explicit LoopRig(std::optional<agent::provider::ProviderEngine> e = std::nullopt) {
    ctx = std::make_shared<agent::provider::ProviderContext>(e ? std::move(*e) : agent::provider::ProviderEngine(engine),
                                                             node.handle());
    ctx->metrics = std::make_shared<agent::metrics::AgentMetrics>();
    ctx->say = [this](std::string_view l) {
      {
        std::lock_guard<std::mutex> lock(lines_mu);
        lines.emplace_back(l);
      }
      lines_cv.notify_all();
    };
  }
  ~LoopRig() { finish(); }

  void start(std::size_t max_concurrency = 4, std::uint64_t reannounce_secs = 3600) {
    loop = std::thread([this, max_concurrency, reannounce_secs] {
      auto r = agent::provider::provider_start(ctx, reannounce_secs, max_concurrency, stop.get_token());
      if (!r) std::abort();
    });
  }
  // Stops the loop and waits for it and its pool: every accepted job has run.
  void finish() {
    stop.request_stop();
    if (loop.joinable()) loop.join();
  }
  bool said(const std::string& line) {
    std::lock_guard<std::mutex> lock(lines_mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Waits until `line` has been said at least `n` times.
  bool wait_said(const std::string& line, std::size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(lines_mu);
    return lines_cv.wait_for(lock, timeout, [&] {
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= n;
    });
  }
  // Returns once the loop has taken a request from the queue: its start-up
  // (the generation it compares against, the period's start) is behind it.
  bool wait_running() { return node.wait_reply(node.push(consumer(), {})).has_value(); }

  std::string consumer() const { return consumer_id->peer_id.to_string(); }
  std::string other() const { return other_id->peer_id.to_string(); }
  std::string own() const { return provider_id->peer_id.to_string(); }
};

// What a consumer collects by polling one stream to its end.
struct Collected {
  std::vector<agent::serve::ServeChunk> chunks;
  bool done = false;
  std::vector<agent::serve::StreamReply> odd;  // NotFound / Forbidden / Overloaded replies seen
};

inline Collected poll_to_end(RecordingNode& node, const std::string& sender, const agent::serve::Nonce& nonce,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  Collected c;
  std::uint32_t index = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!c.done && std::chrono::steady_clock::now() < deadline) {
    auto reply = agent::serve::decode_stream_frame(node.exchange(sender, agent::serve::encode_stream_poll(nonce, index)));
    if (!reply) break;
    auto* chunks = std::get_if<agent::serve::StreamChunks>(&*reply);
    if (chunks == nullptr) {
      c.odd.push_back(*reply);
      if (std::holds_alternative<agent::serve::StreamForbidden>(*reply)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto decoded = agent::serve::decode_serve_response(chunks->body);
    if (!decoded) break;
    c.chunks.insert(c.chunks.end(), decoded->begin(), decoded->end());
    index = chunks->next_index;
    c.done = chunks->done;
    if (!c.done && decoded->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return c;
}

}  // namespace fakes
