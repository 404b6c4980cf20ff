/*
 * Sends one probe text to the best-ranked providers of a model, one after the other, and turns
 * their agreement into reputation outcomes. audit_task fixes the challenge and the probe together,
 * so the text that is sent and the text that is later checked cannot differ. audit_probe reduces a
 * reply or a failure to one answer, and vote judges the answers collected so far.
 * redundant_exec_audit drives these steps and records outcomes only after the last vote.
 */
#include "agent/src/consumer/audit.hpp"

#include <algorithm>

#include "agent/src/consumer/attempt.hpp"
#include "agent/src/consumer/draw.hpp"
#include "agent/src/consumer/outcome.hpp"
#include "agent/src/consumer/ranking.hpp"
#include "base/log.hpp"
#include "network/src/event_loop/clock.hpp"
#include "agent/src/consumer/log.hpp"

namespace agent::consumer {
namespace {


constexpr std::uint32_t kProbeMaxTokens = 64;

// One buffered probe; the answer's text pieces joined.
boost::asio::awaitable<protocol::AuditAnswer> audit_probe(ConsumerState& state, const ConsumerRuntime& runtime,
                                                          const RankedCandidate& c,
                                                          const std::vector<ChatMessage>& probe) {
  serve::ServeRequest req;
  req.reply_to = state.node.libp2p_peer_id;
  req.model_ref = c.model_id;
  req.messages = probe;
  req.max_tokens = kProbeMaxTokens;
  // The nonce is drawn anew for each probe, so providers get the same question under different
  // nonces.
  req.nonce = draw_nonce();
  AttemptTarget target{&state.node.commands, c.libp2p_peer_id, nullptr};
  std::string answer;
  const SendOp send = plain_send(target, runtime.attempt_timeout(kProbeMaxTokens));
  // The sink holds a reference to answer, which stays valid across the co_await because both live
  // in this coroutine's frame.
  const TextSink sink = [&answer](std::string_view t) { answer.append(t); };
  auto r = co_await buffered_serve(send, req, sink);
  protocol::AuditAnswer out{c.peer_id, std::string()};
  if (r) {
    out.reply = std::move(answer);
  } else {
    // Pieces that arrived before a failure are dropped: the vote sees the error text, not a
    // truncated answer.
    out.reply = base::err(base::Error{r.error().to_string()});
  }
  co_return out;
}

// Fewer than two usable answers compare nothing: audit_majority leaves such
// a vote Inconclusive, and only the failed answers get their code.
protocol::AuditTally vote(const std::vector<protocol::AuditAnswer>& answers, std::string_view challenge) {
  return protocol::audit_majority(protocol::check_audit_response(answers, challenge));
}

}  // namespace

std::string audit_probe_text(std::string_view challenge) {
  std::string s = "Verification probe ";
  s.append(challenge);
  s += ". Respond with no preamble or explanation. Line 1: output exactly the token ";
  s.append(challenge);
  s += ". From line 2 onward: deterministically continue this passage — \"A peer joins the distributed network by\"";
  return s;
}

double audit_probability(std::optional<double> reputation) {
  const double r = std::clamp(reputation.value_or(50.0), 0.0, 100.0);
  // A reputation of 75 gives 0.5 - 0.48 * 0.75 = 0.14; an unknown one counts as 50 and gives 0.26.
  // Scores outside 0 to 100 are clamped first, so -10 is treated like 0 and gives 0.5.
  return std::min(0.5, std::max(0.02, 0.5 - 0.48 * r / 100.0));
}

AuditTask audit_task(std::string model) {
  AuditTask t;
  t.model = std::move(model);
  t.challenge = draw_challenge_hex();
  ChatMessage m;
  m.role = "user";
  m.content = audit_probe_text(t.challenge);
  t.probe.push_back(std::move(m));
  return t;
}

boost::asio::awaitable<AuditReport> redundant_exec_audit(std::shared_ptr<ConsumerState> state,
                                                         std::shared_ptr<ConsumerRuntime> runtime, AuditTask task) {
  auto ex = co_await boost::asio::this_coro::executor;
  // One timestamp serves both the ranking and the recorded outcomes, however long the probes in
  // between take.
  const std::uint64_t now_ms = network::event_loop::now_unix_ms();
  AuditReport report;
  auto skip = [&](std::string why) {
    log()->debug("redundant-exec audit skipped model={} error=\"{}\"", task.model, why);
    report.skipped = std::move(why);
    return report;
  };

  auto found = co_await network::async_node_discover_providers(state->node.commands, ex, task.model);
  if (!found) co_return skip("discover: " + found.error());
  const auto ranked = rank_candidates(
      *found, [&](std::string_view peer, std::uint64_t t) { return state->reputation.provider_reputation(peer, t); },
      now_ms);
  if (ranked.size() < 2) {
    co_return skip("redundant-exec audit needs ≥2 providers for '" + task.model + "', found " +
                   std::to_string(ranked.size()));
  }

  std::vector<protocol::AuditAnswer> answers;
  for (std::size_t i = 0; i < 2; ++i) {
    auto a = co_await audit_probe(*state, *runtime, ranked[i], task.probe);
    answers.push_back(std::move(a));
  }
  auto tally = vote(answers, task.challenge);
  // The third provider is asked only when the first two settle nothing. The new tally covers all
  // three answers and replaces the first one; with exactly two ranked providers the Inconclusive
  // result stands.
  if (tally.outcome.kind == protocol::AuditOutcome::Kind::Inconclusive && ranked.size() >= 3) {
    auto a = co_await audit_probe(*state, *runtime, ranked[2], task.probe);
    answers.push_back(std::move(a));
    tally = vote(answers, task.challenge);
  }

  // Recording waits for the final tally, so the verdicts of a first, inconclusive vote are not
  // booked in addition to those of the second.
  for (const auto& [peer, verdict] : tally.verdicts) {
    const auto code = static_cast<std::uint8_t>(verdict);
    co_await record_outcome(*state, *runtime, peer, code, now_ms);
    report.outcomes.emplace_back(peer, code);
  }
  report.verdict = tally.outcome;
  log()->info("redundant-exec audit complete model={} verdict={}", task.model, tally.outcome.to_string());
  co_return report;
}

}  // namespace agent::consumer
