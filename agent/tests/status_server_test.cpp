// Status endpoint over real sockets against a stand-in node: the routes and
// their exact replies, methods, the bearer token, node failures, the caps on
// the request head and on connections, and hostile clients (slow senders,
// oversized lines, header floods, connection floods) while /healthz keeps
// answering. Binding: busy ports, bad texts, loopback detection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/src/status/server.hpp"
#include "agent/tests/fakes/raw_tcp.hpp"
#include "network/testing/fake_node.hpp"

namespace agent::status {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;
using fakes::RawTcp;

// Fixture tests start a StatusServer on a loopback port picked by the system, write raw request
// bytes through RawTcp, and check the reply that parse() splits up. Behind the server, the
// FakeNode callback counts network status queries and either answers with a fixed record or, while
// held, keeps the reply objects until release(). That counter, flag and list are shared with the
// test body under mu_. start() has to come before any request, since it fills port_. The plain
// tests at the end call the host policy, bind and address helpers without sending a request.
struct Reply {
  int code = 0;
  std::string body;
  std::string raw;
  bool closed = false;
};

// An empty reply passes through without error: code stays 0 unless the status line is recognised,
// and body stays empty unless the blank line has arrived.
Reply parse(RawTcp::Reply r) {
  Reply out;
  out.raw = r.bytes;
  out.closed = r.closed;
  // The prefix is nine characters long, so the code sits at positions 9 to 11 and needs at least
  // 12 bytes: "HTTP/1.1 404 ..." gives 404. rfind with position 0 matches only at the very start.
  if (r.bytes.rfind("HTTP/1.1 ", 0) == 0 && r.bytes.size() >= 12) out.code = std::stoi(r.bytes.substr(9, 3));
  const auto sep = r.bytes.find("\r\n\r\n");
  // The four skipped characters are the blank line itself. The body is everything after it, not
  // cut at Content-Length, so surplus bytes would fail a body comparison.
  if (sep != std::string::npos) out.body = r.bytes.substr(sep + 4);
  return out;
}

// Both the node's answers and the expected documents are built from this record, so a change here
// moves both sides together.
network::NetworkStatusRecord fixture_record() {
  network::NetworkStatusRecord r;
  r.network_generation = 9;
  r.peers = {{"12D3KooWP", "direct", 1, 0, 0, 0, 0}};
  r.known_models = {"m/1b/int4/a"};
  r.known_providers = {{"m/1b/int4/a", "vp-p", "12D3KooWP"}};
  return r;
}

class StatusEndpoint : public ::testing::Test {
 protected:
  // The crowd test opens 1000 client sockets in the same process as the server, which also needs a
  // descriptor for each connection it accepts.
  void SetUp() override { fakes::raise_fd_limit(4096); }
  void TearDown() override {
    // Answer held queries first, so that no request is still waiting on the node when the server
    // is torn down.
    release();
    // mu_ and held_ are declared after server_ and would be destroyed before it. Ending the server
    // here keeps them alive for any query that still reaches the node callback.
    server_.reset();
  }

