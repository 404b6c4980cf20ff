#pragma once
// The redundant-execution audit: now and then, after another provider
// answered, the same small deterministic probe goes to the two best-ranked
// providers of the model (a third when the two leave it open); each answer
// must echo a fresh challenge near its start, and answers are compared.
// Providers in the majority gain reputation, outliers and failed probes
// lose it.
//
// Threading: redundant_exec_audit is a coroutine of its own; it never
// touches the request that triggered it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/src/adapter/chat_message.hpp"
#include "agent/src/consumer/runtime.hpp"
#include "agent/src/consumer/state.hpp"
#include "base/asio.hpp"
#include "protocol/src/agreement.hpp"

namespace agent::consumer {

// The probe text with `challenge` in both of its places.
std::string audit_probe_text(std::string_view challenge);

// How likely a provider of this reputation (50 when unknown) is audited:
// 0.5 at 0, falling linearly to 0.02 at 100.
double audit_probability(std::optional<double> reputation);

struct AuditTask {
  std::string model;
  std::vector<ChatMessage> probe;  // one user message
  std::string challenge;           // 32 hex digits
};
// A task for `model` with a fresh challenge.
AuditTask audit_task(std::string model);

struct AuditReport {
  std::optional<std::string> skipped;  // why no vote took place
  protocol::AuditOutcome verdict;
  std::vector<std::pair<std::string, std::uint8_t>> outcomes;  // (peer_id, outcome code) recorded
};

// Discover, rank, probe, vote, record the outcomes. Skips (DEBUG "redundant-exec
// audit skipped") on a discovery error or fewer than two providers; INFO
// "redundant-exec audit complete" with the verdict otherwise. An answer alone
// proves nothing: fewer than two usable answers leave the vote Inconclusive.
boost::asio::awaitable<AuditReport> redundant_exec_audit(std::shared_ptr<ConsumerState> state,
                                                         std::shared_ptr<ConsumerRuntime> runtime, AuditTask task);

}  // namespace agent::consumer
