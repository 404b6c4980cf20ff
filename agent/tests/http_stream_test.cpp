// The HTTP helpers and the line reader against a local fake server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "agent/src/adapter/http.hpp"
#include "agent/tests/fakes/fake_http.hpp"

namespace VELTHORNE_UNITY_ID {

using agent::EngineError;

// Builds a fresh client on each call. The 400 ms limits keep the tests with a stalling server
// short; `follow` is the only setting that callers vary.
agent::HttpClient quick_client(bool follow = true) {
  agent::HttpClientOptions o;
  o.connect_timeout = std::chrono::milliseconds(1000);
  o.get_timeout = o.post_timeout = o.stream_timeout = std::chrono::milliseconds(400);
  o.follow_redirects = follow;
  return *agent::build_http_client(o);
}

// Streams `path` and collects the lines; the call's error, if any, in `err`.
std::vector<std::string> drain(const agent::HttpClient& client, const std::string& url, EngineError* err = nullptr) {
  std::vector<std::string> lines;
  auto s = agent::http_post_stream(client, url, "{}", {}, [&](std::string_view l) -> agent::EngineResult<agent::LineStep> {
    // Copies the characters out of the view, so the collected lines stay valid after the callback
    // returns.
    lines.emplace_back(l);
    return agent::LineStep::kMore;
  });
  // `err` is written only when the call failed. A caller that presets it can thus tell an
  // unexpected success from a failure.
  if (!s && err) *err = s.error();
  // Without `err` the caller expects success, so a failure is recorded here. It does not end the
  // test, and the partial lines are still returned.
  if (!s && !err) ADD_FAILURE() << s.error().to_string();
  return lines;
}

TEST(HttpHelpers, StatusesAndTransportErrors) {
  fakes::Server s;
  s.route("GET", "/ok", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "text/plain", "hello"); });
  s.route("GET", "/missing", [](const fakes::Request&, fakes::Conn& c) { c.respond(404, "text/plain", "nope"); });
  s.route("POST", "/boom", [](const fakes::Request&, fakes::Conn& c) { c.respond(500, "text/plain", "oops"); });
  s.route("GET", "/stall", [](const fakes::Request&, fakes::Conn& c) { c.stall(); });
  auto client = quick_client();

  auto ok = agent::http_get_text(client, s.url() + "/ok");
  // ASSERT rather than EXPECT, because the next check dereferences the result and must not run on
  // an error.
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, "hello");

  auto missing = agent::http_get_text(client, s.url() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Http);
  EXPECT_NE(missing.error().text.find("404"), std::string::npos) << missing.error().text;
  // `rfind(prefix, 0)` can match only at position 0, so this is a starts-with check on the printed
  // form. The bare `text` is checked separately above.
  EXPECT_EQ(missing.error().to_string().rfind("engine http error: ", 0), 0u);

  auto boom = agent::http_post_json_text(client, s.url() + "/boom", "{}");
  ASSERT_FALSE(boom);
  EXPECT_NE(boom.error().text.find("500"), std::string::npos);

  // The route sends no response, so the client's 400 ms GET limit has to end the call. A timeout
  // is reported under the same kind as a bad status.
  auto stall = agent::http_get_text(client, s.url() + "/stall");
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.error().kind, EngineError::Kind::Http);

  // A port nobody listens on: refused at once.
  fakes::Server gone;
  // The URL is taken while the server still runs, so it names a port that was really in use until
  // `stop()`.
  std::string dead = gone.url();
  gone.stop();
  auto refused = agent::http_get_text(client, dead + "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::Http);
}

TEST(HttpHelpers, PostSendsJsonAndExtraHeaders) {
  fakes::Server s;
  s.route("POST", "/echo", [](const fakes::Request& r, fakes::Conn& c) { c.respond(200, "application/json", r.body); });
  // The route sends the request body back, so one comparison covers both directions: the JSON has
  // to reach the server and return unchanged.
  auto out = agent::http_post_json_text(quick_client(), s.url() + "/echo", R"({"a":1})", {{"x-api-key", "k"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"a":1})");
  // A non-const copy, since `operator[]` on the headers may insert. `at(0)` throws if no request
  // was recorded, instead of reading past the end.
  auto req = s.requests().at(0);
  // The caller passed only `x-api-key`, so the content type has to come from the helper itself.
  // Header names are looked up in lower case.
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.headers["x-api-key"], "k");
}

TEST(HttpHelpers, BytesCap) {
  fakes::Server s;
  s.route("GET", "/big", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/octet-stream", std::string(100000, 'x'));
  });
  auto client = quick_client();
  // Called without a limit, the helper has to return all 100000 bytes. This shows that the failure
  // below comes from the 4096 byte cap and not from the route.
  auto whole = agent::http_get_bytes(client, s.url() + "/big");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 100000u);
  auto capped = agent::http_get_bytes(client, s.url() + "/big", 4096, "too large");
  ASSERT_FALSE(capped);
  // The caller's own message has to come back as the whole error text, with nothing added.
  EXPECT_EQ(capped.error().text, "too large");
}