  // Builds the node, then the state that carries its handle, then the server that reads the state.
  // Without a token argument no authorization is asked for; default limits apply unless a test
  // shortens them.
  void start(std::optional<std::string> token = std::nullopt, StatusLimits limits = {}) {
    node_ = std::make_unique<network::testing::FakeNode>([this](network::SwarmCommand c) {
      auto* q = std::get_if<network::cmd::NetworkStatus>(&c);
      // Commands other than the network status query are dropped without an answer or a count.
      if (!q) return;
      std::lock_guard lock(mu_);
      // Counted before the hold is looked at, so a held query counts too; the busy test relies on
      // this to know when 64 requests are waiting.
      ++queries_;
      if (hold_) {
        // Keeping the reply object is what leaves the request pending. It has to be moved out
        // because the command ends with this callback.
        held_.push_back(std::move(q->reply));
      } else {
        q->reply.send(fixture_record());
      }
    });
    auto st = std::make_shared<StatusState>();
    st->libp2p_peer_id = "12D3KooWSelf";
    st->velthorne_peer_id = "vp-self";
    st->role = kRoleProvider;
    st->bearer_token = std::move(token);
    st->node = node_->handle();
    // The fixture keeps its own share of the metrics, so a test can record a serve after the
    // server has started and see it in the reply.
    metrics_ = std::make_shared<metrics::AgentMetrics>();
    st->metrics = metrics_;
    st->economy = std::make_shared<EconomyCell>();
    // A start in the future keeps uptime at 0, so documents compare exactly.
    st->start_ms = ~std::uint64_t{0};
    state_ = st;
    // Port 0 lets the system choose a free port, so runs side by side do not collide.
    auto s = StatusServer::bind("127.0.0.1:0", st, limits);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    // The bind text said port 0, so the real port can only be learned from the bound socket.
    auto ep = server_->local_endpoint();
    ASSERT_TRUE(ep);
    port_ = ep->port();
    server_->start();
  }

  // Affects only queries that arrive afterwards; those already held stay held until release().
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  // The flag is cleared and the list answered under one lock, so a query is either in held_ by now
  // and answered here, or answered directly by the callback. A second call finds the list empty,
  // which matters because TearDown() calls this again after tests that released by themselves.
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    for (auto& r : held_) r.send(fixture_record());
    held_.clear();
  }
  int queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

  // Uses one connection per request. With shut the client ends its sending side but goes on
  // reading; a head without its blank line needs this, or the server would wait for more until its
  // head deadline.
  Reply exchange(std::string_view request, bool shut = false, std::chrono::milliseconds limit = 5000ms) {
    RawTcp c(port_);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(c.ok());
    c.send(request);
    if (shut) c.shutdown_write();
    return parse(c.read_all(limit));
  }
  // The extra headers are placed right before the blank line, so each must bring its own CR LF.
  // The Host without a port is one the server accepts.
  Reply get(const std::string& path, const std::string& headers = "") {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
  }
  // /healthz answers fully while an attack is under way; the latency goes to
  // the log for the report.
  void expect_healthz(const char* during, const std::string& headers = "") {
    // The measured time includes connecting. It is only logged; the sole limit is the five-second
    // read in exchange(), so a slow machine does not fail on latency. A server with a token needs
    // the right one passed in headers.
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = get("/healthz", headers);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.code, 200) << during;
    EXPECT_EQ(r.body, "{\"ok\":true}") << during;
    std::printf("[ healthz ] during %s: %.2f ms\n", during, ms);
  }

  std::unique_ptr<network::testing::FakeNode> node_;
  std::shared_ptr<metrics::AgentMetrics> metrics_;
  std::shared_ptr<const StatusState> state_;
  std::unique_ptr<StatusServer> server_;
  std::uint16_t port_ = 0;
  // Guards hold_, queries_ and held_, which the node callback and the test body both use.
  std::mutex mu_;
  bool hold_ = false;
  int queries_ = 0;
  std::vector<network::Reply<network::NetworkStatusRecord>> held_;
};

TEST_F(StatusEndpoint, HealthzIsExactlyTheseBytesThenClose) {
  start();
  const Reply r = exchange("GET /healthz HTTP/1.1\r\n\r\n");
  // The length of 11 is that of {"ok":true}: two braces, four characters for the quoted key, a
  // colon and four for the value.
  EXPECT_EQ(r.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
            "{\"ok\":true}");
  EXPECT_TRUE(r.closed);
}

