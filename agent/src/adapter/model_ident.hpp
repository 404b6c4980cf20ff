#pragma once
// The model-identifier services the Ollama and llama.cpp inventories use,
// in the shape they need; the rules themselves live in the records module
// (protocol/src/model_id.hpp).
#include <string>
#include <string_view>
#include <vector>

namespace agent::ident {

std::string normalize_line_endings(std::string_view text);
// First 16 lower-case hex digits of SHA-256 over the normalised text.
std::string sha256_hex(std::string_view text);
// "family/params/quant/digest" with the canonical quantization names, or
// empty text when the identifier cannot be built (an empty part).
std::string model_id_text_from_parts(std::string_view family, std::string_view params, std::string_view quant,
                                     std::string_view digest);

struct NameParts {
  std::string family;
  std::string parameter_size;  // "unknown" when the name holds no count
  std::vector<std::string> variants;
};
NameParts model_id_from_name(std::string_view text);

}  // namespace agent::ident
