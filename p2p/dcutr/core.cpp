/*
 * Runs both sides of the hole punch exchange as two small state machines that take a message and a
 * caller-supplied time and return the next message or a dial plan. The initiator is armed by
 * start_attempt and disarmed by the CONNECT it accepts in on_message; the responder is armed by
 * on_connect and disarmed by on_sync. A message of the wrong type is refused without changing
 * state.
 */
#include "p2p/dcutr/core.hpp"

namespace p2p::dcutr {

const char* to_string(PunchErrc e) {
  switch (e) {
    case PunchErrc::kUnexpectedMessage: return "unexpected DCUtR message";
    case PunchErrc::kNoAddresses: return "peer sent no direct addresses";
    case PunchErrc::kAttemptsExhausted: return "hole punch attempts exhausted";
    case PunchErrc::kNotStarted: return "no DCUtR exchange in progress";
  }
  return "unknown error";
}

std::vector<Multiaddr> direct_addrs(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs)
    if (!a.has(Proto::kP2pCircuit) && !a.empty()) out.push_back(a);
  return out;
}

base::Result<HolePunch, PunchErrc> Initiator::start_attempt(Instant now) {
  if (attempts_ >= s_.max_attempts) return base::err(PunchErrc::kAttemptsExhausted);
  ++attempts_;
  waiting_ = true;
  sent_ = now;
  return HolePunch{Type::kConnect, ours_};
}

base::Result<DialPlan, PunchErrc> Initiator::on_message(const HolePunch& m, Instant now) {
  if (!waiting_) return base::err(PunchErrc::kNotStarted);
  if (m.type != Type::kConnect) return base::err(PunchErrc::kUnexpectedMessage);
  // Cleared before the address check, so a CONNECT without a direct address still ends this
  // attempt.
  waiting_ = false;
  DialPlan p;
  p.addrs = direct_addrs(m.obs_addrs);
  if (p.addrs.empty()) return base::err(PunchErrc::kNoAddresses);
  p.sync = HolePunch{Type::kSync, {}};
  p.rtt = now - sent_;
  // If CONNECT left at 0 ms and the answer came at 80 ms, rtt is 80 ms and dial_at is 120 ms,
  // about when SYNC should arrive.
  p.dial_at = now + p.rtt / 2;
  return p;
}

base::Result<HolePunch, PunchErrc> Responder::on_connect(const HolePunch& m) {
  if (m.type != Type::kConnect) return base::err(PunchErrc::kUnexpectedMessage);
  theirs_ = direct_addrs(m.obs_addrs);
  have_connect_ = true;  // a retry's CONNECT replaces the previous one
  return HolePunch{Type::kConnect, ours_};
}

base::Result<DialPlan, PunchErrc> Responder::on_sync(const HolePunch& m, Instant now) {
  if (m.type != Type::kSync) return base::err(PunchErrc::kUnexpectedMessage);
  if (!have_connect_) return base::err(PunchErrc::kNotStarted);
  have_connect_ = false;
  if (theirs_.empty()) return base::err(PunchErrc::kNoAddresses);
  DialPlan p;
  p.addrs = theirs_;
  p.dial_at = now;
  return p;
}

}  // namespace p2p::dcutr