// Pins down how paths match: case counts, a query string is ignored, and a trailing slash is
// accepted after /status but not after /status/dht.
TEST_F(StatusEndpoint, Routes) {
  start();
  // Recorded before the table is built, because the expected transfers document is a snapshot
  // taken at that moment and must already hold this serve.
  metrics_->record_serve("m/1b/int4/a", 7, true, 12.0);
  const auto rec = fixture_record();
  const auto& st = *state_;
  struct Case {
    const char* path;
    int code;
    std::string body;
  } cases[] = {
      {"/healthz", 200, "{\"ok\":true}"},
      {"/status", 200, status_json(st, rec, 0)},
      {"/status/", 200, status_json(st, rec, 0)},
      {"/status?x=1", 200, status_json(st, rec, 0)},
      {"/status/dht", 200, dht_view_json(rec)},
      {"/status/peers", 200, peer_stats_json(rec.peers)},
      {"/status/swarm", 200, swarm_status_json(rec)},
      {"/status/share", 200, "{\"share_mode\":\"list\",\"shared_models\":[],\"announced_models\":[]}"},
      {"/status/economy", 200,
       "{\"role\":\"\",\"reputation\":[],\"credit\":[],\"avg_reputation\":null,\"total_credit\":0.0}"},
      {"/status/transfers", 200, metrics::metrics_economy_json(metrics_->metrics_snapshot())},
      {"/STATUS", 404, "{\"error\":\"unknown path\"}"},
      {"/status/dht/", 404, "{\"error\":\"unknown path\"}"},
      {"/", 404, "{\"error\":\"unknown path\"}"},
  };
  for (const auto& c : cases) {
    const Reply r = get(c.path);
    EXPECT_EQ(r.code, c.code) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_TRUE(r.closed) << c.path;
  }
  // The transfers document is live: the serve above is in it.
  EXPECT_NE(get("/status/transfers").body.find("\"requests_served\":1"), std::string::npos);
  // Only the four network routes ask the node (/status three times).
  EXPECT_EQ(queries(), 6);
}

TEST_F(StatusEndpoint, RequestLinesAndMethods) {
  start();
  struct Case {
    const char* request;
    bool shut;  // the client ends its side after sending
    int code;
    const char* body;
  } cases[] = {
      {"POST /status HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", false, 405, "{\"error\":\"GET only\"}"},
      {"get /healthz HTTP/1.1\r\n\r\n", false, 405, "{\"error\":\"GET only\"}"},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", false, 405, "{\"error\":\"GET only\"}"},
      {"\r\n\r\n", false, 405, "{\"error\":\"GET only\"}"},
      {"GET\r\n\r\n", false, 404, "{\"error\":\"unknown path\"}"},  // no path: "/"
      {"GET /healthz\n\n", false, 200, "{\"ok\":true}"},               // bare line feeds
      {"GET   /healthz   HTTP/1.0 extra\r\n\r\n", false, 200, "{\"ok\":true}"},
      {"GET /healthz HTTP/1.1\r\n", true, 200, "{\"ok\":true}"},       // request line, then end of stream
      {"GET /healthz HTTP/1.1", true, 200, "{\"ok\":true}"},           // not even a line feed
      {"GET /healthz HTTP/1.1\r\nX: y", true, 200, "{\"ok\":true}"},   // a header cut by the end of stream
  };
  // Rows that keep the connection open end their head with a blank line, which lets the server
  // answer. The rows that shut their side have no blank line, and there the end of the stream
  // completes the head.
  for (const auto& c : cases) {
    const Reply r = exchange(c.request, c.shut);
    EXPECT_EQ(r.code, c.code) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  // A client that closes before sending a line gets nothing.
  const Reply none = exchange("", true);
  EXPECT_TRUE(none.closed);
  // Compares the raw bytes, since parse() would also report code 0 for text it does not recognise.
  EXPECT_EQ(none.raw, "");
}

// The header name and the scheme match in any case and spaces around the token are dropped, but
// the token itself must match exactly. Of several Authorization headers, one good one is enough.
// The 6000-byte token stays below the 8 KiB header cap, so it must fail as a wrong token with 401
// and not as an oversized header with 431.
TEST_F(StatusEndpoint, BearerToken) {
  start(std::string("s3cret-Token"));
  struct Case {
    std::string request;
    int code;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\n\r\n", 401},
      {"GET /healthz HTTP/1.1\r\nAuthorization: Bearer s3cret-Token\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nAUTHORIZATION: BEARER s3cret-Token\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nauthorization:bearer   s3cret-Token  \r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nAuthorization: Bearer S3CRET-TOKEN\r\n\r\n", 401},   // token case counts
      {"GET /healthz HTTP/1.1\r\nAuthorization: Bearer s3cret-Toke\r\n\r\n", 401},    // shorter
      {"GET /healthz HTTP/1.1\r\nAuthorization: Bearer s3cret-Tokens\r\n\r\n", 401},  // longer
      {"GET /healthz HTTP/1.1\r\nAuthorization: Bearer " + std::string(6000, 'A') + "\r\n\r\n", 401},
      {"GET /healthz HTTP/1.1\r\nAuthorization: Basic s3cret-Token\r\n\r\n", 401},
      {"GET /healthz HTTP/1.1\r\nX-Authorization: Bearer s3cret-Token\r\n\r\n", 401},
      {"GET /healthz HTTP/1.1\r\nAuthorization: Bearer nope\r\nAuthorization: Bearer s3cret-Token\r\n\r\n", 200},
      {"POST /healthz HTTP/1.1\r\n\r\n", 405},  // the method is checked first
  };
  for (const auto& c : cases) {
    const Reply r = exchange(c.request);
    // Cut to 80 characters so that a failure on the very long token stays readable.
    EXPECT_EQ(r.code, c.code) << c.request.substr(0, 80);
    if (c.code == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"missing/invalid bearer token\"}");
    }
  }
  EXPECT_EQ(get("/status", "Authorization: Bearer s3cret-Token\r\n").code, 200);
}

