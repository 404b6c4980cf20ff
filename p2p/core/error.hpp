#pragma once
// Errors of the stack's core types (multiaddresses, peer ids, keys).
// `Error` carries the code and a detail (the protocol name, the bad text) for
// the display text; `to_string()` texts are fixed.
#include <string>

namespace p2p {

enum class Errc {
  kEmpty,                // empty text or bytes
  kTruncated,            // input ended inside a component or field
  kUnknownProtocol,      // multiaddr protocol not in the table
  kUnsupportedProtocol,  // in the table but not handled by this stack
  kInvalidValue,         // component value malformed (address, port, name)
  kTooLong,              // input above its size limit
  kInvalidPeerId,        // not a valid multihash / CID of a key
  kUnsupportedKeyType,   // public key type other than Ed25519
  kInvalidKey,           // public key protobuf malformed
};

const char* to_string(Errc e);

struct Error {
  Errc code;
  std::string detail;
  bool operator==(const Error&) const = default;
  // "<fixed text>" or "<fixed text>: <detail>".
  std::string to_string() const;
};

}  // namespace p2p
