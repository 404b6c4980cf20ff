// POST /v1/embeddings through the embeddings back-end pointed at a fake
// service: the key rules, the refusals, the service's errors and the answer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agent/tests/fakes/fake_http.hpp"
#include "base/base64.hpp"
#include "agent/tests/fakes/gateway_harness.hpp"

namespace VELTHORNE_UNITY_ID {

using nlohmann::json;

// Members are destroyed in reverse order, so the gateway goes before the service its back-end
// points at. Keep the service declared first.
struct EmbeddingsRig {
  fakes::Server service;
  std::unique_ptr<fakes::GatewayHarness> gw;
  explicit EmbeddingsRig(std::optional<std::string> operator_key) {
    service.route("POST", "/v1/embeddings", [](const fakes::Request& req, fakes::Conn& c) {
      auto body = json::parse(req.body);
      if (body["model"] == "broken") return c.respond(500, "application/json", "{}");
      if (body["model"] == "refusing") {
        // A 200 that carries an error member: the status alone does not tell the back-end that the
        // call failed.
        return c.respond(200, "application/json", R"({"error":{"message":"bad key"},"data":[]})");
      }
      // The rows come out of order (2, 0, 1), 1e39 is beyond the largest 32-bit float of about
      // 3.4e38, and usage has no total. The tests rely on all three.
      c.respond(200, "application/json",
                R"({"data":[{"index":2,"embedding":[3]},{"index":0,"embedding":[1,1e39]},{"index":1,"embedding":[2]}],"usage":{"prompt_tokens":6}})");
    });
    gw = std::make_unique<fakes::GatewayHarness>([&](agent::gateway::GatewayConfig& c) {
      // The trailing slash is deliberate input: the route above matches only if the back-end joins
      // the path without doubling it.
      c.embeddings.base_url = service.url() + "/v1/";
      c.embeddings.key = operator_key;
      c.embeddings.models = {"M", "broken", "refusing"};
      // A listed term is enough to refuse a request whose input contains it, as the "forbidden
      // words" row shows.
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
  // Rows are put in index order: the one the service sent second, with index 0, comes first, and
  // the one with the value 3 comes last.
  EXPECT_EQ(b["data"][0]["index"], 0);
  EXPECT_EQ(b["data"][0]["embedding"][0], 1.0);
  EXPECT_TRUE(b["data"][0]["embedding"][1].is_null());  // not finite as a 32-bit float
  EXPECT_EQ(b["data"][2]["embedding"][0], 3.0);
  // The service gave only prompt_tokens; the total is filled in from it.
  EXPECT_EQ(b["usage"], json({{"prompt_tokens", 6}, {"total_tokens", 6}}));
  auto sent = rig.service.requests().back();
  EXPECT_EQ(sent.headers["authorization"], "Bearer OP");
  EXPECT_EQ(json::parse(sent.body)["input"], json({"a", "b", "c"}));
  // The client's own key wins; an unusable one is ignored.
  rig.post(R"({"model":"M","input":"x"})", {"x-provider-api-key: MINE"});
  EXPECT_EQ(rig.service.requests().back().headers["authorization"], "Bearer MINE");
  // The last two bytes are a UTF-8 letter outside ASCII, so this key cannot be used and the
  // operator's key goes out instead.
  rig.post(R"({"model":"M","input":"x"})", {"x-provider-api-key: M\xc3\xa9"});
  EXPECT_EQ(rig.service.requests().back().headers["authorization"], "Bearer OP");
}

TEST(GatewayEmbeddings, Refusals) {
  // Without an operator key, a request can succeed only with a key of its own.
  EmbeddingsRig rig(std::nullopt);
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string message;
  };
  // The rows also pin the order of the checks. The third body lacks its input too, yet the answer
  // is about the key, so the key is checked first. Model names are not trimmed for the lookup: " M
  // " is not M, while a blank name counts as missing.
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
    // Finding the text at position 0 makes this a prefix test, so a longer message still passes.
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
  }
  // Each refusal above is decided in the gateway; the service has not been called once.
  EXPECT_EQ(rig.service.count("/v1/embeddings"), 0u);
  // Service failures: every message begins "embeddings: ", the service's
  // own error member as the back-end wrote it.
  auto r = rig.post(R"({"model":"broken","input":"x"})", {"x-provider-api-key: k"});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body)["error"]["type"], "upstream_error");
  const std::string broken = json::parse(r.body)["error"]["message"];
  EXPECT_EQ(broken.rfind("embeddings: engine http error: ", 0), 0u) << broken;
  r = rig.post(R"({"model":"refusing","input":"x"})", {"x-provider-api-key: k"});
  EXPECT_EQ(r.status, 502);
  // The error member is passed on as JSON text behind the prefix, not reduced to its message.
  EXPECT_EQ(json::parse(r.body)["error"]["message"], R"(embeddings: {"message":"bad key"})");
}

