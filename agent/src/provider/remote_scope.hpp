#pragma once
// The remote-scope command (kind 0x15): a control member of a swarm this
// provider owns changes, from another device, how far one shared model
// reaches. The command must be fresh (within 300 s of our clock), carry a
// control credential of that very sender, be signed by the credential's
// member key and be newer than the last one applied for that member; then
// the new scope is written into the share-policy file.
//
// Threading: runs on pool workers; the last-applied table's mutex is held
// only for its compare-and-set, and the policy file is written after it is
// released.
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/src/remote_scope.hpp"

namespace agent::provider {

struct ProviderContext;

// Empty signature, bad member key, bad base64, or a signature that does not
// verify over the command's signing text.
base::Result<void, std::string> verify_remote_scope_signature(const protocol::RemoteScopeSet& cmd);

// The Refused ack bytes; logs the refusal (WARN) with the sender.
base::Bytes refuse_remote_scope(std::string_view sender, std::string_view reason);

// The whole 0x15 arm: always a RemoteScopeAck (Applied or Refused).
base::Bytes handle_remote_scope(ProviderContext& ctx, base::BytesView payload, std::string_view sender);

}  // namespace agent::provider
