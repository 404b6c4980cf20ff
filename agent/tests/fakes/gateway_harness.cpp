#include "agent/tests/fakes/gateway_harness.hpp"

#include <sstream>

#include "agent/src/gateway/server.hpp"
#include "agent/tests/fakes/raw_tcp.hpp"

namespace fakes {

namespace asio = boost::asio;

namespace {
// Used when no script is set: the request gets an error event instead of silence.
asio::awaitable<void> no_script(agent::consumer::WorkerRequest w) {
  w.events.send(agent::WorkerError{"no script"});
  co_return;
}
}  // namespace

GatewayHarness::GatewayHarness(std::function<void(agent::gateway::GatewayConfig&)> tweak) {
  node_ = std::make_unique<network::testing::FakeNode>([this](network::SwarmCommand c) {
    // The list is read at each lookup, so set_models takes effect from the next one. It is copied
    // so that the lock is not held while the reply goes out.
    if (auto* l = std::get_if<network::cmd::ListNetworkModels>(&c)) {
      std::vector<std::string> ids;
      {
        std::lock_guard lk(mu_);
        ids = models_;
      }
      l->reply.send(std::move(ids));
    }
  });
  agent::gateway::GatewayConfig cfg;
  cfg.node = node_->handle();
  cfg.economy = std::make_shared<agent::status::EconomyCell>();
  cfg.agent_metrics = std::make_shared<agent::metrics::AgentMetrics>();
  cfg.options.env = [](const char*) { return std::optional<std::string>(); };
  cfg.dispatch = [this](agent::consumer::WorkerRequest w) {
    WorkerScript s;
    {
      // The script is copied under the lock and called after it, so a script may itself call
      // set_script without a deadlock.
      std::lock_guard lk(mu_);
      s = script_;
    }
    started_.fetch_add(1);
    return s ? s(std::move(w)) : no_script(std::move(w));
  };
  // Runs after the defaults above are set, so the test can replace them.
  if (tweak) tweak(cfg);
  // The socket listens before the threads start, so port_ is final when the constructor returns
  // and an early client waits in the backlog.
  asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  state_ = agent::gateway::build_gateway_state(std::move(cfg), io_.get_executor());
  asio::co_spawn(io_, agent::gateway::serve_http(std::move(acceptor), state_), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

GatewayHarness::~GatewayHarness() {
  // The threads run handlers that use the members, so they must be joined before the members are
  // destroyed. stop() makes run() return without waiting for open connections.
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<agent::gateway::GatewayState> GatewayHarness::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void GatewayHarness::set_models(std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  models_ = std::move(ids);
}

void GatewayHarness::set_script(WorkerScript s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses one reply out of `bytes`; false when it is not complete yet.
bool parse_reply(const std::string& bytes, HttpReply& out, bool closed) {
  auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::istringstream head(bytes.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200 OK" has its status code at offsets 9 to 11, hence the minimum of 12 characters.
  if (line.size() < 12) return false;
  out.status = std::stoi(line.substr(9, 3));
  // http_raw passes the same reply again with more bytes, so what an earlier partial parse left is
  // cleared.
  out.headers.clear();
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    out.headers[lower(line.substr(0, colon))] = v;
  }
  std::string rest = bytes.substr(head_end + 4);
  if (out.headers.count("content-length")) {
    const auto n = std::stoul(out.headers["content-length"]);
    if (rest.size() < n) return false;
    out.body = rest.substr(0, n);
    return true;
  }
  if (out.headers.count("transfer-encoding")) {
    out.body.clear();
    std::size_t p = 0;
    for (;;) {
      auto eol = rest.find("\r\n", p);
      if (eol == std::string::npos) return false;
      // For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and size is 5, so 10 bytes are needed and p moves
      // to 10, where size 0 ends the body.
      const auto size = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (size == 0) return true;
      if (rest.size() < eol + 2 + size + 2) return false;
      out.body += rest.substr(eol + 2, size);
      p = eol + 2 + size + 2;
    }
  }
  // With neither header the body runs to the end of the connection, so it is complete once the
  // peer has closed.
  out.body = rest;
  return closed;
}

}  // namespace

HttpReply http_raw(std::uint16_t port, const std::string& raw, std::chrono::milliseconds limit) {
  HttpReply out;
  RawTcp c(port);
  if (!c.ok() || !c.send(raw)) return out;
  std::string bytes;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = c.read_all(std::chrono::milliseconds(50));
    bytes += r.bytes;
    if (parse_reply(bytes, out, r.closed)) {
      out.ok = true;
      return out;
    }
    // Nothing more can arrive. The reply keeps ok false even if its status and headers were
    // already filled in.
    if (r.closed) break;
  }
  return out;
}

HttpReply http_post(std::uint16_t port, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers) {
  std::string raw = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return http_raw(port, raw);
}

HttpReply http_get(std::uint16_t port, const std::string& path, const std::vector<std::string>& headers) {
  std::string raw = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  raw += "Connection: close\r\n\r\n";
  return http_raw(port, raw);
}

std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
  }
  return out;
}

// The name carries over until the next event line: "event: a" followed by two data lines gives two
// pairs named a.
std::vector<std::pair<std::string, std::string>> sse_events(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(body);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("event: ", 0) == 0) name = line.substr(7);
    if (line.rfind("data: ", 0) == 0) out.emplace_back(name, line.substr(6));
  }
  return out;
}

int sse_comments(const std::string& body) {
  int n = 0;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) n += line == ":" ? 1 : 0;
  return n;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a zero limit still tests the predicate once.
  return pred();
}

agent::CompletionResult done_with(std::uint64_t tokens) {
  agent::CompletionResult r;
  r.completion_tokens = tokens;
  r.engine.prompt_eval_count = 7;
  r.engine.eval_count = tokens;
  // Half a second, so done_with(50) works out at 100 tokens per second.
  r.engine.eval_duration_ns = 500'000'000;
  return r;
}

}  // namespace fakes
