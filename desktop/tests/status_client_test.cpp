/*
 * Checks the desktop's side of the agent status endpoint: the bearer token it sends, how it reads
 * an answer, and how gateway numbers are folded into the provider's document. The HTTP cases run
 * against a fake server that writes scripted raw bytes and records the requests it received, so
 * both directions can be checked. The merge cases need no server and compare serialized JSON.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/tests/fakes/fake_http.hpp"
#include "desktop/core/status_client.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

TEST(StatusClient, TokenIsStableHexForTheProcess) {
  const std::string& t = status_token();
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  // A token made per thread or per call would differ here; the join makes reading other safe.
  std::string other;
  std::thread([&] { other = status_token(); }).join();
  EXPECT_EQ(other, t);
}

// The answer bytes as a misbehaving or honest agent might send them.
TEST(StatusClient, GetReturnsTheBodyOrNothing) {
  fakes::Server srv;
  // An empty want means the call must yield no value. The 401 case still expects its body, so the
  // HTTP status alone does not discard an answer.
  struct Case { const char* path; std::string raw; std::optional<std::string> want; };
  const std::vector<Case> cases = {
      {"/ok", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":[1,2]}", R"({"a":[1,2]})"},
      {"/denied", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"missing/invalid bearer token\"}",
       R"({"error":"missing/invalid bearer token"})"},
      {"/scalar", "HTTP/1.1 200 OK\r\n\r\n 7 ", "7"},
      {"/no-blank-line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{\"a\":1}", std::nullopt},
      {"/not-json", "HTTP/1.1 200 OK\r\n\r\n{nope", std::nullopt},
      {"/not-utf8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n{}", std::nullopt},
      {"/empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The handler owns its bytes: srv is declared before cases and so outlives it.
    std::string raw = c.raw;
    srv.route("GET", c.path, [raw](const fakes::Request&, fakes::Conn& conn) { conn.write(raw); });
  }
  for (const auto& c : cases) {
    auto got = agent_status_get(static_cast<std::uint16_t>(srv.port()), c.path);
    if (c.want) {
      ASSERT_TRUE(got) << c.path;
      // Compares the parsed value, not the bytes received: the body " 7 " comes back as "7".
      EXPECT_EQ(got->dump(), *c.want) << c.path;
    } else {
      EXPECT_FALSE(got) << c.path;
    }
  }
  // What went over the wire: the path and this process's token.
  const auto reqs = srv.requests();
  // Stops the test before reqs[0] is read from an empty list. The calls above ran one after
  // another, so the first entry is the /ok request.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/ok");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer " + status_token());
  EXPECT_EQ(reqs[0].headers.at("host"), "127.0.0.1");
  EXPECT_EQ(reqs[0].headers.at("connection"), "close");
}

TEST(StatusClient, NothingListeningOrSilentPeer) {
  fakes::Server srv;
  // Kept in a variable because the last call uses the port again after the server has stopped.
  const auto port = static_cast<std::uint16_t>(srv.port());
  srv.route("GET", "/silent", [](const fakes::Request&, fakes::Conn& c) { c.stall(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(agent_status_get(port, "/silent"));  // the 3 s receive time-out ends it
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  srv.stop();
  EXPECT_FALSE(agent_status_get(port, "/status"));
}

// In the first case times 5, 3 and 4, 5 become 5, 5, 4, 3, although the gateway's own list is not
// newest first. A null transfers becomes an object, while a missing one, an array, or a document
// that is itself an array stays untouched.
TEST(StatusClient, MergeGatewayTransfers) {
  struct Case { const char* doc; const char* gw; const char* want; };
  for (const auto& c : std::vector<Case>{
           // Recent events of both, newest first; equal times keep provider first.
           {R"({"transfers":{"recent":[{"ts_ms":5,"s":"p"},{"ts_ms":3}],"tokens_served":9}})",
            R"({"recent":[{"ts_ms":4},{"ts_ms":5,"s":"g"}],"tokens_consumed":7,"requests_consumed":2,"consumed_per_model":{"m":1}})",
            R"({"transfers":{"recent":[{"ts_ms":5,"s":"p"},{"ts_ms":5,"s":"g"},{"ts_ms":4},{"ts_ms":3}],"tokens_served":9,"requests_consumed":2,"tokens_consumed":7,"consumed_per_model":{"m":1}}})"},
           // A member the gateway lacks keeps the provider's value.
           {R"({"transfers":{"requests_consumed":3,"tokens_consumed":1}})", R"({"tokens_consumed":8})",
            R"({"transfers":{"requests_consumed":3,"tokens_consumed":8,"recent":[]}})"},
           // Bad time stamps sort as 0; a non-object entry too.
           {R"({"transfers":{"recent":[{"ts_ms":-1},"x",{"ts_ms":2}]}})", "null",
            R"({"transfers":{"recent":[{"ts_ms":2},{"ts_ms":-1},"x"]}})"},
           {R"({"transfers":null})", R"({"tokens_consumed":1})", R"({"transfers":{"tokens_consumed":1,"recent":[]}})"},
           {R"({"other":1})", R"({"tokens_consumed":1})", R"({"other":1})"},
           {R"({"transfers":[1]})", R"({"tokens_consumed":1})", R"({"transfers":[1]})"},
           {"[1]", R"({"tokens_consumed":1})", "[1]"}}) {
    Json doc = Json::parse(c.doc);
    merge_gateway_transfers(doc, Json::parse(c.gw));
    // The text comparison also fixes member order: requests_consumed precedes tokens_consumed in
    // the first result, though the gateway sent them the other way round.
    EXPECT_EQ(doc.dump(), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace desktop
