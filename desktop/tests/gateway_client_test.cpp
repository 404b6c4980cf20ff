// Requests to the desktop's gateway child (health, chat relay, connector
// test) and to the web-search service, against fake servers on 127.0.0.1.
#include <gtest/gtest.h>

#include "agent/tests/fakes/fake_http.hpp"
#include "desktop/core/gateway_client.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

// Points the gateway calls and the web search at fake servers that answer with a chosen status and
// body, then checks the returned value or error and, in most tests, the request the server
// recorded. A port with no listener plays a service that is down. Errors that contain a port or
// library text are matched by their beginning, with rfind(prefix, 0) == 0. Several route handlers
// capture locals by reference, so those locals have to stay alive while the server can be asked.
std::uint16_t port_of(const fakes::Server& s) { return static_cast<std::uint16_t>(s.port()); }

// An answer alone is not enough: a 503 counts as unreachable, just like a closed port.
TEST(GatewayHealth, AnswersOutsideTheErrorRangeOnly) {
  fakes::Server ok, failing;
  ok.route("GET", "/v1/models", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", "{}"); });
  failing.route("GET", "/v1/models", [](const fakes::Request&, fakes::Conn& c) { c.respond(503, "text/plain", "x"); });
  EXPECT_TRUE(gateway_reachable(port_of(ok)));
  EXPECT_FALSE(gateway_reachable(port_of(failing)));
  EXPECT_FALSE(gateway_reachable(testing::closed_port()));
}

TEST(ChatRelay, BodyAndAnswers) {
  // Without a limit max_tokens becomes 4096, while an explicit 16 is kept. The JSON members come
  // out in ascending key order, which makes comparing text possible.
  EXPECT_EQ(chat_request_body("velthorne/auto", {{"user", "hi"}, {"assistant", "yo"}}, std::nullopt),
            R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"},{"content":"yo","role":"assistant"}],)"
            R"("model":"velthorne/auto"})");
  EXPECT_EQ(chat_request_body("m", {}, 16), R"({"max_tokens":16,"messages":[],"model":"m"})");

  struct Case {
    std::string name;
    int status;
    std::string body;
    bool ok;
    std::string expect;  // the answer's dump, or the error's beginning
  };
  const std::vector<Case> cases = {
      {"answer as it came", 200, R"({"choices":[],"model":"x","velthorne":{"peer":"p"}})", true,
       R"({"choices":[],"model":"x","velthorne":{"peer":"p"}})"},
      {"status error: the body is not passed on", 504, R"({"error":{"message":"upstream timed out"}})", false,
       "gateway: HTTP status 504 for url (http://127.0.0.1:"},
      {"not json: the reader's message alone", 200, "not json", false, "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that the request count below starts at zero.
    fakes::Server gw;
    gw.route("POST", "/v1/chat/completions", [&](const fakes::Request&, fakes::Conn& conn) {
      conn.respond(c.status, "application/json", c.body);
    });
    auto r = gateway_chat_request(port_of(gw), chat_request_body("m", {{"user", "q"}}, std::nullopt));
    // ASSERT, because the lines after it read either the value or the error, and the wrong one
    // must not be touched.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->dump(), c.expect) << c.name;
    } else {
      EXPECT_EQ(r.error().rfind(c.expect, 0), 0u) << c.name << ": " << r.error();
      EXPECT_EQ(r.error().find("upstream timed out"), std::string::npos) << c.name;
    }
    // One request even after the 504: the relay does not retry.
    ASSERT_EQ(gw.requests().size(), 1u);
    EXPECT_EQ(gw.requests()[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(gw.requests()[0].headers.count("authorization"), 0u);
  }
  auto down = gateway_chat_request(testing::closed_port(), "{}");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().rfind("gateway: ", 0), 0u);
}

// Every answer has status 200, so the verdict comes from the body. An `error` member means failure
// even when it is null; its message is used if it is a string, even an empty one, and otherwise
// the text is "gateway error". Without an error the model name is returned, or "ok" when there is
// none, as with the array, which has no members.
TEST(ConnectorTest, JudgesTheAnswer) {
  const nlohmann::json body = {{"model", "velthorne/auto"},
                               {"max_tokens", 1},
                               {"messages", {{{"role", "user"}, {"content", "ping"}}}}};
  struct Case {
    int status;
    std::string answer;
    bool ok;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {200, R"({"model":"qwen2.5:7b","choices":[]})", true, "qwen2.5:7b"},
      {200, R"({"choices":[]})", true, "ok"},
      {200, R"([1,2])", true, "ok"},
      {200, R"({"error":null})", false, "gateway error"},
      {200, R"({"error":{"message":"no providers for velthorne/auto"}})", false, "no providers for velthorne/auto"},
      {200, R"({"error":{"message":""}})", false, ""},
      {200, R"({"error":{"message":5}})", false, "gateway error"},
  };
  for (const auto& c : cases) {
    fakes::Server gw;
    gw.route("POST", "/v1/chat/completions", [&](const fakes::Request&, fakes::Conn& conn) {
      conn.respond(c.status, "application/json", c.answer);
    });
    auto r = run_connector_test(port_of(gw), body);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *r : r.error(), c.expect) << c.answer;
    // Compact, members in ascending key order.
    EXPECT_EQ(gw.requests()[0].body,
              R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"velthorne/auto"})");
  }
  // Kept in a variable because the expected error names the same port.
  const std::uint16_t port = testing::closed_port();
  auto down = run_connector_test(port, body);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().rfind("gateway unreachable on :" + std::to_string(port) +
                                   " — is Velthorne sharing/serving? (engine http error: ",
                               0),
            0u)
      << down.error();
}