// A web page whose name was rebound to this machine names itself in Host
// (and Origin): refused before the method, the token or the route are read.
// No Host at all is no browser's request and is answered.
TEST_F(StatusEndpoint, HostAndOriginMustNameThisServer) {
  start();
  // The port is known only after start(), so the Host and Origin texts are put together at run
  // time.
  const std::string p = std::to_string(port_);
  const std::string host_refusal =
      "{\"error\":\"forbidden: the Host header does not name this server (a name for a proxy in front of it can be "
      "allowed with --allowed-host)\"}";
  const std::string origin_refusal =
      "{\"error\":\"forbidden: requests from web pages of another origin are refused\"}";
  struct Case {
    std::string request;
    int code;
    std::string body;  // of a refusal
  };
  const std::vector<Case> cases = {
      {"GET /status HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n", 403, host_refusal},
      {"GET /healthz HTTP/1.1\r\nhost: attacker.example\r\n\r\n", 403, host_refusal},
      {"POST /status HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n", 403, host_refusal},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://attacker.example:" + p + "\r\n\r\n",
       403, origin_refusal},
      {"GET /status HTTP/1.1\r\nOrigin: null\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 403, origin_refusal},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403, host_refusal},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200, ""},
      {"GET /status HTTP/1.1\r\nHOST:  LOCALHOST:" + p + " \r\n\r\n", 200, ""},
      {"GET /status HTTP/1.1\r\nHost: [::1]:" + p + "\r\nOrigin: http://[::1]:" + p + "\r\n\r\n", 200, ""},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, ""},
      {"GET /status HTTP/1.1\r\n\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    const Reply r = exchange(c.request);
    EXPECT_EQ(r.code, c.code) << c.request;
    if (c.code == 403) {
      EXPECT_EQ(r.body, c.body) << c.request;
      EXPECT_EQ(r.raw.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << r.raw;
    }
  }
  // Five of the eleven rows expect 200, all of them for /status; the six refused ones must add
  // nothing to the count.
  EXPECT_EQ(queries(), 5);  // only the answered /status requests asked the node
}

TEST_F(StatusEndpoint, HostIsCheckedBeforeTheToken) {
  start(std::string("tok"));
  const std::string p = std::to_string(port_);
  // This request carries no token, so 403 instead of 401 shows which check runs first.
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n").code, 403);
  // The right token does not make up for a foreign host name.
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: attacker.example:" + p + "\r\nAuthorization: Bearer tok\r\n\r\n").code,
            403);
  EXPECT_EQ(exchange("GET /healthz HTTP/1.1\r\nHost: localhost:" + p + "\r\nAuthorization: Bearer tok\r\n\r\n").code,
            200);
}

