// ServeRequest JSON: writer bytes, both reader forms, and malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/src/serve/serve_request.hpp"

namespace agent::serve {
namespace VELTHORNE_UNITY_ID {

// Checks the JSON form of a ServeRequest in both directions: the exact text the writer produces,
// and what the reader accepts as an object or as a positional array. The tests build their input
// by splicing text, with nonce_json making the nonce array and request_json placing it in a
// minimal valid object, so a malformed case usually differs from a good request in one spot.
// Failures are judged by how the message begins and by the position it reports.
std::string nonce_json(int n, int value = 7) {
  std::string s = "[";
  // The element at index 3 carries the chosen value and the others their own index, so
  // nonce_json(16, 256) gives [0,1,2,256,4 and so on up to 15]. One bad element among good ones
  // shows that the elements are range-checked one by one.
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i == 3 ? value : i);
  return s + "]";
}

const std::string kNonce16 = nonce_json(16);

// The extra text goes in right after the nonce, so it has to bring its own leading comma. A
// repeated key passed this way comes after the valid first one, which is what the duplicate cases
// rely on.
std::string request_json(const std::string& extra = "", const std::string& nonce = kNonce16) {
  return R"({"reply_to":"12D3Koo","model_ref":"qwen3:1.7b","messages":[{"role":"user","content":"hi"}],"nonce":)" +
         nonce + extra + "}";
}

TEST(ServeRequestJson, WriterBytes) {
  ServeRequest r;
  r.reply_to = "12D3KooWA";
  r.model_ref = "llama3";
  ChatMessage m;
  m.role = "user";
  // The quote inside the content makes the writer show its escaping.
  m.content = "q\"";
  r.messages = {m};
  // Multiples of 16 reach 240, which still fits a byte and would come out negative if the bytes
  // were written as signed.
  for (std::size_t i = 0; i < 16; ++i) r.nonce[i] = static_cast<std::uint8_t>(i * 16);
  // Fields have a fixed order, and unset optionals are written as null rather than left out. The
  // nonce is an array of decimal numbers, not a string.
  EXPECT_EQ(serve_request_to_json(r),
            R"({"reply_to":"12D3KooWA","model_ref":"llama3","messages":[{"role":"user","content":"q\""}],)"
            R"("max_tokens":null,"temperature":null,"tools":[],"think":null,)"
            R"("nonce":[0,16,32,48,64,80,96,112,128,144,160,176,192,208,224,240],"credential":null})");
  r.max_tokens = 64;
  // Not exact in binary, so the expected 0.7 requires the writer to use the shortest text that
  // reads back as the same double.
  r.temperature = 0.7;
  r.think = false;
  // The type key is given first here but is expected after function below, since nlohmann::json
  // keeps object keys sorted by default.
  r.tools = {nlohmann::json::parse(R"({"type":"function","function":{"name":"f"}})")};
  const std::string s = serve_request_to_json(r);
  EXPECT_NE(s.find(R"("max_tokens":64,"temperature":0.7,"tools":[{"function":{"name":"f"},"type":"function"}],"think":false,)"),
            std::string::npos)
      << s;
  auto back = serve_request_from_json(s);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, r);
}

TEST(ServeRequestJson, NonFiniteTemperatureIsNull) {
  ServeRequest r;
  // JSON has no notation for NaN or infinity, so writing them as numbers would make the whole
  // request unreadable. Such a temperature therefore reads back as unset.
  r.temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(serve_request_to_json(r).find("\"temperature\":null"), std::string::npos);
  r.temperature = -std::numeric_limits<double>::infinity();
  EXPECT_NE(serve_request_to_json(r).find("\"temperature\":null"), std::string::npos);
}

TEST(ServeRequestJson, CredentialRoundTrip) {
  protocol::MembershipCredential c;
  c.schema_version = 2;
  c.swarm_public_key = std::string(64, 'a');
  c.member_public_key = std::string(64, 'b');
  c.member_velthorne_peer_id = "0123456789abcdef";
  c.swarm_label = "team";
  c.issued_at = 1;
  c.expires_at = 2;
  c.capabilities = 3;
  c.signature = "sig";
  ServeRequest r;
  r.reply_to = "p";
  r.model_ref = "m";
  // Only this field is compared after the round trip; the two set above it merely name the
  // request.
  r.credential = c;
  auto back = serve_request_from_json(serve_request_to_json(r));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->credential, r.credential);
}

