#pragma once
// The node's long-lived Ed25519 identity and its file (JSON with `peer_id`,
// `private_key`, `public_key`; mode 0600).
//
// The file is created once and never rewritten: creation writes a private
// temporary file and hard-links it into place, so an existing identity is
// never replaced (two agents starting at once end with one key) and a crash
// never leaves a half-written file. Within one process an identity file is
// read once and the same `NodeIdentity` is handed to every caller.
// Thread-safe.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "protocol/src/sig.hpp"

namespace network {

struct NodeIdentity {
  std::string velthorne_peer_id;   // the file's `peer_id`, as stored
  base::SecretArray<32> seed;      // the Ed25519 secret key (seed)
  p2p::Ed25519KeyPair keypair;
  p2p::PeerId peer_id;             // libp2p peer id of the public key

  protocol::Ed25519Seed seed_array() const;  // a copy for the record signers; wipe it after use
  // Lower-case hex of the public key.
  std::string public_key_hex() const;
};

using IdentityPtr = std::shared_ptr<const NodeIdentity>;

// Reads the identity file at `path`, or creates it with a new key when it
// does not exist. Errors are display texts (OS, JSON reader, hex decoder,
// "expected 32-byte private key, got {} bytes").
base::Result<IdentityPtr, base::Error> load_or_create_identity(const std::filesystem::path& path);

// The file's parsed contents, without touching the disk (exposed for tests
// and the fuzz target). The secret text is wiped before returning.
base::Result<IdentityPtr, base::Error> identity_from_text(std::string_view text);
// An identity held only in memory, from a 32-byte seed (tools, tests); its
// peer_id is the one the key gives.
IdentityPtr identity_from_seed(std::span<const std::uint8_t, 32> seed);

// The written form: three members in byte order, two-space indent, no final newline.
std::string identity_file_text(const NodeIdentity& id);

// Forgets the per-process cache (tests only).
void identity_cache_clear();

}  // namespace network
