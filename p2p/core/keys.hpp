#pragma once
// Ed25519 identity keys: the one key type (base/ed25519.hpp) and its libp2p
// protobuf `PublicKey` form:
//   message PublicKey { required KeyType Type = 1; required bytes Data = 2; }
// with KeyType Ed25519 = 1. Values; thread-safe as values are.
#include "base/bytes.hpp"
#include "base/ed25519.hpp"
#include "base/result.hpp"
#include "p2p/core/error.hpp"

namespace p2p {

using base::kEd25519PublicKeySize;
using base::kEd25519SignatureSize;
using Ed25519PublicKey = base::Ed25519PublicKey;
using Ed25519KeyPair = base::Ed25519KeyPair;

// The canonical protobuf encoding (08 01 12 20 <key>).
base::Bytes key_to_protobuf(const Ed25519PublicKey& key);
// Accepts the fields in any order; refuses other key types and wrong sizes.
base::Result<Ed25519PublicKey, Error> key_from_protobuf(base::BytesView pb);

}  // namespace p2p