TEST_F(StatusEndpoint, AnEmptyTokenStillRequiresOne) {
  start(std::string(""));
  EXPECT_EQ(get("/healthz").code, 401);
  EXPECT_EQ(get("/healthz", "Authorization: Bearer \r\n").code, 401);
}

TEST_F(StatusEndpoint, NodeFailuresAre500WithTheirText) {
  StatusLimits limits;
  // Shortens the wait for the held query; the value comes back in the error text as "200ms".
  limits.reply_timeout = 200ms;
  start(std::nullopt, limits);
  hold(true);
  Reply r = get("/status/peers");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "{\"error\":\"network status timed out after 200ms\"}");
  EXPECT_EQ(get("/healthz").code, 200);  // routes without the node are unaffected
  // Ends the hold before the node is stopped, so the next failure can only come from the stopped
  // node and not from another timeout. The late reply goes to a request that has already been
  // given its 500.
  release();
  node_->stop();
  r = get("/status");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "{\"error\":\"swarm event loop not running\"}");
  EXPECT_EQ(get("/status/share").code, 200);
}

TEST_F(StatusEndpoint, HeadCaps) {
  start();
  // The fixed parts take 16 bytes: 5 for "GET /", 9 for " HTTP/1.1" and 2 for CR LF. That leaves
  // 8176 letters for a line of exactly 8192; the long line has one letter more.
  const std::string ok_line = "GET /" + std::string(8192 - 16, 'a') + " HTTP/1.1\r\n";  // 8192 with CR LF
  ASSERT_EQ(ok_line.size(), 8192u);
  const std::string long_line = "GET /" + std::string(8193 - 16, 'a') + " HTTP/1.1\r\n";
  // Here the fixed parts are 9 bytes, 7 for "X-Big: " and 2 for CR LF, so the value gets 8183.
  const std::string ok_header = "X-Big: " + std::string(8192 - 9, 'h') + "\r\n";
  ASSERT_EQ(ok_header.size(), 8192u);
  const std::string long_header = "X-Big: " + std::string(8193 - 9, 'h') + "\r\n";
  // The requests below are written out whole instead of going through get(), so no Host header is
  // added and n is the exact number of headers sent.
  auto headers = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
    return h;
  };
  // The longest allowed request line ends in 404, not 200: it was read in full and only its path
  // is unknown. One byte or one header past a cap turns the answer into 431.
  struct Case {
    const char* name;
    std::string request;
    int code;
  } cases[] = {
      {"request line of 8 KiB", ok_line + "\r\n", 404},
      {"request line over 8 KiB", long_line + "\r\n", 431},
      {"header of 8 KiB", "GET /healthz HTTP/1.1\r\n" + ok_header + "\r\n", 200},
      {"header over 8 KiB", "GET /healthz HTTP/1.1\r\n" + long_header + "\r\n", 431},
      {"64 headers", "GET /healthz HTTP/1.1\r\n" + headers(64) + "\r\n", 200},
      {"65 headers", "GET /healthz HTTP/1.1\r\n" + headers(65) + "\r\n", 431},
  };
  for (const auto& c : cases) {
    const Reply r = exchange(c.request);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
  }
}

TEST_F(StatusEndpoint, SilentClientIsDroppedWithoutReply) {
  StatusLimits limits;
  limits.head_timeout = 300ms;
  start(std::nullopt, limits);
  // Both connections are opened before either is read, so their deadlines run side by side. The
  // read limit is ten times the head timeout, which leaves room for a slow machine.
  RawTcp quiet(port_);
  RawTcp partial(port_);
  // The request line is complete but the head is not. With the sending side still open this earns
  // no reply, unlike the same kind of cut followed by an end of stream, which is answered.
  partial.send("GET /healthz HTTP/1.1\r\nX-Slow: ");
  const auto a = quiet.read_all(3000ms);
  const auto b = partial.read_all(3000ms);
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.bytes, "");
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(b.bytes, "");
}

