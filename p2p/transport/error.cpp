/*
 * Gives each transport error kind a short name for logs and a verdict on whether repeating the
 * attempt is pointless. Both switches list every kind without a default, so compilers that check
 * enum switches can point out a newly added kind.
 */
#include "p2p/transport/error.hpp"

namespace p2p {

const char* to_string(TransportErrc e) {
  switch (e) {
    case TransportErrc::kUnsupportedAddress: return "unsupported address";
    case TransportErrc::kUnsupported: return "unsupported";
    case TransportErrc::kPeerIdMismatch: return "peer id mismatch";
    case TransportErrc::kSecurity: return "security";
    case TransportErrc::kMuxer: return "muxer";
    case TransportErrc::kIo: return "io";
    case TransportErrc::kTimeout: return "timeout";
    case TransportErrc::kRefused: return "refused";
    case TransportErrc::kBusy: return "busy";
    case TransportErrc::kClosed: return "closed";
    case TransportErrc::kDenied: return "denied";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

bool TransportError::is_fatal() const {
  switch (kind) {
    case TransportErrc::kUnsupportedAddress:
    case TransportErrc::kUnsupported:
    case TransportErrc::kPeerIdMismatch:
    case TransportErrc::kSecurity:
    case TransportErrc::kMuxer:
      return true;
    case TransportErrc::kIo:
    case TransportErrc::kTimeout:
    case TransportErrc::kRefused:
    case TransportErrc::kBusy:
    case TransportErrc::kClosed:
    case TransportErrc::kDenied:
      return false;
  }
  // A value outside the enumerators counts as fatal, so callers do not keep retrying it.
  return true;
}

}  // namespace p2p
