// POST /v1/embeddings through the embeddings back-end pointed at a fake
// service: the key rules, the refusals, the service's errors and the answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/gateway_harness.hpp"

namespace VELTHORNE_UNITY_ID {

using nlohmann::json;

struct EmbeddingsRig {
  fakes::Server service;
  std::unique_ptr<fakes::GatewayHarness> gw;
  explicit EmbeddingsRig(std::optional<std::string> operator_key) {
    service.route("POST", "/v1/embeddings", [](const fakes::Request& req, fakes::Conn& c) {
      auto body = json::parse(req.body);
      if (body["model"] == "broken") return c.respond(500, "application/json", "{}");
      c.respond(200, "application/json",
                R"({"data":[{"index":2,"embedding":[3]},{"index":0,"embedding":[1,1e39]},{"index":1,"embedding":[2]}],"usage":{"prompt_tokens":6}})");
    });
    gw = std::make_unique<fakes::GatewayHarness>([&](agent::gateway::GatewayConfig& c) {
      c.embeddings.base_url = service.url() + "/v1/";
      c.embeddings.key = operator_key;
      c.embeddings.models = {"M", "broken"};
      c.aup.deny_terms = {"forbidden"};
    });
  }
  fakes::HttpReply post(const std::string& body, std::vector<std::string> headers = {}) {
    return fakes::http_post(gw->port(), "/v1/embeddings", body, headers);
  }
};

TEST(GatewayEmbeddings, AnswerRenumberedWithUsage) {
  EmbeddingsRig rig("OP");
  auto r = rig.post(R"({"model":"M","input":["a","b","c"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = json::parse(r.body);
  EXPECT_EQ(b["model"], "M");
  EXPECT_EQ(b["data"][0]["index"], 0);
  EXPECT_EQ(b["data"][0]["embedding"][0], 1.0);
  EXPECT_TRUE(b["data"][0]["embedding"][1].is_null());  // not finite as a 32-bit float
  EXPECT_EQ(b["data"][2]["embedding"][0], 3.0);
  EXPECT_EQ(b["usage"], json({{"prompt_tokens", 6}, {"total_tokens", 6}}));
  auto sent = rig.service.requests().back();
  EXPECT_EQ(sent.headers["authorization"], "Bearer OP");
  EXPECT_EQ(json::parse(sent.body)["input"], json({"a", "b", "c"}));
  // The client's own key wins; an unusable one is ignored.
  rig.post(R"({"model":"M","input":"x"})", {"x-provider-api-key: MINE"});
  EXPECT_EQ(rig.service.requests().back().headers["authorization"], "Bearer MINE");
  rig.post(R"({"model":"M","input":"x"})", {"x-provider-api-key: M\xc3\xa9"});
  EXPECT_EQ(rig.service.requests().back().headers["authorization"], "Bearer OP");
}

TEST(GatewayEmbeddings, Refusals) {
  EmbeddingsRig rig(std::nullopt);
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"model":" ","input":"x"})", {}, 400, "missing required field: model"},
      {R"({"model":" M ","input":"x"})", {}, 400, "' M ' is not a configured embeddings model"},
      {R"({"model":"M"})", {}, 400, "no API key available for embeddings model 'M'"},
      {R"({"model":"M","input":[]})", {"x-provider-api-key: k"}, 400, "missing or empty field: input"},
      {R"({"model":"M","input":["forbidden words"]})", {"x-provider-api-key: k"}, 400,
       "request rejected by content policy"},
      {R"({"model":"M","input":null})", {"x-provider-api-key: k"}, 400,
       "Failed to deserialize the JSON body into the target type: input: data did not match any variant of untagged "
       "enum EmbedInput"},
  };
  for (const auto& c : cases) {
    auto r = rig.post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    const std::string msg = json::parse(r.body)["error"]["message"];
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
  }
  EXPECT_EQ(rig.service.count("/v1/embeddings"), 0u);
  auto r = rig.post(R"({"model":"broken","input":"x"})", {"x-provider-api-key: k"});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body)["error"]["type"], "upstream_error");
}

}  // namespace
