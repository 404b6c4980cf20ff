#pragma once
// UTF-8 checks and lossy decoding, shared by every reader of outside bytes.
#include <string>
#include <string_view>

namespace desktop {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);
// Replaces each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace desktop