// One byte a second against the real five-second limit on the head.
TEST_F(StatusEndpoint, SlowlorisIsCutAtTheHeadDeadline) {
  start();
  RawTcp slow(port_);
  std::atomic<bool> stop{false};
  std::atomic<bool> refused{false};
  std::thread drip([&] {
    // These 51 bytes would take 51 seconds at this pace, and the request line alone is 23. The
    // deadline therefore falls inside the request line, and bytes that keep arriving must not push
    // it back.
    const std::string head = "GET /healthz HTTP/1.1\r\nX-Drip: aaaaaaaaaaaaaaaaaaaa";
    for (char ch : head) {
      if (stop) return;
      if (!slow.send(std::string_view(&ch, 1))) {
        refused = true;
        return;
      }
      std::this_thread::sleep_for(1s);
    }
  });
  // Lets the first bytes go out, so that the health check runs while the slow request is under
  // way.
  std::this_thread::sleep_for(1500ms);
  expect_healthz("slowloris");
  const auto r = slow.read_all(8000ms);
  // Set before the join, or the join could wait for the rest of the head. The thread looks at it
  // before each byte, so it ends after about one more sleep at most.
  stop = true;
  drip.join();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");  // cut, never answered
}

TEST_F(StatusEndpoint, MegabyteRequestLineIsRefused) {
  start();
  RawTcp big(port_);
  // Sent from its own thread, because a write of this size can block while the server takes in
  // only part of it, and the health check has to run meanwhile.
  std::thread sender([&] { big.send("GET /" + std::string(1 << 20, 'x')); });
  expect_healthz("a 1 MiB request line");
  const Reply r = parse(big.read_all(5000ms));
  sender.join();
  EXPECT_EQ(r.code, 431);
  EXPECT_TRUE(r.closed);
}

TEST_F(StatusEndpoint, TenThousandHeadersAreRefused) {
  start();
  RawTcp flood(port_);
  std::string head = "GET /healthz HTTP/1.1\r\n";
  // Each header is far below the line cap, so only their number can get the request refused, as
  // the body check below confirms. The text is finished before the thread starts and not changed
  // after.
  for (int i = 0; i < 10000; ++i) head += "X-Flood-" + std::to_string(i) + ": 1\r\n";
  head += "\r\n";
  std::thread sender([&] { flood.send(head); });
  expect_healthz("10,000 headers");
  const Reply r = parse(flood.read_all(5000ms));
  sender.join();
  EXPECT_EQ(r.code, 431);
  EXPECT_EQ(r.body, "{\"error\":\"too many headers\"}");
}

TEST_F(StatusEndpoint, WrongLengthBearerIsRefused) {
  start(std::string("0123456789abcdef"));
  RawTcp c(port_);
  // The configured token has 16 characters and this one adds a 17th, so a comparison that stopped
  // at the configured length would wrongly accept it.
  c.send("GET /status HTTP/1.1\r\nAuthorization: Bearer 0123456789abcdef0\r\n\r\n");
  expect_healthz("a bearer one byte too long", "Authorization: Bearer 0123456789abcdef\r\n");
  const Reply r = parse(c.read_all());
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, "{\"error\":\"missing/invalid bearer token\"}");
}

TEST_F(StatusEndpoint, ThousandConnectionsAtOnceNeverHoldMoreThan64) {
  start();
  // Owning the clients here keeps their connections open until the end of the test.
  std::vector<std::unique_ptr<RawTcp>> crowd;
  for (int i = 0; i < 1000; ++i) {
    // A blocking connect could stall this loop once the listen backlog is full.
    crowd.push_back(std::make_unique<RawTcp>(port_, /*blocking_connect=*/false));
    ASSERT_TRUE(crowd.back()->ok()) << i;
  }
  // Clients that have sent nothing must not keep others out, even when there are far more of them
  // than the cap.
  expect_healthz("1,000 idle connections");
  // Some of the crowd only gets through the backlog later; whatever the
  // server has taken in so far, it never held more than its cap.
  std::this_thread::sleep_for(300ms);
  expect_healthz("the crowd still connecting");
  // The two checks together demand exactly 64: the crowd really did reach the cap, and the server
  // never went past it.
  EXPECT_GE(server_->peak_connections(), 64u);
  EXPECT_LE(server_->peak_connections(), 64u);
}

