#pragma once
// The checks that guard every generation: the reply-to binding, the
// credit-debt throttle, the acceptable-use limits, the shared-model test and
// the scope and credential gate. Each refusal is the buffered body of one
// Error frame with a fixed text.
//
// Threading: called from pool workers; each takes at most one lock of the
// context for one lookup, never while it sleeps.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/provider/context.hpp"
#include "agent/src/serve/serve_request.hpp"
#include "base/bytes.hpp"

namespace agent::provider {

inline constexpr std::string_view kReplyToMismatch = "reply_to must equal the authenticated sender";
inline constexpr const char* kDisableReplyToBindEnv = "VELTHORNE_DISABLE_REPLYTO_BIND";

// VELTHORNE_DISABLE_REPLYTO_BIND = "1" (read on every call) passes
// everything; otherwise reply_to must equal the sender byte for byte.
bool check_reply_to_binding(std::string_view reply_to, std::string_view sender);

// The serve-rate factor of a consumer at `balance`: 1 at 0 and above,
// falling linearly to 0.1 at -50,000 and staying there.
double credit_rate_cap(double balance);

// Delays a request of a consumer in credit debt by min((1-f)/f, 9) x 0.2 s,
// while fewer than `max_concurrency` requests (this one included) sleep.
void debt_throttle(ProviderContext& ctx, const serve::ServeRequest* request, std::size_t max_concurrency);

// A refusal body "rejected by acceptable-use policy: {reason}", or nothing.
std::optional<base::Bytes> check_acceptable_use(const ProviderContext& ctx, const serve::ServeRequest* request);

// "model '{}' is not shared by this provider", or nothing.
std::optional<base::Bytes> check_shared(const ProviderContext& ctx, const serve::ServeRequest& request);

struct ScopeDecision {
  bool allowed = true;
  std::string refusal;
  bool from_credential = false;  // the credential check refused
};

ScopeDecision decide_scope(ShareScope scope, std::string_view model, std::string_view sender,
                           std::string_view own_peer_id, const std::optional<protocol::MembershipCredential>& cred,
                           SwarmsDir* swarms, std::uint64_t now_ms);

// The scope a request meets: the model's own (its scopes entry, else the
// default) when the provider announces it, the engine lists it or the
// policy names it; the strictest scope of the policy only for a name the
// policy and the engine do not know.
ShareScope scope_for_request(ProviderContext& ctx, std::string_view model);

// A refusal body from decide_scope, or nothing; counts credential refusals.
std::optional<base::Bytes> gate_by_scope(ProviderContext& ctx, const serve::ServeRequest& request,
                                         std::string_view sender);

// Every check a generation passes, in the order both serve kinds run them
// after the reply-to binding: throttle, acceptable use, shared, scope.
std::optional<base::Bytes> admit_serve(ProviderContext& ctx, const serve::ServeRequest& request,
                                       std::string_view sender, std::size_t max_concurrency);

}  // namespace agent::provider
