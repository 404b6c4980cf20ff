/*
 * Makes a swarm owner out of one random Ed25519 seed: save_owner writes the seed and its public
 * key into an owner record, and credential signs membership for a given node with the same seed,
 * so record and credentials agree on one group key.
 */
#pragma once
// A private swarm this test node owns: its group key, the owner record in a
// swarms directory, and credentials issued to members.
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "agent/src/swarms/store.hpp"
#include "base/hex.hpp"
#include "network/src/identity/identity.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/credential.hpp"

namespace fakes {

struct TestSwarm {
  protocol::Ed25519Seed seed = protocol::ed25519_random_seed();

  std::string public_key_hex() const { return protocol::public_key_hex(protocol::ed25519_public_key(seed)); }

  void save_owner(const std::filesystem::path& dir, std::set<std::string> revoked = {}) const {
    agent::swarms::SwarmRecord r;
    r.swarm_public_key = public_key_hex();
    r.group_secret_key = base::hex_encode(seed);
    r.label = "team";
    r.role = agent::swarms::SwarmRole::Owner;
    r.revoked = std::move(revoked);
    // Save failures throw, so a test stops at its set-up and not later on an absent record.
    if (auto s = agent::swarms::swarm_save(dir, r); !s) throw std::runtime_error(s.error().message);
  }

  protocol::MembershipCredential credential(const network::NodeIdentity& member, std::uint32_t schema,
                                            std::uint32_t caps, std::uint64_t issued_at,
                                            std::uint64_t expires_at) const {
    auto u = protocol::membership_credential_unsigned(member.public_key_hex(), member.velthorne_peer_id, "team",
                                                      issued_at, expires_at);
    // Both overrides go in before the credential is issued, so a test can hold a properly issued
    // credential with an unusual schema or capability set.
    u.schema_version = schema;
    u.capabilities = caps;
    auto c = protocol::issue_membership_credential(u, base::hex_encode(seed));
    if (!c) throw std::runtime_error(c.error().to_string());
    return *c;
  }
};

}  // namespace fakes
