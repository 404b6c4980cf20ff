#pragma once
// The model identifier "family/params/quant/digest", the canonical
// quantization names, the digest function and the rule that derives family
// and size from an engine's model name. Pure functions; callable from any
// thread.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace protocol {

struct ModelId {
  std::string family;
  std::string params;
  std::string quant;
  std::string digest;
  // "{family}/{params}/{quant}/{digest}".
  std::string to_string() const;
  bool operator==(const ModelId&) const = default;
};

// The failure of model_id_split: the whole input, unchanged.
struct ModelIdParseError {
  std::string input;
  bool operator==(const ModelIdParseError&) const = default;
};

// Which part of model_id_new was empty.
enum class ModelIdPart { kFamily, kParams, kQuant, kDigest };

// Trims the text and splits it at every "/": exactly four non-empty pieces,
// kept as they are.
base::Result<ModelId, ModelIdParseError> model_id_split(std::string_view text);
// Normalises each part (trim; lower case for the first three; canonical
// quantization) and refuses empty parts in the order family, params, quant, digest.
base::Result<ModelId, ModelIdPart> model_id_new(std::string_view family, std::string_view params,
                                                std::string_view quant, std::string_view digest);
// "fp32", "fp16", "bf16", "fp8", "int8", "int4" for their known spellings;
// other texts unchanged. Input already trimmed and lower case.
std::string canonical_quantization(std::string_view text);
// CR LF and lone CR become LF; then Unicode white space is trimmed.
std::string normalize_line_endings(std::string_view text);
// First 16 lower-case hex digits of SHA-256 of the normalised text.
std::string sha256_hex(std::string_view text);

struct ModelNameParts {
  std::string family;
  std::string params;
  std::vector<std::string> tags;
  bool operator==(const ModelNameParts&) const = default;
};
ModelNameParts model_id_from_name(std::string_view name);

// Full Unicode lower case (per scalar value).
std::string unicode_lower(std::string_view s);

}  // namespace protocol