TEST(WebSearch, RequestAndResults) {
  fakes::Server svc;
  std::string answer;
  // `answer` is captured by reference, so each assignment below changes what the next search
  // receives.
  svc.route("GET", "/search", [&](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", answer); });
  // Spaces around the address and slashes at its end have to go: the request below still arrives
  // at /search with a single slash.
  const std::string base = "  " + svc.url() + "//  ";

  // Seven entries, of which the first five are kept. A member of the wrong type, or an entry that
  // is no object, gives empty strings instead of being dropped, so 7 still takes up a place.
  answer = R"({"results":[{"title":"T","url":"U","content":"C"},{"title":5},7,{"url":"u2","content":"c2"},
      {"title":"4"},{"title":"5"},{"title":"6"}]})";
  auto r = search_web("hello world é-._~/", base);
  ASSERT_TRUE(r) << r.error();
  // The é is escaped as its two UTF-8 bytes, C3 A9. A space becomes %20 and a slash %2F, while - .
  // _ ~ stay as they are.
  EXPECT_EQ(svc.requests().back().target, "/search?q=hello%20world%20%C3%A9-._~%2F&format=json");
  EXPECT_EQ(to_json(*r).dump(),
            R"([{"title":"T","url":"U","snippet":"C"},{"title":"","url":"","snippet":""},)"
            R"({"title":"","url":"","snippet":""},{"title":"","url":"u2","snippet":"c2"},)"
            R"({"title":"4","url":"","snippet":""}])");

  // Valid JSON without a `results` array is an empty success; only text that doesn't parse is an
  // error.
  for (const char* doc : {R"([{"title":"x"}])", R"({"results":{}})", R"({})"}) {
    answer = doc;
    auto empty = search_web("q", base);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty()) << doc;
  }
  answer = "<html>";
  auto bad = search_web("q", base);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("search parse: [json.exception.parse_error", 0), 0u) << bad.error();

  // Remembered to show that a blank address is turned down before any request goes out.
  const std::size_t asked = svc.requests().size();
  auto blank = search_web("q", " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "no search endpoint configured (Settings → Search URL)");
  EXPECT_EQ(svc.requests().size(), asked);

  auto down = search_web("q", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().rfind("search: ", 0), 0u);
}

}  // namespace
}  // namespace desktop
