/*
 * Turns a launch's arguments and working directory into one JSON object and back, taking a message
 * whole or not at all.
 */
#include "desktop/core/instance.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace desktop {

std::string encode_handover(const Handover& h) {
  nlohmann::json j;
  j["args"] = nlohmann::json::array();
  // dump throws on invalid UTF-8, so each text is repaired first.
  for (const auto& a : h.args) j["args"].push_back(base::utf8::lossy(a));
  j["cwd"] = base::utf8::lossy(h.cwd);
  return j.dump();
}

std::optional<Handover> decode_handover(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  Handover h;
  for (const auto& a : *args) {
    // One entry that is not text rejects the whole message; an empty list is accepted.
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  return h;
}

}  // namespace desktop