// Float32 little-endian bytes back to floats.
std::vector<float> floats_of_base64(const std::string& text) {
  auto bytes = base::base64_decode(text);
  EXPECT_TRUE(bytes) << text;
  std::vector<float> out;
  // The EXPECT above does not leave the function, so a failed decode or a partial float returns an
  // empty list here and the caller's comparison fails.
  if (!bytes || bytes->size() % 4 != 0) return out;
  for (std::size_t i = 0; i < bytes->size(); i += 4) {
    std::uint32_t bits = 0;
    // Goes from the highest byte down, so 00 00 80 3f builds 0x3f800000, which is 1.0f, whatever
    // the byte order of the machine.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | (*bytes)[i + static_cast<std::size_t>(b)];
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

// The answer is in the encoding the client asked for; the service is asked
// for its default (floats) whatever the client asked.
TEST(GatewayEmbeddings, EncodingFormats) {
  EmbeddingsRig rig("OP");
  const float inf = std::numeric_limits<float>::infinity();
  // In index order, with 1e39 already turned into infinity by the narrowing to 32 bits.
  const std::vector<std::vector<float>> expected = {{1.0f, inf}, {2.0f}, {3.0f}};
  struct Case {
    std::string extra;  // members added to the body
    bool base64;
  };
  const std::vector<Case> cases = {{"", false}, {R"(,"encoding_format":"float")", false},
                                   {R"(,"encoding_format":null)", false}, {R"(,"encoding_format":"base64")", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The extra members are spliced in just before the closing brace, so each must begin with its
    // own comma.
    auto r = rig.post(R"({"model":"M","input":["a","b","c"])" + c.extra + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = json::parse(r.body)["data"];
    ASSERT_EQ(data.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& e = data[i]["embedding"];
      if (c.base64) {
        ASSERT_TRUE(e.is_string()) << e;
        // Infinity compares equal to itself, so the non-finite value needs no special case in this
        // branch.
        EXPECT_EQ(floats_of_base64(e), expected[i]);
      } else {
        ASSERT_TRUE(e.is_array()) << e;
        ASSERT_EQ(e.size(), expected[i].size());
        for (std::size_t k = 0; k < e.size(); ++k) {
          if (std::isfinite(expected[i][k])) {
            EXPECT_EQ(e[k].get<double>(), expected[i][k]);
          } else {
            EXPECT_TRUE(e[k].is_null());
          }
        }
      }
    }
    const auto sent = json::parse(rig.service.requests().back().body);
    EXPECT_FALSE(sent.contains("encoding_format")) << sent;
  }
  // Taken before the refusals, so the last check proves that none of them reached the service.
  const auto before = rig.service.count("/v1/embeddings");
  struct Refusal {
    std::string format;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {R"("int8")", R"(invalid value for encoding_format: 'int8' (expected "float" or "base64"))"},
      {R"("BASE64")", R"(invalid value for encoding_format: 'BASE64' (expected "float" or "base64"))"},
      {"1", "Failed to deserialize the JSON body into the target type: encoding_format: invalid type"},
  };
  for (const auto& c : refusals) {
    auto r = rig.post(R"({"model":"M","input":"x","encoding_format":)" + c.format + "}");
    EXPECT_EQ(r.status, 400) << c.format;
    const std::string msg = json::parse(r.body)["error"]["message"];
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    EXPECT_EQ(json::parse(r.body)["error"]["type"], "invalid_request_error");
  }
  EXPECT_EQ(rig.service.count("/v1/embeddings"), before);
}

}  // namespace