TEST_F(StatusEndpoint, BusyAnsweringMeans503ThenRecovers) {
  start();
  hold(true);
  std::vector<std::unique_ptr<RawTcp>> waiting;
  // Fills every place with a request that waits on the held node, so none of them can finish
  // before release().
  for (int i = 0; i < 64; ++i) {
    waiting.push_back(std::make_unique<RawTcp>(port_));
    waiting.back()->send("GET /status/peers HTTP/1.1\r\n\r\n");
  }
  // The requests reach the node in their own time, so the count is polled, for at most five
  // seconds.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (queries() < 64 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Fatal, because with fewer than 64 requests waiting the 503 below would prove nothing.
  ASSERT_EQ(queries(), 64);
  // Even /healthz is turned away here, because every place is taken by a request being answered.
  // In the idle crowd above it still got through.
  const Reply busy = get("/healthz");
  EXPECT_EQ(busy.code, 503);
  EXPECT_EQ(busy.body, "{\"error\":\"too many connections\"}");
  release();
  // The waiting requests must get their full answers, not merely be dropped to make room.
  for (auto& c : waiting) {
    const Reply r = parse(c->read_all());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, peer_stats_json(fixture_record().peers));
  }
  EXPECT_EQ(get("/healthz").code, 200);
}

// Which names each kind of bind answers, and the names added for a proxy.
TEST(HostPolicy, NamesByBindAndAddedNames) {
  using listen::HostPolicy;
  namespace ip = boost::asio::ip;
  auto ep = [](const char* a, unsigned short p) { return ip::tcp::endpoint(ip::make_address(a), p); };
  // Dereferences each result unchecked, so it may only be given texts that parse.
  auto names = [](std::vector<std::string> texts) {
    std::vector<listen::HostName> out;
    for (const auto& t : texts) out.push_back(*listen::parse_allowed_host(t));
    return out;
  };
  struct Case {
    HostPolicy policy;
    std::optional<std::string> host, origin;
    bool answered;
  };
  const HostPolicy loopback(ep("127.0.0.1", 9464), {});
  const HostPolicy v6_loopback(ep("::1", 9464), {});
  // A wildcard bind has no single address of its own: literal addresses and localhost are answered
  // if the port matches, but other names are not.
  const HostPolicy any(ep("0.0.0.0", 9464), {});
  const HostPolicy lan(ep("192.168.1.5", 9464), {});
  // One added name has no port and one has its own. In the rows below the first is answered
  // without a port and with 443, and the second with 8443 but not with 8444.
  const HostPolicy proxied(ep("127.0.0.1", 9464), names({"API.example.com", "other.example:8443"}));
  const std::vector<Case> cases = {
      {loopback, "127.0.0.1:9464", std::nullopt, true},
      {loopback, "[0:0::1]:9464", std::nullopt, true},  // the literal in any of its forms
      {loopback, "192.168.1.5:9464", std::nullopt, false},
      {v6_loopback, "localhost:9464", "http://127.0.0.1:9464", true},
      {any, "192.168.1.5:9464", "http://192.168.1.5:9464", true},
      {any, "[fe80::1]:9464", std::nullopt, true},
      {any, "localhost:9464", std::nullopt, true},
      {any, "attacker.example:9464", std::nullopt, false},
      {any, "192.168.1.5:80", std::nullopt, false},
      {any, "192.168.1.5:9464", "http://192.168.1.5", false},  // the page is on port 80
      {lan, "192.168.1.5:9464", std::nullopt, true},
      {lan, "127.0.0.1:9464", std::nullopt, false},
      {lan, "localhost:9464", std::nullopt, false},
      {proxied, "api.example.com", "https://api.example.com", true},
      {proxied, "api.example.com:443", "https://Api.Example.Com", true},
      {proxied, "other.example:8443", "https://other.example:8443", true},
      {proxied, "other.example:8444", std::nullopt, false},
      {proxied, "127.0.0.1:9464", "https://other.example", false},  // 443, not its 8443
      {proxied, "example.com", std::nullopt, false},
      {proxied, "127.0.0.1:9464", "ftp://127.0.0.1:9464", false},
      {proxied, "127.0.0.1:9464", "http://127.0.0.1:9464/", false},
      {proxied, "127.0.0.1:", std::nullopt, false},
      {proxied, "", std::nullopt, false},
      {proxied, "127.0.0.1:99999", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // refusal() yields a value only when the request is turned away, hence the negation.
    EXPECT_EQ(!c.policy.refusal(c.host, c.origin), c.answered)
        << c.host.value_or("(none)") << " / " << c.origin.value_or("(none)");
  }
  // The texts cover an empty name, a space, an empty and a non-numeric port, an unclosed bracket,
  // text after a bracket, an underscore and a port above 65535.
  for (const char* bad : {"", "a b", "name:", "name:x", "[::1", "[::1]x", "exa_mple.com", "name:70000"}) {
    EXPECT_FALSE(listen::parse_allowed_host(bad)) << bad;
  }
  // Names are stored in lower case, which lets a Host in any case match them.
  EXPECT_EQ(listen::parse_allowed_host("API.Example.com:8443")->name, "api.example.com");
  EXPECT_EQ(listen::parse_allowed_host("API.Example.com:8443")->port, 8443);
}

TEST(StatusBind, Failures) {
  auto st = std::make_shared<StatusState>();
  // Kept alive for the whole test, so its port is still taken when the first row tries to bind it.
  auto first = StatusServer::bind("127.0.0.1:0", st);
  ASSERT_TRUE(first);
  const auto port = std::to_string((*first)->local_endpoint()->port());
  struct Case {
    std::string text;
    std::string error;  // whole text, or a prefix when it ends with "*"
  } cases[] = {
      {"127.0.0.1:" + port, "status bind 127.0.0.1:" + port + ": Address already in use (os error 98)"},
      {"127.0.0.1", "status bind 127.0.0.1: invalid socket address"},
      {"127.0.0.1:65536", "status bind 127.0.0.1:65536: invalid port value"},
      {"127.0.0.1:http", "status bind 127.0.0.1:http: invalid port value"},
      {"[::1:0", "status bind [::1:0: invalid socket address"},
      {"no-such-host.invalid:9464", "status bind no-such-host.invalid:9464: *"},
  };
  for (const auto& c : cases) {
    auto r = StatusServer::bind(c.text, st);
    ASSERT_FALSE(r) << c.text;
    // The text after the prefix comes from the system's resolver and can differ between machines,
    // so only the prefix is compared. c.error still counts its "*", so the size check asks for at
    // least two characters beyond the prefix.
    if (c.error.back() == '*') {
      EXPECT_EQ(r.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << r.error().message;
      EXPECT_GT(r.error().message.size(), c.error.size());
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A host name resolves; port 0 becomes a real port.
  auto named = StatusServer::bind("localhost:0", st);
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_NE((*named)->local_endpoint()->port(), 0);
}

TEST(StatusBind, LoopbackAndEndpointTexts) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.255.1.2", true}, {"0.0.0.0", false}, {"10.0.0.1", false},
               {"::1", true},        {"::", false},         {"::ffff:127.0.0.1", false}, {"fe80::1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback(ip::make_address(c.addr)), c.loopback) << c.addr;
  EXPECT_EQ(endpoint_text({ip::make_address("127.0.0.1"), 9464}), "127.0.0.1:9464");
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(endpoint_text({ip::make_address("::1"), 80}), "[::1]:80");
}

}  // namespace
}  // namespace agent::status
