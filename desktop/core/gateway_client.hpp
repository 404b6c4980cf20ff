#pragma once
// The desktop's HTTP requests to its own gateway child (health, the chat
// page's relay, the connectors' test) and to the web-search service the
// user configured. Each call makes its own connection (5 s to connect) and
// blocks; no state is kept.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace desktop {

// http://127.0.0.1:<port>
std::string gateway_base_url(std::uint16_t port);

// GET /v1/models answered outside 400-599 (30 s in all).
bool gateway_reachable(std::uint16_t port);

struct ChatTurn {
  std::string role;
  std::string content;
};

// The body the chat relay posts: {"max_tokens", "messages": [{content, role}], "model"}
// in that order, 4096 tokens when none is given; no "stream".
std::string chat_request_body(const std::string& model, const std::vector<ChatTurn>& messages,
                              std::optional<std::uint64_t> max_tokens);
// POSTs the body to /v1/chat/completions (120 s in all): the gateway's JSON
// answer as it came; the error "gateway: {}" for a failed exchange or a
// status of 400-599 (its body is not read), or the JSON reader's message
// for an answer that is not JSON.
base::Result<nlohmann::json, std::string> gateway_chat_request(std::uint16_t port, const std::string& body);

// The connectors' Test button: POSTs `body` (compact) to the gateway. The
// model that answered, or "ok"; the error "gateway unreachable on :{} — is
// Velthorne sharing/serving? ({})", the JSON reader's message, the answer's
// error.message or "gateway error".
base::Result<std::string, std::string> run_connector_test(std::uint16_t port, const nlohmann::json& body);

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};
// GET <search_url>/search?q=<query>&format=json: the first five results.
// `search_url` is the setting as stored (trimmed here, trailing "/"
// dropped); blank gives "no search endpoint configured (Settings → Search
// URL)" without a request. Errors "search: {}" and "search parse: {}".
base::Result<std::vector<SearchResult>, std::string> search_web(const std::string& query,
                                                                const std::string& search_url);
// [{title, url, snippet}, ...]
nlohmann::ordered_json to_json(const std::vector<SearchResult>& results);

}  // namespace desktop