TEST(ServeRequestJson, ObjectDefaultsAndUnknownKeys) {
  // The unknown key holds nested arrays and an object, so the reader has to skip a whole value and
  // find the next key correctly. A null think must end up the same as an absent one.
  auto r = serve_request_from_json(request_json(R"(,"zzz":{"deep":[1,[2,{"x":null}]]},"think":null)"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->tools.empty());
  EXPECT_FALSE(r->max_tokens || r->temperature || r->think || r->credential);
  // 7 is the default that nonce_json puts at index 3, where the plain sequence would have 3.
  EXPECT_EQ(r->nonce[3], 7);
  EXPECT_EQ(r->messages.size(), 1u);
  // Written back with an empty tools array.
  EXPECT_NE(serve_request_to_json(*r).find("\"tools\":[]"), std::string::npos);
}

TEST(ServeRequestJson, PositionalForm) {
  // The nine values follow the writer's field order: reply_to, model_ref, messages, max_tokens,
  // temperature, tools, think, nonce, credential. There are no names to match, so moving a field
  // would change this form.
  const std::string arr = R"(["p","m",[{"role":"user","content":"x"}],5,0.5,[{"a":1}],true,)" + kNonce16 + ",null]";
  auto r = serve_request_from_json(arr);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->max_tokens, std::optional<std::uint32_t>(5));
  EXPECT_EQ(r->think, std::optional<bool>(true));
  EXPECT_EQ(r->tools.size(), 1u);
}

TEST(ServeRequestJson, Malformed) {
  struct Case {
    const char* name;
    std::string text;
    std::string starts;  // the JSON layer's text begins with this
  };
  // With two fields missing, the one earlier in field order is named. A nonce of 15 is a length
  // error, but with 17 the reader stops after 16 and reports the rest as trailing characters.
  // 4294967296 is one more than a u32 can hold. An empty expected text matches whatever the
  // message says, which leaves those rows to the position check.
  const std::vector<Case> cases = {
      {"missing reply_to", R"({"model_ref":"m","messages":[],"nonce":)" + kNonce16 + "}", "missing field `reply_to`"},
      {"missing model_ref first of two", R"({"reply_to":"r","nonce":)" + kNonce16 + "}", "missing field `model_ref`"},
      {"missing messages", R"({"reply_to":"r","model_ref":"m","nonce":)" + kNonce16 + "}", "missing field `messages`"},
      {"missing nonce", R"({"reply_to":"r","model_ref":"m","messages":[]})", "missing field `nonce`"},
      {"duplicate model_ref", request_json(R"(,"model_ref":"x")"), "duplicate field `model_ref`"},
      {"duplicate nonce", request_json(",\"nonce\":" + kNonce16), "duplicate field `nonce`"},
      {"nonce of 15", request_json("", nonce_json(15)), "invalid length 15"},
      {"nonce of 17", request_json("", nonce_json(17)), "trailing characters"},
      {"nonce with 256", request_json("", nonce_json(16, 256)), "invalid value: integer `256`"},
      {"nonce with -1", request_json("", nonce_json(16, -1)), "invalid value: integer `-1`"},
      {"nonce as text", request_json("", "\"abc\""), "invalid type"},
      {"nonce as null", request_json("", "null"), "invalid type"},
      {"max_tokens negative", request_json(R"(,"max_tokens":-1)"), "invalid value"},
      {"max_tokens too big", request_json(R"(,"max_tokens":4294967296)"), "invalid value"},
      {"think as text", request_json(R"(,"think":"yes")"), "invalid type"},
      {"tools not an array", request_json(R"(,"tools":{})"), "invalid type"},
      {"short positional", R"(["p","m",[]])", "invalid length 3, expected struct ServeRequest with 9 elements"},
      {"positional of 8", R"(["p","m",[],null,null,[],null,)" + kNonce16 + "]",
       "invalid length 8, expected struct ServeRequest with 9 elements"},
      {"long positional", R"(["p","m",[],null,null,[],null,)" + kNonce16 + ",null,1]", "trailing characters"},
      {"trailing text", request_json() + " x", "trailing characters"},
      {"not an object", "42", "invalid type"},
      {"empty", "", ""},
      {"bad message", R"({"reply_to":"r","model_ref":"m","messages":[{"content":"x"}],"nonce":)" + kNonce16 + "}",
       "missing field `role`"},
      {"invalid utf-8 in string", "{\"reply_to\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    auto r = serve_request_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message.rfind(c.starts, 0), 0u) << c.name << ": " << r.error().message;
    // The position is required in each row, including those whose wording is left open.
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << c.name << ": " << r.error().message;
  }
}

TEST(ServeRequestJson, DeepNestingIsRefusedNotOverflowed) {
  // The brackets are balanced, so the text is well-formed and its depth is the only reason to
  // refuse it.
  std::string deep = request_json(R"(,"tools":[)" + std::string(200, '[') + std::string(200, ']') + "]");
  auto r = serve_request_from_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos) << r.error().message;
  // Skipped (unknown) values nest freely.
  auto skipped = serve_request_from_json(request_json(R"(,"x":)" + std::string(5000, '[') + std::string(5000, ']')));
  // 5000 levels pass under an unknown key while 200 fail inside tools, so the depth limit must not
  // be applied to values the reader discards.
  EXPECT_TRUE(skipped.has_value());
}

}  // namespace
}  // namespace agent::serve
