/*
 * Builds and sends the desktop's blocking HTTP requests to the gateway on loopback and to a
 * configured search service, and turns the answers into values or error texts. The chat body is
 * built apart from its sending, so a caller passes the text from chat_request_body to
 * gateway_chat_request, which returns the parsed answer without judging it. The connector test
 * posts to the same path but reduces the answer to a model name or an error. Answers read as JSON
 * pass through one parser, so a malformed one becomes an error result and not an exception.
 */
#include "desktop/core/gateway_client.hpp"

#include "agent/src/adapter/http.hpp"
#include "agent/src/adapters/text_util.hpp"

namespace desktop {
namespace {

// The parsed answer, or the JSON reader's message.
base::Result<nlohmann::json, std::string> parse_answer(const std::string& text) {
  // parse throws on malformed text; catching the library's base exception here keeps callers on
  // the Result path.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::err(std::string(e.what()));
  }
}

}  // namespace

std::string gateway_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool gateway_reachable(std::uint16_t port) {
  auto client = agent::build_http_client(5);
  return client && agent::http_get_text(*client, gateway_base_url(port) + "/v1/models").has_value();
}

std::string chat_request_body(const std::string& model, const std::vector<ChatTurn>& messages,
                              std::optional<std::uint64_t> max_tokens) {
  nlohmann::ordered_json turns = nlohmann::ordered_json::array();
  // The turns keep the caller's order. Each becomes an object and not a pair of arrays, because
  // both of its entries start with a string key.
  for (const auto& m : messages) turns.push_back({{"content", m.content}, {"role", m.role}});
  nlohmann::ordered_json body;
  body["max_tokens"] = max_tokens.value_or(4096);
  body["messages"] = std::move(turns);
  body["model"] = model;
  return body.dump();
}

base::Result<nlohmann::json, std::string> gateway_chat_request(std::uint16_t port, const std::string& body) {
  auto client = agent::build_http_client(5);
  if (!client) return base::err(client.error().text);
  auto answer = agent::http_post_json_text(*client, gateway_base_url(port) + "/v1/chat/completions", body);
  if (!answer) return base::err("gateway: " + answer.error().text);
  return parse_answer(*answer);
}

base::Result<std::string, std::string> run_connector_test(std::uint16_t port, const nlohmann::json& body) {
  auto client = agent::build_http_client(5);
  if (!client) return base::err(client.error().to_string());
  auto answer = agent::http_post_json_text(*client, gateway_base_url(port) + "/v1/chat/completions", body.dump());
  if (!answer) {
    return base::err("gateway unreachable on :" + std::to_string(port) + " — is Velthorne sharing/serving? (" +
                     answer.error().to_string() + ")");
  }
  auto doc = VEL_TRY(parse_answer(*answer));
  if (doc.is_object()) {
    // An error member is looked for before the model, so an answer holding both counts as failed.
    // With {"error": {"message": "busy"}} the result is the error "busy"; with {"error": "busy"}
    // it is "gateway error".
    if (auto e = doc.find("error"); e != doc.end()) {
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return base::err(m->get<std::string>());
      }
      return base::err(std::string("gateway error"));
    }
    if (auto m = doc.find("model"); m != doc.end() && m->is_string()) return m->get<std::string>();
  }
  return std::string("ok");
}

base::Result<std::vector<SearchResult>, std::string> search_web(const std::string& query,
                                                                const std::string& search_url) {
  std::string base = std::string(agent::trim_unicode(search_url));
  if (base.empty()) return base::err(std::string("no search endpoint configured (Settings → Search URL)"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = agent::build_http_client(5);
  if (!client) return base::err(client.error().text);
  auto answer = agent::http_get_text(
      *client, base + "/search?q=" + agent::percent_encode_component(query) + "&format=json");
  if (!answer) return base::err("search: " + answer.error().text);
  auto parsed = parse_answer(*answer);
  if (!parsed) return base::err("search parse: " + parsed.error());
  const nlohmann::json& doc = *parsed;
  std::vector<SearchResult> out;
  // Valid JSON without a results array counts as nothing found: the caller gets an empty list, not
  // an error.
  if (!doc.is_object()) return out;
  auto results = doc.find("results");
  if (results == doc.end() || !results->is_array()) return out;
  // A missing or non-string member, or an entry that is no object, gives empty text, so an odd
  // entry still takes one of the five places.
  const auto text_of = [](const nlohmann::json& e, const char* key) {
    if (!e.is_object()) return std::string();
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& e : *results) {
    if (out.size() == 5) break;
    out.push_back(SearchResult{text_of(e, "title"), text_of(e, "url"), text_of(e, "content")});
  }
  return out;
}

nlohmann::ordered_json to_json(const std::vector<SearchResult>& results) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json j;
    j["title"] = r.title;
    j["url"] = r.url;
    j["snippet"] = r.snippet;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace desktop
