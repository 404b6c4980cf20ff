#pragma once
// The embeddings back-end: one POST {base}/v1/embeddings to an
// OpenAI-compatible service, one JSON reply, one result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/http.hpp"
#include "base/json.hpp"

namespace agent {

struct EmbeddingsJob {
  std::string base_url;
  std::string api_key;  // sent only in the authorization header
  std::string model;
  std::vector<std::string> input;
  HttpClientOptions http = api_key_client_options();
};

struct EmbeddingsResult {
  std::vector<std::vector<float>> vectors;  // ordered by the reply's index
  std::uint64_t prompt_tokens = 0;
};

// Blocks the calling thread for the whole exchange.
EngineResult<EmbeddingsResult> embeddings_call(const EmbeddingsJob& job);

namespace embeddings {
std::string request_body(const EmbeddingsJob& job);
struct EmbeddingData {
  std::vector<float> embedding;
  std::uint64_t index = 0;
};
struct Usage {
  std::uint64_t prompt_tokens = 0;
};
struct EmbeddingsResponse {
  std::vector<EmbeddingData> data;
  std::optional<Usage> usage;
  std::optional<nlohmann::json> error;
};
base::json::Res<EmbeddingsResponse> read_response(std::string_view text);
}  // namespace embeddings

}  // namespace agent
