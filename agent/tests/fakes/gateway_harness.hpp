#pragma once
// A gateway served in-process for tests: 127.0.0.1 with an OS-chosen port,
// its own two-thread io_context, a stand-in node that lists whatever models
// the test sets, and network workers the test scripts (coroutines on the
// gateway's io_context, like the real consumer). Plus a small HTTP client
// that sends exact bytes and decodes what comes back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/src/gateway/state.hpp"
#include "network/testing/fake_node.hpp"

namespace fakes {

// A scripted worker: gets the request (with its sender and permit) and runs
// on the gateway's io_context.
using WorkerScript = std::function<boost::asio::awaitable<void>(agent::consumer::WorkerRequest)>;

class GatewayHarness {
 public:
  // `tweak` adjusts the configuration before the gateway starts.
  explicit GatewayHarness(std::function<void(agent::gateway::GatewayConfig&)> tweak = {});
  ~GatewayHarness();
  GatewayHarness(const GatewayHarness&) = delete;
  GatewayHarness& operator=(const GatewayHarness&) = delete;

  std::uint16_t port() const { return port_; }
  std::shared_ptr<agent::gateway::GatewayState> state() const;
  void set_models(std::vector<std::string> ids);
  void set_script(WorkerScript s);
  int workers_started() const { return started_.load(); }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{2};
  std::unique_ptr<network::testing::FakeNode> node_;
  mutable std::mutex mu_;
  std::vector<std::string> models_;
  WorkerScript script_;
  std::shared_ptr<agent::gateway::GatewayState> state_;
  std::atomic<int> started_{0};
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// ---- the test client ----

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // chunked bodies decoded
  bool ok = false;                             // a whole reply arrived
};

// Sends `raw` on a fresh connection and reads one reply.
HttpReply http_raw(std::uint16_t port, const std::string& raw,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// A POST with a JSON body and extra header lines ("name: value").
HttpReply http_post(std::uint16_t port, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers = {});
HttpReply http_get(std::uint16_t port, const std::string& path, const std::vector<std::string>& headers = {});

// The "data:" payloads of an SSE body, in order (comments dropped).
std::vector<std::string> sse_data(const std::string& body);
// (event, data) pairs of named events.
std::vector<std::pair<std::string, std::string>> sse_events(const std::string& body);
// Number of ":" keep-alive comments.
int sse_comments(const std::string& body);

// Waits until `pred` holds or `limit` passes; the predicate's last value.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Worker script pieces.
agent::CompletionResult done_with(std::uint64_t tokens);

}  // namespace fakes
