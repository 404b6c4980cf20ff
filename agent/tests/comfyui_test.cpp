// The ComfyUI adapter against a fake ComfyUI: checkpoints, templates,
// submit, /history polling and /view.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/src/adapter/detect.hpp"
#include "agent/src/adapters/comfyui.hpp"
#include "agent/tests/fakes/fake_http.hpp"
#include "base/base64.hpp"

namespace VELTHORNE_UNITY_ID {

using agent::EngineError;
using fakes::Conn;
using fakes::Request;

// Limits for a local server: a 1 ms pause between history polls and 2 s for the whole generation.
// Fields not set here keep the adapter's defaults.
agent::ComfyUiLimits fast() {
  agent::ComfyUiLimits l;
  l.poll_pause = std::chrono::milliseconds(1);
  l.deadline = std::chrono::milliseconds(2000);
  return l;
}

// Builds a request whose prompt sits in a single user message, the role the adapter draws its
// image prompt from.
agent::EngineRequest ask(const std::string& model, const std::string& prompt) {
  agent::EngineRequest r;
  r.model = model;
  r.messages.push_back({"user", prompt, std::nullopt, std::nullopt, std::nullopt});
  return r;
}

// The handlers capture this and read the fields when a request arrives, so a test may change
// prompt_id, file or ready_after after construction, as long as it does so before calling chat.
// The atomic member also rules out copying, which would leave the handlers pointing at the old
// object.
struct FakeComfy {
  fakes::Server s;
  std::atomic<int> polls{0};
  // Number of the first poll that finds the record: with 2, poll 1 gets an empty object and poll 2
  // gets the outputs.
  int ready_after = 2;
  // The space and the slash force the adapter to percent-encode the id in the /history path.
  std::string prompt_id = "p 1/x";
  // The video comes first, yet the tests expect the image, so the choice goes by kind of output
  // and not by order. The record names no type, and the file name and subfolder both need
  // encoding.
  std::string outputs = R"({"9":{"videos":[{"filename":"late.mp4"}]},"10":{"images":[{"filename":"a b.PNG","subfolder":"s/1"}]}})";
  std::string file = "PNGDATA";
  FakeComfy() {
    s.route("POST", "/prompt", [this](const Request&, Conn& c) {
      c.respond(200, "application/json", R"({"prompt_id":")" + prompt_id + R"(","number":1})");
    });
    s.route("GET", "/history/*", [this](const Request&, Conn& c) {
      // An empty object with status 200 means the prompt is not finished yet; it is not an error.
      if (++polls < ready_after) return c.respond(200, "application/json", "{}");
      c.respond(200, "application/json", "{\"" + prompt_id + "\":{\"outputs\":" + outputs + "}}");
    });
    s.route("GET", "/view", [this](const Request&, Conn& c) { c.respond(200, "image/png", file); });
  }
  // The adapter only gets the URL of this server, so the FakeComfy must outlive every chat made
  // through it.
  agent::ComfyUiAdapter adapter(std::vector<agent::WorkflowTemplate> t = {}, agent::ComfyUiLimits l = fast()) {
    agent::HttpClientOptions o;
    o.get_timeout = std::chrono::milliseconds(1000);
    return agent::ComfyUiAdapter(s.url(), agent::HttpClient(o), std::move(t), l);
  }
};

TEST(ComfyUi, DefaultGraphGeneration) {
  FakeComfy f;
  auto a = f.adapter();
  std::vector<std::string> pieces;
  auto out = a.chat(ask("sd15.safetensors", "a \"cat\"\n"), [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "![a%20b.PNG](data:image/png;base64," +
                           base::base64_encode(base::as_bytes(std::string_view("PNGDATA"))) + ")");
  // No reply of the fake holds a token count. The built-in graph is booked as 20, while a template
  // brings its own number, 8 in the Templates test.
  EXPECT_EQ(out->output_tokens, 20u);
  EXPECT_EQ(out->metrics.eval_count, 20u);
  EXPECT_TRUE(out->tool_calls.empty());

  auto reqs = f.s.requests();
  // Both pointers refer to elements of reqs, which stays unchanged until the test ends.
  const Request* submit = nullptr;
  const Request* view = nullptr;
  bool history_encoded = false;
  for (const auto& r : reqs) {
    if (r.target == "/prompt") submit = &r;
    if (r.target.starts_with("/view")) view = &r;
    if (r.target == "/history/p%201%2Fx") history_encoded = true;
  }
  ASSERT_TRUE(submit && view);
  EXPECT_TRUE(history_encoded);
  // type=output is filled in by the adapter, as the history record gives none. The slash in s/1
  // must become %2F to stay inside its query value.
  EXPECT_EQ(view->target, "/view?filename=a%20b.PNG&subfolder=s%2F1&type=output");
  // The seed is a hash of the prompt, so the same prompt gives the same graph and the submitted
  // body can be compared byte for byte.
  auto seed = agent::comfyui::fnv1a64("a \"cat\"\n");
  std::string expect_graph = agent::comfyui::default_workflow("sd15.safetensors", "a \"cat\"\n", seed).dump();
  EXPECT_EQ(submit->body, R"({"client_id":"velthorne","prompt":)" + expect_graph + "}");
  // The value must go out as a float, 7.0, and not be shortened to 7.
  EXPECT_NE(submit->body.find(R"("cfg":7.0)"), std::string::npos);
  EXPECT_NE(agent::comfyui::fnv1a64("x"), agent::comfyui::fnv1a64(" x"));
}

// The fake has no /object_info route, so the model list here can only come from the configured
// templates.
TEST(ComfyUi, Templates) {
  FakeComfy f;
  // One placeholder of each sort: a seed that fills its whole string, a seed inside a longer
  // string, a prompt that needs JSON escaping and an unset negative prompt.
  std::vector<agent::WorkflowTemplate> t{
      {"wf", R"({"1":{"inputs":{"seed":"%seed%","bare":"x%seed%","text":"%prompt%","neg":"%negative%"}}})", 8}};
  auto a = f.adapter(t);
  auto models = a.list_models();
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].canonical_id, "wf");
  EXPECT_EQ((*models)[0].family, "comfyui-workflow");

