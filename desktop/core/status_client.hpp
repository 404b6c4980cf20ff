#pragma once
// Reading the agents' status endpoints: the per-launch bearer token every
// agent child receives, a minimal blocking HTTP/1.1 GET to 127.0.0.1 that
// returns the JSON body, and the merge of the gateway's consumer counters
// into the provider's document.
//
// Thread-safe: the token is made once behind a one-time initialisation;
// requests share nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/ipc.hpp"

namespace desktop {

// 32 lower-case hex digits from the OS random source, made on first use and
// kept only in memory for the life of the process.
const std::string& status_token();

// GET `path` from 127.0.0.1:`port` with the token; the body parsed as JSON,
// or nothing on any failure (connect, write, a read stalled for 3 s, bytes
// that are not UTF-8, no header end, a body that is not JSON). The status
// line is not looked at: an error body is returned like any other.
std::optional<Json> agent_status_get(std::uint16_t port, std::string_view path);

// Copies the gateway's consumer counters (requests_consumed, tokens_consumed,
// consumed_per_model) into `doc`'s transfers and merges both `recent` lists,
// newest first. `gw` is the gateway document's `transfers` (null for none).
// A document without `transfers`, or whose `transfers` is neither an object
// nor null, is left unchanged.
void merge_gateway_transfers(Json& doc, const Json& gw);
// The same on the installer's (key-sorted) JSON values.
void merge_gateway_transfers(nlohmann::json& doc, const nlohmann::json& gw);

}  // namespace desktop
