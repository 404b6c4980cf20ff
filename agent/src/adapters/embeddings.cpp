/*
 * Sends texts out for embedding and turns the JSON reply into plain vectors. embeddings_call
 * drives the exchange: request_body writes the JSON, read_response parses the reply through nested
 * field specs, and a reported error is checked before the data is used.
 */
#include "agent/src/adapters/embeddings.hpp"

#include <algorithm>

#include "agent/src/adapter/chat_json.hpp"
#include "agent/src/adapter/detect.hpp"

namespace agent {

namespace json = base::json;
using json::Presence;
using json::Reader;
using json::St;
using json::StructSpec;

namespace embeddings {
namespace {
// Read as a double and then narrowed, so digits beyond float precision are lost; on a read error
// out stays untouched.
St read_f32(Reader& r, float& out) {
  double d = 0;
  if (auto s = json::read_f64(r, d); !s) return s;
  out = static_cast<float>(d);
  return {};
}
St read_data(Reader& r, EmbeddingData& out) {
  static const StructSpec<EmbeddingData> spec{
      "EmbeddingData",
      {{"embedding", Presence::kOptional,
        [](Reader& r, EmbeddingData& d) { return json::read_seq(r, d.embedding, read_f32); }},
       {"index", Presence::kOptional, [](Reader& r, EmbeddingData& d) { return json::read_u64(r, d.index); }}}};
  return json::read_struct(r, spec, out);
}
St read_usage(Reader& r, Usage& out) {
  static const StructSpec<Usage> spec{
      "Usage",
      {{"prompt_tokens", Presence::kOptional, [](Reader& r, Usage& u) { return json::read_u64(r, u.prompt_tokens); }}}};
  return json::read_struct(r, spec, out);
}
}  // namespace

// With each field optional, a reply holding only "error" still parses, and embeddings_call can
// pass on the service's own message.
json::Res<EmbeddingsResponse> read_response(std::string_view text) {
  static const StructSpec<EmbeddingsResponse> spec{
      "EmbeddingsResponse",
      {{"data", Presence::kOptional,
        [](Reader& r, EmbeddingsResponse& e) { return json::read_seq(r, e.data, read_data); }},
       {"usage", Presence::kOptional,
        [](Reader& r, EmbeddingsResponse& e) { return json::read_opt(r, e.usage, read_usage); }},
       {"error", Presence::kOptional,
        [](Reader& r, EmbeddingsResponse& e) { return opt_json_value_from_json(r, e.error); }}}};
  return json::struct_from_json(text, spec);
}

std::string request_body(const EmbeddingsJob& job) {
  nlohmann::json body = nlohmann::json::object();
  body["model"] = job.model;
  body["input"] = job.input;  // always an array, also for one text
  return dump_compact(body);
}
}  // namespace embeddings

EngineResult<EmbeddingsResult> embeddings_call(const EmbeddingsJob& job) {
  auto client = VEL_TRY(build_http_client(job.http));
  // The suffix is stripped first so that a base already ending in /v1 does not lead to
  // /v1/v1/embeddings.
  const std::string url = strip_v1_suffix(job.base_url) + "/v1/embeddings";
  auto text = VEL_TRY(http_post_json_text(client, url, embeddings::request_body(job),
                                          {{"authorization", "Bearer " + job.api_key}}));
  auto reply = embeddings::read_response(text);
  if (!reply) return base::err(EngineError::parse(reply.error().to_string()));
  if (reply->error) return base::err(EngineError::http("embeddings: " + dump_compact(*reply->error)));
  // Indexes 2, 0, 1 come out as 0, 1, 2. The sort is stable because entries without an index all
  // keep 0 and must stay in the order received.
  std::stable_sort(reply->data.begin(), reply->data.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  EmbeddingsResult out;
  for (auto& d : reply->data) out.vectors.push_back(std::move(d.embedding));
  // A reply without usage counts as 0 tokens, not as an error.
  out.prompt_tokens = reply->usage ? reply->usage->prompt_tokens : 0;
  return out;
}

}  // namespace agent