  auto out = a.chat(ask("wf", "say \"hi\"\nnow"), [](std::string_view) {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->output_tokens, 8u);
  std::string body;
  for (const auto& r : f.s.requests())
    if (r.target == "/prompt") body = r.body;
  auto seed = agent::comfyui::fnv1a64("say \"hi\"\nnow");
  // The quotes around the placeholder go with it, so the seed arrives as a JSON number and not as
  // a string.
  EXPECT_NE(body.find("\"seed\":" + std::to_string(seed)), std::string::npos) << body;
  // A seed placeholder that is only part of a string is left as it stands.
  EXPECT_NE(body.find(R"("bare":"x%seed%")"), std::string::npos);
  EXPECT_NE(body.find(R"("text":"say \"hi\"\nnow")"), std::string::npos);
  EXPECT_NE(body.find(R"("neg":"")"), std::string::npos);

  // Once templates are configured, an unknown model is an error; the built-in graph is no
  // fallback.
  auto missing = a.chat(ask("sd15", "x"), [](std::string_view) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "engine http error: no workflow template for model 'sd15'");

  // Without quotes the seed placeholder is not replaced, so the text is no valid JSON. This shows
  // up in chat, not when the adapter is built.
  std::vector<agent::WorkflowTemplate> broken{{"wf", R"({"1":%seed%})", 20}};
  auto b = f.adapter(broken).chat(ask("wf", "x"), [](std::string_view) {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, EngineError::Kind::Parse);
  // rfind with position 0 tests for a prefix; the parser's own words after it are left open.
  EXPECT_EQ(b.error().text.rfind("workflow invalid after injection: ", 0), 0u);
}

TEST(ComfyUi, PromptChecksAndFailures) {
  FakeComfy f;
  auto a = f.adapter();
  agent::EngineRequest none;
  none.model = "m";
  // A system message alone does not count as an image prompt.
  none.messages.push_back({"system", "draw", std::nullopt, std::nullopt, std::nullopt});
  for (const auto& req : {ask("m", "   "), none}) {
    auto r = a.chat(req, [](std::string_view) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "empty image prompt");
  }
  // Both requests are refused before anything is sent.
  EXPECT_EQ(f.s.requests().size(), 0u);

  fakes::Server s;
  s.route("POST", "/prompt", [](const Request&, Conn& c) { c.respond(200, "application/json", R"({"x":[1]})"); });
  auto r2 = agent::ComfyUiAdapter(s.url(), agent::HttpClient({}), {}, fast()).chat(ask("m", "x"), [](std::string_view) {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text, R"(no prompt_id in /prompt response: {"x":[1]})");

  // A record that never gets an output: the deadline.
  FakeComfy never;
  // With 1 ms pauses, 50 ms can never reach this many polls, so only the deadline can end the
  // wait.
  never.ready_after = 1 << 30;
  auto l = fast();
  l.deadline = std::chrono::milliseconds(50);
  auto t = never.adapter({}, l).chat(ask("m", "x"), [](std::string_view) {});
  ASSERT_FALSE(t);
  // The 50 ms limit is printed in whole seconds, hence 0s. The id appears here unencoded.
  EXPECT_EQ(t.error().text.rfind("comfyui generation timed out after 0s (prompt p 1/x)", 0), 0u) << t.error().text;

  // An output above the cap.
  FakeComfy big;
  big.file = std::string(5000, 'x');
  auto lc = fast();
  lc.max_output_bytes = 1000;
  auto c = big.adapter({}, lc).chat(ask("m", "x"), [](std::string_view) {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "comfyui output too large");
}

TEST(ComfyUi, HistoryFailuresInARow) {
  // Nine errors in a row are survived and the tenth ends the request. In the second run the fake
  // would answer properly on poll 11, so the failure shows that the adapter stopped asking.
  for (int failures : {9, 10}) {
    SCOPED_TRACE(failures);
    fakes::Server s;
    std::atomic<int> n{0};
    s.route("POST", "/prompt", [](const Request&, Conn& c) { c.respond(200, "application/json", R"({"prompt_id":"p"})"); });
    s.route("GET", "/history/*", [&](const Request&, Conn& c) {
      if (++n <= failures) return c.respond(500, "text/plain", "down");
      c.respond(200, "application/json", R"({"p":{"outputs":{"1":{"audio":[{"filename":"s.flac"}]}}}})");
    });
    s.route("GET", "/view", [](const Request&, Conn& c) { c.respond(200, "audio/flac", "F"); });
    std::string reply;
    auto out = agent::ComfyUiAdapter(s.url(), agent::HttpClient({}), {}, fast())
                   .chat(ask("m", "x"), [&](std::string_view p) { reply = p; });
    if (failures == 9) {
      ASSERT_TRUE(out) << out.error().to_string();
      // Audio becomes a plain link, without the exclamation mark that images get. Rg== is the
      // single byte F in base64.
      EXPECT_EQ(reply, "[s.flac](data:audio/flac;base64,Rg==)");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text.rfind("comfyui /history unreachable (10 consecutive errors, last: engine http error: ", 0),
                0u)
          << out.error().text;
    }
  }
}

TEST(ComfyUi, CheckpointListAndMediaTypes) {
  fakes::Server s;
  s.route("GET", "/object_info/CheckpointLoaderSimple", [](const Request&, Conn& c) {
    c.respond(200, "application/json",
              R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["a.safetensors",5,"b.ckpt"],{}]}}}})");
  });
  // The trailing slash checks that a base URL written this way still reaches the route.
  auto a = agent::comfyui_adapter_new(s.url() + "/", agent::HttpClient({}));
  auto models = a->list_models();
  ASSERT_TRUE(models);
  // The number 5 in the list is skipped because it is not a string, which leaves two names.
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[1].name, "b.ckpt");
  EXPECT_EQ((*models)[1].family, "stable-diffusion");

  fakes::Server bad;
  bad.route("GET", "/object_info/CheckpointLoaderSimple",
            [](const Request&, Conn& c) { c.respond(200, "application/json", R"({"CheckpointLoaderSimple":{}})"); });
  // Valid JSON of the wrong shape must give an error, not an empty model list.
  auto b = agent::ComfyUiAdapter(bad.url(), agent::HttpClient({})).list_models();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "no ckpt_name list in object_info");

  using agent::comfyui::media_type_for_extension;
  EXPECT_EQ(media_type_for_extension("x.PNG"), "image/png");
  EXPECT_EQ(media_type_for_extension("x.mkv"), "video/x-matroska");
  EXPECT_EQ(media_type_for_extension("noext"), "application/octet-stream");
  // Only the part after the last dot counts, and its case does not matter.
  EXPECT_EQ(media_type_for_extension("a.tar.JPEG"), "image/jpeg");
}

}  // namespace
