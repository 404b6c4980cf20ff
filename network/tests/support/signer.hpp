/*
 * Builds a node identity from 32 copies of one byte, so a test picks a key by a single number.
 * record() fills in fixed contents and hands them to sign(), which also takes a record the test
 * has altered first.
 */
#pragma once
// A node's key for record tests: signs peer records in its own name.
#include <array>
#include <cstdint>
#include <string>

#include "base/secret.hpp"
#include "network/src/identity/identity.hpp"
#include "protocol/src/peer_record.hpp"

namespace network::test {

struct Signer {
  network::IdentityPtr id;
  explicit Signer(std::uint8_t fill) {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    id = network::identity_from_seed(s);
  }
  const p2p::PeerId& pid() const { return id->peer_id; }
  std::string libp2p() const { return id->peer_id.to_string(); }
  protocol::PeerRecord unsigned_record(const std::string& model, std::uint64_t ms) const {
    protocol::PeerRecord r;
    // The record carries velthorne_peer_id, not the id that pid() and libp2p() return.
    r.peer_id = id->velthorne_peer_id;
    r.model_id = model;
    r.host = "127.0.0.1";
    r.port = 4001;
    r.updated_unix_ms = ms;
    return r;
  }
  protocol::PeerRecord record(const std::string& model, std::uint64_t ms = 1'700'000'000'000) const {
    return sign(unsigned_record(model, ms));
  }
  protocol::PeerRecord sign(protocol::PeerRecord r) const {
    auto seed = id->seed_array();
    auto s = protocol::sign_peer_record(std::move(r), seed);
    // Wipes this local copy of the seed once the signature is made.
    base::secure_zero(seed.data(), seed.size());
    return *s;
  }
};

}  // namespace network::test
