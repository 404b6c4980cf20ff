/*
 * Builds the model inventory of a llama.cpp server from three places that complement each other.
 * /props gives the chat template, file path and file type; the GGUF header fills in when the file
 * name does not tell the parameter size; /v1/models gives the names to list. The helpers in the
 * llamacpp namespace turn file names and type texts into quantization labels and spot names that
 * are mere hashes. Chat is handed to the shared OpenAI-style stream.
 */
#include "agent/src/adapters/llamacpp.hpp"

#include <cstdio>
#include <set>

#include "agent/src/adapter/detect.hpp"
#include "agent/src/adapter/model_ident.hpp"
#include "agent/src/adapters/openai_compat.hpp"
#include "agent/src/adapters/text_util.hpp"

namespace agent {

namespace json = base::json;
using json::Presence;
using json::Reader;
using json::StructSpec;

namespace llamacpp {

// The fields are declared optional, and an empty string is what list_models() treats as "not
// given".
json::Res<Props> read_props(std::string_view text) {
  static const StructSpec<Props> spec{
      "Props",
      {{"chat_template", Presence::kOptional, [](Reader& r, Props& p) { return json::read_string(r, p.chat_template); }},
       {"model_path", Presence::kOptional, [](Reader& r, Props& p) { return json::read_string(r, p.model_path); }},
       {"model_ftype", Presence::kOptional, [](Reader& r, Props& p) { return json::read_string(r, p.model_ftype); }}}};
  return json::struct_from_json(text, spec);
}

// Case does not matter, and only the start of a Q or IQ label is tested, so "q4_k_m" and "IQ2_XXS"
// both pass. The float labels must match in full.
bool is_quant_label(std::string_view text) {
  std::string u = ascii_upper(text);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (u.size() >= 2 && u[0] == 'Q' && digit(u[1])) return true;
  if (u.size() >= 3 && u[0] == 'I' && u[1] == 'Q' && digit(u[2])) return true;
  return u == "F16" || u == "F32" || u == "BF16" || u == "FP16" || u == "FP32";
}

// Looks at the text after the last dot, then after the last dash. For "Qwen2.5-7B-Q4_K_M" the dot
// leaves "5-7B-Q4_K_M", which is no label, so the dash decides: "Qwen2.5-7B" and "Q4_K_M". The
// label keeps its case; without one the whole stem comes back with an empty label.
std::pair<std::string, std::string> split_quant_suffix(std::string_view stem) {
  for (char sep : {'.', '-'}) {
    auto pos = stem.rfind(sep);
    if (pos != std::string_view::npos && is_quant_label(stem.substr(pos + 1)))
      return {std::string(stem.substr(0, pos)), std::string(stem.substr(pos + 1))};
  }
  return {std::string(stem), std::string()};
}

// Turns the server's wording into the short label: "mostly Q4_0" gives "Q4_0", and "Q4_K - Medium"
// gives "Q4_K_M".
std::optional<std::string> quant_from_ftype(std::string_view model_ftype) {
  std::string_view t = trim_unicode(model_ftype);
  while (t.starts_with("mostly ")) t.remove_prefix(7);
  t = trim_unicode(t);
  if (t.empty()) return std::nullopt;
  std::string_view left = t;
  std::optional<std::string> right;
  if (auto pos = t.find(" - "); pos != std::string_view::npos) {
    left = trim_unicode(t.substr(0, pos));
    right = ascii_lower(trim_unicode(t.substr(pos + 3)));
  }
  if (left.empty()) return std::nullopt;
  std::string label = ascii_upper(left);
  // Only labels ending in _K take a size letter; for others the text after " - " is dropped. A _K
  // label with an unknown size word stays as it is.
  if (!label.ends_with("_K")) return label;
  std::string suffix;
  if (right && right->size() >= 5) {
    if (right->starts_with("small")) suffix = "_S";
    else if (right->starts_with("medium")) suffix = "_M";
    else if (right->starts_with("large")) suffix = "_L";
  }
  return label + suffix;
}

// A sha256 prefix is enough whatever follows it; without one, the text needs at least 32
// characters, all hexadecimal.
bool looks_like_digest(std::string_view text) {
  if (text.size() >= 7 && (text.starts_with("sha256-") || text.starts_with("sha256:"))) return true;
  if (text.size() < 32) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string prefer_display_name(const std::string& name, const std::optional<std::string>& display) {
  return looks_like_digest(name) && display ? *display : name;
}

}  // namespace llamacpp

namespace {
std::string replace_spaces(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c == ' ') c = '-';
  return o;
}
}  // namespace

EngineResult<std::vector<EngineModel>> LlamaCppAdapter::list_models() const {
  using namespace llamacpp;
  auto props_text = VEL_TRY(http_get_text(client_, base_url_ + "/props"));
  auto props = read_props(props_text);
  if (!props) return base::err(EngineError::parse(props.error().to_string()));
  // A file that cannot be opened or parsed is no error: info stays empty and the inventory rests
  // on the file name.
  const auto info = props->model_path.empty() ? std::nullopt : gguf::read_gguf_info(props->model_path);

  // File name and its quantization suffix.
  std::string_view path = props->model_path;
  // Both separators count, because the path is written in the style of the server's system, which
  // may be Windows.
  auto sep = path.find_last_of("/\\");
  std::string_view file = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::string_view stem = file;
  if (file.size() > 4 && (file.ends_with(".gguf") || file.ends_with(".GGUF"))) stem = file.substr(0, file.size() - 5);
  auto [base_name, file_label] = split_quant_suffix(stem);

  auto name_parts = ident::model_id_from_name(base_name);
  std::string family = name_parts.family, params = name_parts.parameter_size;
  // The header is consulted only when the file name gave no parameter size. Basename "Mistral"
  // with size label "7B" is parsed as "Mistral-7B". Family and size are then both replaced, so
  // they come from the same text.
  if (params == "unknown" && info) {
    std::string second;
    std::string_view basename = trim_unicode(info->basename), size_label = trim_unicode(info->size_label);
    if (!basename.empty()) {
      second = size_label.empty() ? std::string(basename) : std::string(basename) + "-" + std::string(size_label);
    } else if (std::string_view n = trim_unicode(info->name); !n.empty()) {
      second = replace_spaces(n);
    }
    if (!second.empty()) {
      auto p2 = ident::model_id_from_name(second);
      family = p2.family;
      params = p2.parameter_size;
    }
  }
  // The server's own file type wins over the label in the file name.
  std::string quant = quant_from_ftype(props->model_ftype).value_or(file_label);

  std::string canonical;
  // The canonical id needs all its parts. If the template, family, size or quantization is
  // missing, it stays empty and the models are still listed.
  if (!ident::normalize_line_endings(props->chat_template).empty() && !family.empty() && !params.empty() &&
      !quant.empty() && params != "unknown") {
    canonical = ident::model_id_text_from_parts(family, params, quant, ident::sha256_hex(props->chat_template));
  }

  // A readable name for a model that the server lists under a hash. Name "Mistral 7B", size label
  // "7B" and quantization "Q4_K_M" give "Mistral-7B-Q4_K_M"; the size is not added twice, as it is
  // already in the name.
  std::optional<std::string> display;
  if (info) {
    std::string_view chosen = trim_unicode(info->basename);
    if (chosen.empty()) chosen = trim_unicode(info->name);
    if (!chosen.empty()) {
      std::string joined = replace_spaces(chosen);
      if (!info->size_label.empty() && joined.find(info->size_label) == std::string::npos)
        joined += "-" + info->size_label;
      if (!quant.empty()) joined += "-" + quant;
      std::string n = model_name_from_path(joined);
      if (!n.empty()) display = std::move(n);
    }
  }

  auto models_text = VEL_TRY(http_get_text(client_, base_url_ + "/v1/models"));
  auto ids = read_models_response(models_text);
  if (!ids) return base::err(EngineError::parse(ids.error().to_string()));

  std::vector<std::string> kept;
  std::set<std::string> taken;
  for (const auto& id : *ids) {
    if (is_blank_unicode(id)) continue;
    std::string name = model_name_from_path(id);
    if (name.empty()) continue;
    // The display name describes the one file named in /props, so it may replace a hash only when
    // the server lists a single id.
    if (ids->size() == 1 && looks_like_digest(name) && display) name = *display;
    // Different ids can shorten to the same name; the first one is kept, so names in the result
    // are unique.
    if (!taken.insert(name).second) {
      std::fprintf(stderr, "velthorne-agent: llama.cpp model '%s' collides with already-detected '%s' — skipping\n",
                   id.c_str(), name.c_str());
      continue;
    }
    kept.push_back(std::move(name));
  }
  // If no listed id gave a usable name, the model file itself supplies one.
  if (kept.empty() && !props->model_path.empty()) {
    std::string n = model_name_from_path(props->model_path);
    if (!n.empty()) kept.push_back(prefer_display_name(n, display));
  }

  std::vector<EngineModel> out;
  // /props describes one model, so each listed name gets the same id, family, size and
  // quantization.
  for (auto& n : kept) {
    EngineModel m;
    m.name = std::move(n);
    m.canonical_id = canonical;
    m.family = family;
    m.parameter_size = params;
    m.quantization = quant;
    out.push_back(std::move(m));
  }
  return out;
}

EngineResult<ChatOutcome> LlamaCppAdapter::chat(const EngineRequest& request, const OnChunk& on_chunk) const {
  return openai_chat_stream(client_, base_url_ + "/v1/chat/completions", request, on_chunk);
}

}  // namespace agent
