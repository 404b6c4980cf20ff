/*
 * Forwards each call to the protocol module's model-identifier functions and turns the results
 * into plain strings and NameParts, so the callers handle no protocol types.
 */
#include "agent/src/adapter/model_ident.hpp"

#include "protocol/src/model_id.hpp"

namespace agent::ident {

std::string normalize_line_endings(std::string_view text) { return protocol::normalize_line_endings(text); }

std::string sha256_hex(std::string_view text) { return protocol::sha256_hex(text); }

std::string model_id_text_from_parts(std::string_view family, std::string_view params, std::string_view quant,
                                     std::string_view digest) {
  auto id = protocol::model_id_new(family, params, quant, digest);
  return id ? id->to_string() : std::string();
}

NameParts model_id_from_name(std::string_view text) {
  auto p = protocol::model_id_from_name(text);
  // Filled by position: params becomes parameter_size and tags becomes variants, so the order must
  // follow NameParts.
  return NameParts{std::move(p.family), std::move(p.params), std::move(p.tags)};
}

}  // namespace agent::ident
