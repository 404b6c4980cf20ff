#pragma once
// ServeRequest: the consumer's request to a provider, sent as JSON after the
// kind byte of a buffered serve (0x10) or a stream open (0x13).
//
// Pure functions over plain values; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/chat_message.hpp"
#include "agent/src/serve/formats.hpp"
#include "base/result.hpp"
#include "protocol/src/credential.hpp"

namespace agent::serve {

struct ServeRequest {
  std::string reply_to;   // the consumer's libp2p peer id
  std::string model_ref;  // the engine's model handle
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::vector<nlohmann::json> tools;  // passed to the engine unchanged
  std::optional<bool> think;
  Nonce nonce{};
  std::optional<protocol::MembershipCredential> credential;
  bool operator==(const ServeRequest&) const = default;
};

// Compact JSON, keys in declaration order; absent optionals and a
// temperature that is not finite are written as null.
std::string serve_request_to_json(const ServeRequest& r);

// Object (any key order, unknown keys skipped) or positional array of the
// nine values. The error is the JSON layer's text, e.g. "missing field
// `nonce` at line 1 column 80" or "invalid length 3, expected struct
// ServeRequest with 9 elements at line 1 column 12".
base::Result<ServeRequest, base::Error> serve_request_from_json(std::string_view text);
inline base::Result<ServeRequest, base::Error> serve_request_from_json(base::BytesView bytes) {
  return serve_request_from_json(base::as_chars(bytes));
}

}  // namespace agent::serve
