#pragma once
// Single-instance hand-over: what a second launch sends to the running
// instance (its argument list and working directory) as one JSON text.
// The transport is the session bus; this is only the message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct Handover {
  std::vector<std::string> args;  // program name first
  std::string cwd;
};

// Arguments that are not valid UTF-8 are carried lossily (U+FFFD).
std::string encode_handover(const Handover& h);
std::optional<Handover> decode_handover(std::string_view text);

}  // namespace desktop
