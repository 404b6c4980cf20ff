#pragma once
// Reply records are JSON objects whose members keep the order the page
// expects; an absent optional value is written as null, never left out.
#include <optional>

#include <nlohmann/json.hpp>

namespace desktop {

using ReplyJson = nlohmann::ordered_json;

template <typename T>
ReplyJson value_or_null(const std::optional<T>& v) {
  return v ? ReplyJson(*v) : ReplyJson(nullptr);
}

}  // namespace desktop
