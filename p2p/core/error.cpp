/*
 * Turns error codes into fixed texts and joins them with the optional detail, so the display text
 * depends only on the two fields.
 */
#include "p2p/core/error.hpp"

namespace p2p {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kEmpty: return "empty input";
    case Errc::kTruncated: return "input truncated";
    case Errc::kUnknownProtocol: return "unknown multiaddr protocol";
    case Errc::kUnsupportedProtocol: return "unsupported multiaddr protocol";
    case Errc::kInvalidValue: return "invalid multiaddr value";
    case Errc::kTooLong: return "input too long";
    case Errc::kInvalidPeerId: return "invalid peer id";
    case Errc::kUnsupportedKeyType: return "unsupported key type";
    case Errc::kInvalidKey: return "invalid public key";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown error";
}

std::string Error::to_string() const {
  std::string s = p2p::to_string(code);
  if (!detail.empty()) s += ": " + detail;
  return s;
}

}  // namespace p2p