TEST(HttpHelpers, RedirectsFollowedOnlyWhenAllowed) {
  fakes::Server s;
  s.route("GET", "/old", [&](const fakes::Request&, fakes::Conn& c) {
    // Written by hand to include a Location header. The path is relative, so the client has to
    // resolve it against the server's address.
    c.write("HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  s.route("GET", "/new", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "text/plain", "moved"); });
  auto followed = agent::http_get_text(quick_client(true), s.url() + "/old");
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, "moved");
  auto refused = agent::http_get_text(quick_client(false), s.url() + "/old");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("redirect not followed"), std::string::npos);
  // One hit from the following client and none from the other: the refused redirect must not be
  // requested at all, not merely reported as an error.
  EXPECT_EQ(s.count("/new"), 1u);
}

// Transfers on one thread reuse one handle: nothing of one request (its
// body, headers, redirect policy, a stop half-way) may leak into the next.
TEST(HttpHelpers, NothingCarriesOverToTheNextTransferOnAThread) {
  fakes::Server s;
  s.route("POST", "/echo", [](const fakes::Request& r, fakes::Conn& c) { c.respond(200, "application/json", r.body); });
  s.route("GET", "/plain", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "text/plain", "plain"); });
  s.route("GET", "/old", [&](const fakes::Request&, fakes::Conn& c) {
    c.write("HTTP/1.1 302 Found\r\nLocation: /plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  s.route("POST", "/lines", [](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "text/plain");
    c.chunk("a\nb\nc\n");
    c.end_chunked();
  });
  // The request with a body and an extra header goes first, so anything left behind would show up
  // in the plain GET after it.
  auto post = agent::http_post_json_text(quick_client(), s.url() + "/echo", R"({"a":1})", {{"x-api-key", "k"}});
  ASSERT_TRUE(post) << post.error().to_string();
  auto get = agent::http_get_text(quick_client(), s.url() + "/plain");
  ASSERT_TRUE(get) << get.error().to_string();
  EXPECT_EQ(*get, "plain");
  // A snapshot taken before the later requests: index 0 is the POST, index 1 the GET.
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].headers.count("x-api-key"), 0u);
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].body, "");

  // Followed once, then refused by a client that does not follow.
  ASSERT_TRUE(agent::http_get_text(quick_client(true), s.url() + "/old"));
  // The order matters: a follow setting left over from the request before would let this one
  // succeed.
  auto refused = agent::http_get_text(quick_client(false), s.url() + "/old");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("redirect not followed"), std::string::npos);

  // A stream stopped after its first line, then a whole one.
  int seen = 0;
  // The response holds three lines, but the handler stops at the first. "b" and "c" are left
  // unread and must not appear in the next stream.
  auto stopped = agent::http_post_stream(quick_client(), s.url() + "/lines", "{}", {},
                                         [&](std::string_view) -> agent::EngineResult<agent::LineStep> {
                                           ++seen;
                                           return agent::LineStep::kStop;
                                         });
  // A stop asked for by the handler counts as success, not as an error.
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(drain(quick_client(), s.url() + "/lines"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LineStream, SplitLinesCrlfAndLastLineWithoutNewline) {
  fakes::Server s;
  s.route("POST", "/s", [](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "text/event-stream");
    // The chunk borders fall inside lines on purpose: "tw" + "o" gives "two", the empty line
    // between the two newlines is kept as "", and "thr" + "ee" is handed out at the end of the
    // body without a newline. The CR after "one" is dropped.
    c.chunk("one\r\ntw");
    c.chunk("o\n\nthr");
    c.chunk("ee");
    c.end_chunked();
  });
  EXPECT_EQ(drain(quick_client(), s.url() + "/s"), (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(LineStream, LineArrivesBeforeTheAnswerEnds) {
  fakes::Server s;
  // Atomic because the server's handler and the client's callback run at the same time on
  // different threads: the test thread is inside the stream call while the handler waits.
  std::atomic<bool> seen{false}, gave_up{false};
  s.route("POST", "/s", [&](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "application/x-ndjson");
    c.chunk("first\n");
    // The second line is only sent once the client has handed out the first
    // (the server gives up waiting after 5 s, which fails the test).
    for (int i = 0; i < 1000 && !seen; ++i) c.pause_ms(5);
    // The second line is sent even after giving up, so the client's call can still finish and the
    // test fails on the flag instead of hanging.
    gave_up = !seen;
    c.chunk("second\n");
    c.end_chunked();
  });
  // Default options, because the 400 ms stream limit of `quick_client` is shorter than the
  // server's wait of up to 5 s.
  auto client = *agent::build_http_client(agent::HttpClientOptions{});
  std::vector<std::string> lines;
  auto r = agent::http_post_stream(client, s.url() + "/s", "{}", {}, [&](std::string_view l) -> agent::EngineResult<agent::LineStep> {
    lines.emplace_back(l);
    seen = true;
    return agent::LineStep::kMore;
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  // The list of lines would look right even if "first" had been held back until the end of the
  // response; only this flag shows that it came early.
  EXPECT_FALSE(gave_up);
}

// A listener hears the end of each read on the reading thread, after that
// read's lines and before the next read arrives; outside a read no read is open.
TEST(LineStream, EachReadsEndIsHeardAfterItsLines) {
  fakes::Server s;
  std::atomic<bool> heard{false}, gave_up{false};
  s.route("POST", "/s", [&](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "application/x-ndjson");
    c.chunk("a\nb\n");
    for (int i = 0; i < 1000 && !heard; ++i) c.pause_ms(5);
    gave_up = !heard;
    c.chunk("c\n");
    c.end_chunked();
  });
  struct Listener final : agent::EngineReadListener {
    // A plain vector, filled by both the line callback and `read_ended`. That works because both
    // run on the reading thread; only `heard` is shared with the server's handler.
    std::vector<std::string> events;
    // A pointer, because a local class cannot use the automatic variables of the function around
    // it. It has to be set before the first read ends, since `read_ended` dereferences it.
    std::atomic<bool>* heard = nullptr;
    void read_ended() override {
      events.emplace_back("end");
      *heard = true;
    }
  } listener;
  listener.heard = &heard;
  EXPECT_FALSE(agent::engine_read_open());
  {
    // The inner block limits how long the listening lasts: it covers the whole stream call and is
    // over before the checks below.
    agent::EngineReadListening listening(listener);
    auto client = *agent::build_http_client(agent::HttpClientOptions{});
    auto r = agent::http_post_stream(client, s.url() + "/s", "{}", {}, [&](std::string_view l) -> agent::EngineResult<agent::LineStep> {
      // A line handed out while no read is open gets a suffix, so it no longer equals "a", "b" or
      // "c" and the checks below fail.
      listener.events.emplace_back(std::string(l) + (agent::engine_read_open() ? "" : " (no read open)"));
      return agent::LineStep::kMore;
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  EXPECT_FALSE(agent::engine_read_open());
  // "a" and "b" may arrive in one read or two; "c" only after an end was heard.
  ASSERT_GE(listener.events.size(), 5u);
  EXPECT_EQ(listener.events.front(), "a");
  EXPECT_EQ(listener.events.back(), "end");
  const auto c = std::find(listener.events.begin(), listener.events.end(), "c");
  ASSERT_NE(c, listener.events.end());
  // `std::prev` needs an element before "c", which exists because the first event is "a".
  EXPECT_EQ(*std::prev(c), "end");
  EXPECT_EQ(std::count(listener.events.begin(), listener.events.end(), "b"), 1);
  EXPECT_FALSE(gave_up);
}

TEST(LineStream, HandlerStopsOrFails) {
  // The server sends until the client hangs up.
  fakes::Server s;
  std::atomic<bool> hung_up{false};
  s.route("POST", "/forever", [&](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "text/plain");
    // The count is bounded, so the handler ends even if the client never hangs up. With 1 ms
    // between lines it still runs far longer than the test needs.
    for (int i = 0; i < 100000; ++i) {
      if (!c.chunk("line " + std::to_string(i) + "\n")) {
        hung_up = true;
        return;
      }
      c.pause_ms(1);
    }
  });
  agent::HttpClientOptions o;
  // Well above the time three lines take, so it is the handler's answer that ends the stream and
  // not the timeout.
  o.stream_timeout = std::chrono::milliseconds(5000);
  auto client = *agent::build_http_client(o);
  struct Case {
    const char* name;
    bool fail;
  } cases[] = {{"stop", false}, {"fail", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is shared by both rounds. Without the reset, the "stop" round's value would let the
    // "fail" round pass without any hang-up.
    hung_up = false;
    std::vector<std::string> lines;
    auto r = agent::http_post_stream(client, s.url() + "/forever", "{}", {},
                                     [&](std::string_view l) -> agent::EngineResult<agent::LineStep> {
                                       lines.emplace_back(l);
                                       // The line is stored before the size is checked, so the
                                       // third line is the one that ends the stream and is itself
                                       // part of the result.
                                       if (lines.size() < 3) return agent::LineStep::kMore;
                                       if (c.fail) return base::err(EngineError::parse("bad line"));
                                       return agent::LineStep::kStop;
                                     });
    EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    if (c.fail) {
      ASSERT_FALSE(r);
      // The handler's own error has to come back unchanged, not wrapped as a transport error.
      EXPECT_EQ(r.error(), EngineError::parse("bad line"));
    } else {
      EXPECT_TRUE(r) << r.error().to_string();
    }
    // The transfer was closed: the server notices within its send loop.
    for (int i = 0; i < 500 && !hung_up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Polled for up to 500 × 10 ms = 5 s, since the server sees the closed connection only when
    // one of its later writes fails.
    EXPECT_TRUE(hung_up);
  }
}

TEST(LineStream, StopFailOrBadLineInsideOneRead) {
  // All lines in one write, so they mostly reach the client in one read and
  // go to the handler as one batch: nothing after the line that ends the
  // stream may be handed out.
  fakes::Server s;
  s.route("POST", "/s", [](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "text/plain");
    // `\xc3\xa9` is a valid two-byte UTF-8 character, while `\xff` cannot occur in UTF-8. The bad
    // line comes after "end", so the first two cases must finish without reporting it, even if it
    // is already in the same batch.
    c.chunk("a\r\nb \xc3\xa9\nend\nafter\n\xff\nlast\n");
    c.end_chunked();
  });
  struct Case {
    const char* name;
    int action;  // at "end": 0 go on, 1 stop, 2 fail
    std::vector<std::string> lines;
    // Empty means that the call has to succeed.
    std::optional<EngineError> error;
  } cases[] = {
      {"stop", 1, {"a", "b \xc3\xa9", "end"}, std::nullopt},
      {"fail", 2, {"a", "b \xc3\xa9", "end"}, EngineError::parse("bad line")},
      {"bad utf-8", 0, {"a", "b \xc3\xa9", "end", "after"}, EngineError::http("response body is not valid UTF-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    auto r = agent::http_post_stream_lines(
        quick_client(), s.url() + "/s", "{}", {}, [&](agent::StreamLines& batch) {
          // `each_line` runs the per-line handler over the batch, and its result is returned as
          // the batch handler's own, so a stop or an error reaches the stream call.
          return agent::each_line(batch, [&](std::string_view l) -> agent::EngineResult<agent::LineStep> {
            lines.emplace_back(l);
            // In the UTF-8 case "end" is treated like any other line, so the stream goes on
            // through "after" to the bad bytes.
            if (l != "end" || c.action == 0) return agent::LineStep::kMore;
            if (c.action == 2) return base::err(EngineError::parse("bad line"));
            return agent::LineStep::kStop;
          });
        });
    EXPECT_EQ(lines, c.lines);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().to_string();
    }
  }
}

TEST(LineStream, Failures) {
  fakes::Server s;
  s.route("POST", "/err", [](const fakes::Request&, fakes::Conn& c) { c.respond(503, "text/plain", "busy"); });
  s.route("POST", "/cut", [](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "text/plain");
    // The handler returns without `end_chunked`, so the body is incomplete. "partial" must then be
    // dropped, unlike an unterminated last line in a response that ended properly.
    c.chunk("kept\npartial");
  });
  s.route("POST", "/stall", [](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "text/plain");
    c.chunk("kept\n");
    c.stall();
  });
  s.route("POST", "/huge", [](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "text/plain");
    c.chunk("kept\n");
    // 64 × 1024 = 65536 bytes without a newline, four times the 16 KiB line limit set below.
    for (int i = 0; i < 64; ++i) c.chunk(std::string(1024, 'a'));
    c.end_chunked();
  });
  s.route("POST", "/utf8", [](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "text/plain");
    c.chunk("kept\n\xff\xfe\n");
    c.end_chunked();
  });
  agent::HttpClientOptions o;
  o.stream_timeout = std::chrono::milliseconds(500);
  o.max_line_bytes = 16 * 1024;
  auto client = *agent::build_http_client(o);

  EngineError status;
  // The body of an error response is not handed out as lines: "busy" must not appear.
  EXPECT_EQ(drain(client, s.url() + "/err", &status), std::vector<std::string>{});
  EXPECT_NE(status.text.find("503"), std::string::npos) << status.text;

  for (const char* path : {"/cut", "/stall", "/huge", "/utf8"}) {
    SCOPED_TRACE(path);
    // Preset to values the checks below reject, so a stream that wrongly succeeds, leaving `e`
    // untouched, is caught.
    EngineError e{EngineError::Kind::Parse, "unset"};
    auto lines = drain(client, s.url() + path, &e);
    // A line completed before the failure is still delivered, and nothing after it: neither the
    // cut-off rest, nor the oversized line, nor the invalid bytes.
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});
    EXPECT_EQ(e.kind, EngineError::Kind::Http);
    EXPECT_NE(e.text, "unset");
  }
}

}  // namespace
