#pragma once
// The remote-scope command a control member sends to another member's
// provider, and the provider's acknowledgement. Pure functions; callable from
// any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/src/credential.hpp"
#include "protocol/src/sig.hpp"

namespace protocol {

struct RemoteScopeSet {
  std::uint32_t schema_version = 1;
  std::string model_id;
  std::string scope;
  std::uint64_t issued_at_ms = 0;
  MembershipCredential credential;
  std::string command_sig;  // URL-safe padded base64
  bool operator==(const RemoteScopeSet&) const = default;
};

struct RemoteScopeApplied {
  std::string model_id;
  std::string scope;
  bool operator==(const RemoteScopeApplied&) const = default;
};
struct RemoteScopeRefused {
  std::string reason;
  bool operator==(const RemoteScopeRefused&) const = default;
};
using RemoteScopeAck = std::variant<RemoteScopeApplied, RemoteScopeRefused>;

// Commands further than this from the provider's clock are refused.
inline constexpr std::uint64_t kRemoteScopeWindowMs = 300000;

base::Bytes remote_scope_set_to_json(const RemoteScopeSet& c);
// "decode remote-scope-set: {}".
base::Result<RemoteScopeSet, std::string> remote_scope_set_from_json(base::BytesView bytes);
// {"Applied":{"model_id":..,"scope":..}} or {"Refused":".."}.
std::string remote_scope_ack_to_json(const RemoteScopeAck& ack);
// "decode ack: {}".
base::Result<RemoteScopeAck, std::string> remote_scope_ack_from_json(base::BytesView bytes);

std::string remote_scope_signing_text(const RemoteScopeSet& c);
// Signs with the sender's node key; "sign command: {}" on a signer failure.
base::Result<RemoteScopeSet, std::string> sign_remote_scope_set(RemoteScopeSet c, const Ed25519Seed& seed);
// "missing command signature", "bad member key hex: {}", "bad member ed25519
// key: {}", "base64: {}", "command signature does not verify against the
// credential's member key".
base::Result<void, std::string> check_remote_scope_signature(const RemoteScopeSet& c);
// |now - issued_at_ms| <= 300000.
bool remote_scope_timestamp_ok(std::uint64_t issued_at_ms, std::uint64_t now_ms);

}  // namespace protocol
